"""Device WebSocket sessions against the running executable, with Debian's websockets client."""

import asyncio
import json
import os
import socket
import ssl
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Headless, ServerPerClassTest, http_request, pair_device, tcp_open, wait_for  # noqa: E402

EXE = None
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


def request(method, path, body=None, headers=None):
    return http_request(PORT, method, path, body, headers)

def pair_phone(server):
    return pair_device(server, PORT, "ios", "request-0000000001", "Phone A")

def plain_url(token=None):
    return f"ws://127.0.0.1:{PORT}/ws" + ("" if token is None else "?token=" + token)


def secure_context():
    # The server's certificate is self-signed; pinning is tested elsewhere.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


async def recv_json(ws, limit=20):
    return json.loads(await asyncio.wait_for(ws.recv(), limit))


async def recv_until(ws, predicate, limit=20):
    """Messages up to and including the first one that matches."""
    seen = []
    while True:
        message = await recv_json(ws, limit)
        seen.append(message)
        if predicate(message):
            return seen


async def refusal(url, **kwargs):
    try:
        async with websockets.connect(url, open_timeout=10, **kwargs):
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


class WebSocketTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.server = Headless(EXE, PORT, prepare=write_registry)
        wait_for(lambda: tcp_open(PORT) and tcp_open(PORT + 3), "the listeners")
        cls.phone = pair_phone(cls.server)

    def test_snapshot_is_the_first_message(self):
        async def scenario():
            async with websockets.connect(plain_url(self.phone)) as ws:
                first = await recv_json(ws)
                self.assertEqual(sorted(first), ["state", "type"])
                self.assertEqual(first["type"], "state.snapshot")
                self.assertEqual(list(first["state"]), SNAPSHOT_KEYS)
                self.assertIsInstance(first["state"]["obs"], dict)
                mine = [d for d in first["state"]["devices"] if d["name"] == "Phone A"]
                self.assertEqual((mine[0]["isConnected"], mine[0]["connectionType"]), (True, "network"))
            # The Bearer header works as well as the query.
            async with websockets.connect(plain_url(), extra_headers={"Authorization": "Bearer " + self.phone}) as ws:
                self.assertEqual((await recv_json(ws))["type"], "state.snapshot")
        self.run_async(scenario())

    def test_token_checks_of_the_main_listener(self):
        async def scenario():
            self.assertEqual(await refusal(plain_url()), 401)
            self.assertEqual(await refusal(plain_url("0" * 64)), 401)
            self.assertEqual(await refusal(plain_url(COMPUTER)), 403)
            # The query's token wins over the header's.
            self.assertEqual(await refusal(plain_url("0" * 64), extra_headers={"Authorization": "Bearer " + self.phone}),
                             401)
        self.run_async(scenario())
        err = self.server.stderr()
        self.assertIn("[sablecrest] websocket rejected: missing token\n", err)
        self.assertIn("[sablecrest] websocket rejected: invalid token\n", err)
        self.assertIn("[sablecrest] websocket accepted\n", err)
        self.assertNotIn(self.phone, err)
        self.assertNotIn(COMPUTER, err)

    def test_plain_get_without_upgrade_is_refused_before_the_token_check(self):
        self.assertEqual(request("GET", "/ws")[0], 400)
        self.assertEqual(request("POST", "/ws")[0], 405)

    def test_secure_listener_sends_the_fast_lane_offer_second(self):
        async def scenario():
            for token in (self.phone, COMPUTER):
                async with websockets.connect(f"wss://127.0.0.1:{PORT + 3}/ws?token={token}",
                                              ssl=secure_context()) as ws:
                    self.assertEqual((await recv_json(ws))["type"], "state.snapshot")
                    ready = await recv_json(ws)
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
            async with websockets.connect(plain_url(self.phone)) as a, websockets.connect(plain_url(PHONE_B)) as b:
                await recv_json(a)
                await recv_json(b)
                await a.send(json.dumps({"type": "no.such.type"}))
                reply = (await recv_until(a, lambda m: m["type"] == "error"))[-1]
                self.assertEqual((reply["code"], reply["targetToken"]), ("unknown_message", self.phone))
                await b.send("not json")
                seen = await recv_until(b, lambda m: m["type"] == "error")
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
            slow = await websockets.connect(plain_url(SLOW), sock=sock, max_queue=1, read_limit=1024,
                                            write_limit=1 << 20)
            sent = 0
            async with websockets.connect(plain_url(self.phone)) as a:
                await recv_json(a)
                for burst in range(40):
                    # Each of the slow device's messages is answered to it alone, and it reads none.
                    for _ in range(50):
                        await slow.send("x")
                        sent += 1
                    await a.send(json.dumps({"type": "no.such.type", "burst": burst}))
                    reply = (await recv_until(a, lambda m: m["type"] == "error"))[-1]
                    self.assertEqual(reply["targetToken"], self.phone)
                # Once it reads again it finds that it fell behind: what it missed is gone and the
                # server has closed its connection.
                received = 0
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    while True:
                        message = json.loads(await asyncio.wait_for(slow.recv(), 20))
                        received += message["type"] == "error"
                self.assertEqual(closed.exception.rcvd.code, 1001)
                self.assertLess(received, sent)
                # The other device is still served.
                await a.send(json.dumps({"type": "no.such.type"}))
                await recv_until(a, lambda m: m["type"] == "error")
        self.run_async(scenario())


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
