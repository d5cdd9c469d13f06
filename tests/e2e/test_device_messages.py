"""Device messages over "/ws": the dispatcher's error replies and deck button presses, end to end."""

import json
import os

from e2e_support import KorvanetProcess, ServerPerClassTest, main, pair_device, ws_json

PORT = 4477
URL = "https://example.org/docs?from=deck"
CTRL, KEY_C = 0x11, 0x43


def button(ident, label, actions):
    return {"id": ident, "label": label, "color": "#123456", "actions": actions}


DECK = {
    "activeProfileId": "work",
    "profiles": [{
        "id": "work", "name": "Work", "activePageId": "main",
        "pages": [
            {"id": "main", "name": "Main", "columns": 4, "buttons": [
                button("to-tools", "Tools", [{"type": "page_switch", "pageId": "tools"}]),
                button("copy-open", "Copy and open", [{"type": "hotkey", "keys": ["ctrl", "c"]},
                                                      {"type": "open_url", "url": URL}]),
            ]},
            {"id": "tools", "name": "Tools", "columns": 3, "buttons": [
                button("to-main", "Back", [{"type": "page_switch", "pageId": "main"}]),
            ]},
        ],
    }],
}


def write_deck(config):
    with open(os.path.join(config, "deck-profiles.json"), "w") as f:
        json.dump(DECK, f, indent=2)


MARKER = json.dumps({"type": "marker.unknown"})


def is_devices_patch(message):
    return message.get("type") == "state.patch" and list(message.get("state", {})) == ["devices"]


async def recv_reply(ws):
    """The next message that is not a devices patch: those go out on the server's own coalescing timer
    (a connect's badge up to a tenth of a second later), in no order with the replies."""
    while is_devices_patch(message := await ws.recv()):
        pass
    return message


async def drain(ws):
    """Reads up to the reply to a marker: whatever was sent before it is out of the way."""
    await ws.send(MARKER)
    while (await recv_reply(ws)).get("code") != "unknown_message":
        pass


async def exchange(ws, text, count):
    """Sends `text` and then a marker; the `count` messages before the marker's reply, and that reply.

    One device's messages are handled in order, so all that `text` caused comes before the marker's reply."""
    await ws.send(text)
    await ws.send(MARKER)
    replies = [await recv_reply(ws) for _ in range(count)]
    return replies, await recv_reply(ws)


def active_page(profiles):
    return [p["activePageId"] for p in profiles if p["id"] == "work"][0]


class DeviceMessageTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.server = KorvanetProcess(["--headless"], port=PORT, prepare=write_deck)
        cls.server.wait_listening()
        cls.token = pair_device(cls.server, "android", "request-0000000001", "Phone")

    async def session(self):
        ws = await ws_json(PORT, self.token)
        first = await ws.recv()
        self.assertEqual(first["type"], "state.snapshot")
        await drain(ws)  # whatever the connect itself sent
        return ws, first["state"]

    def test_errors_are_answered_to_the_sender(self):
        def error(code, text):
            return {"type": "error", "code": code, "message": text, "targetToken": self.token}

        async def scenario():
            ws, _ = await self.session()
            try:
                cases = [
                    ('{"type": "button.invoke", ', [error("bad_message", "Message must be JSON")]),
                    ("[1, 2]", [error("unknown_message", "Unsupported message type")]),
                    (json.dumps({"type": 7}), [error("unknown_message", "Unsupported message type")]),
                    (json.dumps({"type": "button.invoke", "buttonId": "no-such-button"}),
                     [error("deck_action_invalid", "Deck button no longer exists. Refresh the mobile deck.")]),
                    # No button id at all: nothing to press and nothing to say.
                    (json.dumps({"type": "button.invoke"}), []),
                ]
                for text, expected in cases:
                    seen, marker = await exchange(ws, text, len(expected))
                    self.assertEqual(seen, expected, text)
                    self.assertEqual(marker, error("unknown_message", "Unsupported message type"))
            finally:
                await ws.close()
        self.run_async(scenario())

    def test_button_presses_switch_the_page_and_run_their_actions_in_order(self):
        async def scenario():
            ws, snapshot = await self.session()
            try:
                self.assertEqual(active_page(snapshot["profiles"]), "main")
                seen, marker = await exchange(ws, json.dumps({"type": "button.invoke", "buttonId": "to-tools"}), 1)
                self.assertEqual(([m["type"] for m in seen], marker["code"]), (["state.patch"], "unknown_message"))
                patch = seen[0]["state"]
                self.assertEqual(sorted(patch), ["activeProfileId", "music", "obs", "profiles"])
                self.assertEqual((patch["activeProfileId"], active_page(patch["profiles"])), ("work", "tools"))
                with open(os.path.join(self.server.config_dir, "deck-profiles.json")) as f:
                    self.assertEqual(active_page(json.load(f)["profiles"]), "tools")

                # A button of another page is pressed by its id whatever page is showing.
                before = len(self.server.journal())
                seen, marker = await exchange(ws, json.dumps({"type": "button.invoke", "buttonId": "copy-open"}), 1)
                self.assertEqual(([m["type"] for m in seen], marker["code"]), (["state.patch"], "unknown_message"))
                self.assertEqual(active_page(seen[0]["state"]["profiles"]), "tools")
                effects = [e for e in self.server.journal()[before:]
                           if e["effect"] in ("key_input", "shell_open", "link_open", "process_start")]
                self.assertEqual(effects, [
                    {"effect": "key_input", "virtualKey": CTRL, "extended": False, "keyUp": False},
                    {"effect": "key_input", "virtualKey": KEY_C, "extended": False, "keyUp": False},
                    {"effect": "key_input", "virtualKey": KEY_C, "extended": False, "keyUp": True},
                    {"effect": "key_input", "virtualKey": CTRL, "extended": False, "keyUp": True},
                    {"effect": "shell_open", "target": URL, "parameters": "", "result": 42},
                ])
            finally:
                await ws.close()
        self.run_async(scenario())


if __name__ == "__main__":
    main()
