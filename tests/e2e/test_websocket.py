"""Device WebSocket sessions against the running executable, with Debian's websockets client."""

import json
import os
import socket

import websockets

from e2e_support import KorvanetProcess, ServerPerClassTest, http, main, pair_device, ws_json

PORT = 4377
PHONE_B = "b" * 64
SLOW = "5" * 64
COMPUTER = "c" * 64
SNAPSHOT_KEYS = ["activeProfileId", "desktopPlatform", "devices", "lyrics", "music", "obs", "profiles", "system"]


def stored_device(token, ident, name, platform):
    return {"token": token, "device": {"id": ident, "name": name, "platform": platform,
                                       "pairedAt": "2026-01-01T00:00:00.000Z"}}


def write_registry(config):
    entries = [stored_device(PHONE_B, "b", "Phone B", "android"), stored_device(SLOW, "s", "Slow", "ios"),
               stored_device(COMPUTER, "c", "Other Desktop", "computer")]
    path = os.path.join(config, "paired-devices.json")
    with open(path, "w") as f:
        json.dump(entries, f)
    os.chmod(path, 0o600)


async def refusal(token=None, **kwargs):
    try:
        async with ws_json(PORT, token, **kwargs):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


class WebSocketTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.server = KorvanetProcess(["--headless"], port=PORT, prepare=write_registry)
        cls.server.wait_listening(PORT, PORT + 3)
        cls.phone = pair_device(cls.server, "ios", "request-0000000001", "Phone A")

    def test_snapshot_is_the_first_message(self):
        async def scenario():
            async with ws_json(PORT, self.phone) as ws:
                first = await ws.recv()
                self.assertEqual(sorted(first), ["state", "type"])
                self.assertEqual(first["type"], "state.snapshot")
                self.assertEqual(list(first["state"]), SNAPSHOT_KEYS)
                self.assertIsInstance(first["state"]["obs"], dict)
                # Parts whose subsystems are not built carry their starting values, not empty objects.
                state = first["state"]
                # Before the media tick's first refresh "os media"; after it the unavailable session's reading.
                self.assertIn(state["music"], [{"isAvailable": False, "isPlaying": False, "source": source}
                                               for source in ("os media", "windows gsmtc")])
                self.assertEqual(state["lyrics"], {"isAvailable": False, "status": "not_found", "lines": []})
                # The OBS client has started with the server and finds no OBS in the namespace.
                self.assertEqual(state["obs"], {"isConfigured": state["obs"]["isConfigured"], "isConnected": False,
                                                "isRecording": False, "isStreaming": False})
                self.assertEqual(sorted(state["system"]),
                                 ["cpuPercent", "memoryPercent", "memoryTotalBytes", "memoryUsedBytes",
                                  "networkRxBytesPerSec", "networkTxBytesPerSec", "updatedAt"])
                mine = [d for d in first["state"]["devices"] if d["name"] == "Phone A"]
                self.assertEqual((mine[0]["isConnected"], mine[0]["connectionType"]), (True, "network"))
            # The Bearer header works as well as the query.
            async with ws_json(PORT, extra_headers={"Authorization": "Bearer " + self.phone}) as ws:
                self.assertEqual((await ws.recv())["type"], "state.snapshot")
        self.run_async(scenario())

    def test_token_checks_of_the_main_listener(self):
        async def scenario():
            self.assertEqual(await refusal(), 401)
            self.assertEqual(await refusal("0" * 64), 401)
            self.assertEqual(await refusal(COMPUTER), 403)
            # The query's token wins over the header's.
            self.assertEqual(await refusal("0" * 64, extra_headers={"Authorization": "Bearer " + self.phone}), 401)
        self.run_async(scenario())
        err = self.server.stderr()
        self.assertIn("[sablecrest] websocket rejected: missing token\n", err)
        self.assertIn("[sablecrest] websocket rejected: invalid token\n", err)
        self.assertIn("[sablecrest] websocket accepted\n", err)
        self.assertNotIn(self.phone, err)
        self.assertNotIn(COMPUTER, err)

    def test_plain_get_without_upgrade_is_refused_before_the_token_check(self):
        self.assertEqual(http(PORT, "GET", "/ws")[0], 400)
        # Another method is refused by the route before the query is read.
        for path in ("/ws", "/ws?token=a&token=b"):
            reply = http(PORT, "POST", path)
            self.assertEqual((reply.status, reply.body, reply.headers.get("Allow")), (405, b"", "GET,HEAD"), path)

    def test_an_empty_bearer_value_is_an_invalid_token(self):
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        before = self.server.stderr().count("[sablecrest] websocket rejected: invalid token\n")
        missing = self.server.stderr().count("[sablecrest] websocket rejected: missing token\n")
        self.assertEqual(http(PORT, "GET", "/ws", headers={**upgrade, "Authorization": "Bearer "})[0], 401)
        self.assertEqual(self.server.stderr().count("[sablecrest] websocket rejected: invalid token\n"), before + 1)
        self.assertEqual(self.server.stderr().count("[sablecrest] websocket rejected: missing token\n"), missing)

    def test_secure_listener_sends_the_fast_lane_offer_second(self):
        async def scenario():
            for token in (self.phone, COMPUTER):
                async with ws_json(PORT + 3, token, secure=True) as ws:
                    self.assertEqual((await ws.recv())["type"], "state.snapshot")
                    ready = await ws.recv()
                    self.assertEqual(sorted(ready), ["fastLane", "reliable", "type"])
                    self.assertEqual((ready["type"], ready["reliable"]), ("transport.ready", "wss-pinned"))
                    offer = ready["fastLane"]
                    self.assertEqual(sorted(offer), ["expiresInSeconds", "key", "noncePrefix", "port", "protocol",
                                                     "sessionId"])
                    self.assertEqual((offer["port"], offer["expiresInSeconds"]), (PORT + 4, 1800))
                    self.assertEqual(len(offer["key"]), 44)
        self.run_async(scenario())

    def test_targeted_replies_reach_only_their_device(self):
        async def scenario():
            async with ws_json(PORT, self.phone) as a, ws_json(PORT, PHONE_B) as b:
                await a.recv()
                await b.recv()
                await a.send({"type": "no.such.type"})
                reply = await a.next_of_type("error")
                self.assertEqual((reply["code"], reply["targetToken"]), ("unknown_message", self.phone))
                await b.send("not json")
                seen = await b.recv_until(lambda m: m["type"] == "error")
                self.assertEqual([m for m in seen if m["type"] == "error"],
                                 [{"type": "error", "code": "bad_message", "message": "Message must be JSON",
                                   "targetToken": PHONE_B}])
        self.run_async(scenario())

    def test_a_device_that_stops_reading_does_not_stall_another(self):
        async def scenario():
            # The slow device reads nothing for a while and keeps its receive window tiny.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            sock.connect(("127.0.0.1", PORT))
            slow = await ws_json(PORT, SLOW, sock=sock, max_queue=1, read_limit=1024, write_limit=1 << 20)
            sent = 0
            async with ws_json(PORT, self.phone) as a:
                await a.recv()
                for burst in range(40):
                    # Each of the slow device's messages is answered to it alone, and it reads none.
                    for _ in range(50):
                        await slow.send("x")
                        sent += 1
                    await a.send({"type": "no.such.type", "burst": burst})
                    reply = await a.next_of_type("error")
                    self.assertEqual(reply["targetToken"], self.phone)
                # Once it reads again it finds that it fell behind: what it missed is gone and the
                # server has closed its connection.
                # It reads again with a full-size buffer: through the tiny one what the server had
                # buffered would trickle in at about 2 KB/s, for longer than the close handshake lasts.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                received = 0
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    while True:
                        message = await slow.recv(20)
                        received += message["type"] == "error"
                # A device that reads nothing for the whole close handshake (10 s) is dropped without
                # the close frame; one that reads in time finds 1001.
                self.assertIn(closed.exception.code, (1001, 1006))
                self.assertLess(received, sent)
                # The other device is still served.
                await a.send({"type": "no.such.type"})
                await a.next_of_type("error")
        self.run_async(scenario())


if __name__ == "__main__":
    main()
