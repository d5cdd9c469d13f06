"""The sample emulated-desktop description that the README points to (examples/emulated-desktop.json)
stays valid: its parts have the forms the emulated desktop reads, and headless mode started with it
from the repository's root gives a device the sample's track as now playing."""

import json
import os
import unittest

from e2e_support import KorvanetProcess, ServerPerClassTest, main, pair_device, ws_json

PORT = 4677
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "emulated-desktop.json")
INPUT_FORMS = {"move", "button", "doubleClick", "wheel", "hwheel", "key"}


def sample():
    with open(SAMPLE, encoding="utf-8") as f:
        return json.load(f)


class SampleFormTest(unittest.TestCase):
    def test_two_monitors_a_media_session_the_clipboard_and_local_input(self):
        desktop = sample()
        monitors = desktop["monitors"]
        self.assertEqual(len(monitors), 2)
        self.assertEqual([m["primary"] for m in monitors], [True, False])
        for m in monitors:
            self.assertTrue(all(isinstance(m[k], int) for k in ("x", "y", "width", "height")), m)
        tracks = desktop["mediaSession"]["tracks"]
        self.assertTrue(tracks and all(t["title"] and t["timeline"]["end"] > t["timeline"]["position"] for t in tracks))
        self.assertIsInstance(desktop["clipboard"]["text"], str)
        # The local input's path is relative to the working directory: the repository's root.
        with open(os.path.join(ROOT, desktop["localInput"]), encoding="utf-8") as f:
            events = [json.loads(line) for line in f if line.strip()]
        self.assertTrue(events)
        self.assertEqual({e["type"] for e in events} - INPUT_FORMS, set())


class SampleRunTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        os.chdir(ROOT)
        cls.server = KorvanetProcess(["--headless"], port=PORT, env={"KORVANET_EMULATED_DESKTOP": SAMPLE})
        cls.server.wait_listening(PORT)

    def test_a_device_sees_the_samples_track(self):
        token = pair_device(self.server, "android", "sample-desktop-1", name="Sample Phone")

        async def scenario():
            async with ws_json(PORT, token) as phone:
                music = {}
                for message in await phone.recv_until(
                        lambda m: m["type"] in ("state.snapshot", "state.patch")
                        and (m["state"].get("music") or {}).get("title") == "Night Drive", 30):
                    music = message.get("state", {}).get("music") or music
                return music

        music = self.run_async(scenario())
        self.assertEqual((music["title"], music["artist"], music["album"]), ("Night Drive", "The Examples", "Test Tones"))
        self.assertEqual(music["source"], "Music")


if __name__ == "__main__":
    main()
