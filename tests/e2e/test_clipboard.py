"""The shared clipboard of the running executable against the emulated desktop's clipboard (a file
the test writes to copy, journaled writes): consent from "privacy.json", both directions, no echo,
refusals for the sender alone, and an unreadable consent file kept aside."""

import asyncio
import glob
import json
import os
import shutil
import tempfile

from e2e_support import KorvanetProcess, ServerPerClassTest, main, wait_for, ws_json

PORT = 4577
PHONE = "a" * 64
TABLET = "b" * 64


def registry(config, sharing):
    entries = [{"token": t, "device": {"id": n, "name": n, "platform": p, "pairedAt": "2026-01-01T00:00:00.000Z"}}
               for t, n, p in ((PHONE, "phone", "ios"), (TABLET, "tablet", "android"))]
    path = os.path.join(config, "paired-devices.json")
    with open(path, "w") as f:
        json.dump(entries, f)
    os.chmod(path, 0o600)
    if sharing is not None:
        with open(os.path.join(config, "privacy.json"), "w") as f:
            f.write(sharing)


class Desktop:
    """The emulated desktop description with its clipboard file."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvanet-clipboard-")
        self.board = os.path.join(self.dir, "clipboard.txt")
        self.description = os.path.join(self.dir, "desktop.json")
        with open(self.description, "w") as f:
            json.dump({"clipboard": {"file": self.board}}, f)

    def copy(self, text):
        with open(self.board + ".new", "w") as f:
            f.write(text)
        os.replace(self.board + ".new", self.board)

    def text(self):
        with open(self.board) as f:
            return f.read()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def start(desktop, sharing):
    return KorvanetProcess(["--headless"], port=PORT, prepare=lambda config: registry(config, sharing),
                           env={"KORVANET_EMULATED_DESKTOP": desktop.description})


def clipboard_updates(messages):
    return [m for m in messages if m["type"] == "clipboard.update"]


async def drain(ws, seconds):
    """Every message within `seconds`."""
    seen = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds
    while True:
        left = deadline - loop.time()
        if left <= 0:
            return seen
        try:
            seen.append(await ws.recv(left))
        except asyncio.TimeoutError:
            return seen


class ClipboardSharedTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.copy("on the desktop before the start")
        cls.server = start(cls.desktop, '{"clipboardSharing":true}')
        cls.server.wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.desktop.close()

    def test_both_directions_without_echo(self):
        async def scenario():
            async with ws_json(PORT, PHONE) as phone, ws_json(PORT, TABLET) as tablet:
                # After the snapshot, the entry shared so far.
                self.assertEqual((await phone.recv())["type"], "state.snapshot")
                first = await phone.recv_until(lambda m: m["type"] == "clipboard.update")
                self.assertEqual(first[-1]["source"], "desktop")
                self.assertEqual(await tablet.next_of_type("clipboard.update"), first[-1])

                self.desktop.copy("copied on the desktop")
                for ws in (phone, tablet):
                    update = await ws.next_of_type("clipboard.update")
                    self.assertEqual((update["text"], update["source"]), ("copied on the desktop", "desktop"))
                    self.assertEqual(len(update["id"]), 36)

                await phone.send({"type": "clipboard.update", "id": "phone-entry-0001", "text": "from the phone",
                                  "source": "ios"})
                for ws in (phone, tablet):
                    update = await ws.next_of_type("clipboard.update")
                    self.assertEqual(update, {"type": "clipboard.update", "id": "phone-entry-0001",
                                              "text": "from the phone", "source": "ios"})
                # Several passes later: no "desktop" copy of the text written for the phone.
                later = clipboard_updates(await drain(tablet, 1.0))
                self.assertEqual(later, [])

                await phone.send({"type": "clipboard.update", "id": "short", "text": "x"})
                refusal = await phone.next_of_type("error")
                self.assertEqual(refusal, {"type": "error", "targetToken": PHONE, "code": "invalid_clipboard_id",
                                           "message": "Clipboard update was rejected"})
                self.assertEqual([m for m in await drain(tablet, 0.5) if m["type"] == "error"], [])

        self.run_async(scenario())
        self.assertEqual(self.desktop.text(), "from the phone")
        writes = [e["text"] for e in self.server.journal() if e["effect"] == "clipboard_write"]
        self.assertEqual(writes, ["from the phone"])

    def test_the_choice_survives_a_restart(self):
        self.assertEqual(self.server.restart(), 0)
        self.server.wait_listening(PORT)

        async def scenario():
            async with ws_json(PORT, TABLET) as tablet:
                await tablet.recv()
                update = await tablet.next_of_type("clipboard.update")
                self.assertEqual(update["text"], self.desktop.text())
                self.assertEqual(update["source"], "desktop")

        self.run_async(scenario())


class ClipboardNotSharedTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.copy("private")
        cls.server = start(cls.desktop, "{not json")
        cls.server.wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.desktop.close()

    def test_nothing_flows_and_the_unreadable_file_is_kept(self):
        # The listener is up before the start has read the privacy file: wait for its verdict.
        pattern = os.path.join(self.server.config_dir, "privacy.json.corrupt-*")
        self.server.wait_until(lambda: glob.glob(pattern) and "privacy.json could not be read" in self.server.stderr(),
                               "the unreadable privacy file set aside")
        kept = glob.glob(pattern)
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            self.assertEqual(f.read(), "{not json")
        self.assertFalse(os.path.exists(os.path.join(self.server.config_dir, "privacy.json")))
        self.assertIn("privacy.json could not be read", self.server.stderr())

        async def scenario():
            async with ws_json(PORT, PHONE) as phone:
                await phone.recv()
                self.desktop.copy("copied while not shared")
                await phone.send({"type": "clipboard.update", "id": "phone-entry-0002", "text": "t"})
                refusal = await phone.next_of_type("error")
                self.assertEqual(refusal["code"], "clipboard_sharing_disabled")
                self.assertEqual(clipboard_updates(await drain(phone, 1.0)), [])

        self.run_async(scenario())
        self.assertEqual([e for e in self.server.journal() if e["effect"] == "clipboard_write"], [])


if __name__ == "__main__":
    main()
