"""The encrypted fast lane and computer self-revocation, as a device and a linked computer see them.

A phone pairs, opens "wss://…/ws" on the secure listener, takes the fast-lane offer of its
"transport.ready" and sends input datagrams built by an independent encoder (python3-cryptography).
"""

import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "security"))
import fast_lane_vectors as device  # noqa: E402
import websockets  # noqa: E402
from e2e_support import Headless, http_request, pair_device, tcp_open, wait_for  # noqa: E402

EXE = None
PORT = 4377
SECURE_PORT = PORT + 3
FAST_LANE_PORT = PORT + 4


def request(method, path, body=None, headers=None, port=PORT, secure=False):
    return http_request(port, method, path, body, headers, secure)

def pair(server, platform, request_id):
    return pair_device(server, PORT, platform, request_id)

def secure_ws(token):
    return websockets.connect(f"wss://127.0.0.1:{SECURE_PORT}/ws?token={token}", ssl=ssl._create_unverified_context(),
                              open_timeout=10)


async def receive_json(ws, timeout=10):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


def use_offer(offer):
    device.SESSION_ID = base64.b64decode(offer["sessionId"])
    device.SESSION_KEY = base64.b64decode(offer["key"])
    device.NONCE_PREFIX = base64.b64decode(offer["noncePrefix"])


def exchange(sock, datagram):
    """Sends one datagram; the answer, or None when none comes within a second."""
    sock.sendto(datagram, ("127.0.0.1", FAST_LANE_PORT))
    try:
        return sock.recv(512)
    except socket.timeout:
        return None


class FastLaneTest(unittest.TestCase):
    def test_offer_acknowledged_datagram_replay_and_tampering(self):
        with Headless(EXE, PORT) as server:
            wait_for(lambda: tcp_open(PORT) and tcp_open(SECURE_PORT), "the listeners")
            token = pair(server, "android", "request-fast-lane-01")

            async def run():
                async with secure_ws(token) as ws:
                    first = await receive_json(ws)
                    self.assertEqual(first["type"], "state.snapshot")
                    ready = await receive_json(ws)
                    self.assertEqual(ready["type"], "transport.ready")
                    self.assertEqual(ready["reliable"], "wss-pinned")
                    offer = ready["fastLane"]
                    self.assertEqual(sorted(offer), ["expiresInSeconds", "key", "noncePrefix", "port", "protocol",
                                                     "sessionId"])
                    self.assertEqual(offer["port"], FAST_LANE_PORT)
                    use_offer(offer)

                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    sock.settimeout(1.0)
                    move = device.sbt3(2, 1, device.pointer(40.0, 25.0, 1, 0))
                    self.assertEqual(exchange(sock, move), device.ack("SBT3", 2, 1))
                    self.assertIsNone(exchange(sock, move))  # the same datagram again
                    tampered = bytearray(device.sbt3(2, 2, device.pointer(3.0, 3.0, 1, 0)))
                    tampered[40] ^= 0x01
                    self.assertIsNone(exchange(sock, bytes(tampered)))
                    sbt4 = device.sbt4(2, 3, device.pointer(1.0, 1.0, 1, 0))
                    self.assertEqual(exchange(sock, sbt4), device.ack("SBT4", 2, 3))
                    sock.close()

            asyncio.run(run())
            wait_for(lambda: any(e.get("effect") == "mouse_input" and e.get("dx", 0) != 0
                                 for e in server.journal_entries()), "the move in the journal")

    def test_revoked_computer_loses_its_secure_session(self):
        with Headless(EXE, PORT) as server:
            wait_for(lambda: tcp_open(PORT) and tcp_open(SECURE_PORT), "the listeners")
            phone = pair(server, "ios", "request-phone-000001")
            computer = pair(server, "computer", "request-computer-001")

            def revoke():
                return request("POST", "/computer/revoke-self", headers={"Authorization": "Bearer " + computer},
                                    port=SECURE_PORT, secure=True)[0]

            async def next_of_type(ws, wanted):
                message = await receive_json(ws)
                while message["type"] != wanted:
                    message = await receive_json(ws)
                return message

            async def run():
                async with secure_ws(computer) as link, secure_ws(phone) as ws:
                    for conn in (link, ws):
                        self.assertEqual((await receive_json(conn))["type"], "state.snapshot")
                        self.assertEqual((await receive_json(conn))["type"], "transport.ready")
                    status = await asyncio.get_running_loop().run_in_executor(None, revoke)
                    self.assertEqual(status, 204)
                    await next_of_type(link, "device.revoked")
                    with self.assertRaises(websockets.ConnectionClosed):
                        while True:
                            await receive_json(link)
                    patch = await next_of_type(ws, "state.patch")
                    while "devices" not in patch["state"] or any(
                            d.get("platform") == "computer" for d in patch["state"]["devices"]):
                        patch = await next_of_type(ws, "state.patch")
                    self.assertTrue(any(d.get("platform") == "ios" for d in patch["state"]["devices"]))

            asyncio.run(run())


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
