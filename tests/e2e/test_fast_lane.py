"""The encrypted fast lane and computer self-revocation, as a device and a linked computer see them.

A phone pairs, opens "wss://…/ws" on the secure listener, takes the fast-lane offer of its
"transport.ready" and sends input datagrams built by an independent encoder (python3-cryptography).
"""

import asyncio
import base64
import os
import socket
import sys
import unittest

import websockets

from e2e_support import KorvanetProcess, http, main, pair_device, wait_for, ws_json

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "security"))
import fast_lane_vectors as device  # noqa: E402

PORT = 4377
SECURE_PORT = PORT + 3
FAST_LANE_PORT = PORT + 4


def secure_ws(token):
    return ws_json(SECURE_PORT, token, secure=True)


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
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, SECURE_PORT)
            token = pair_device(server, "android", "request-fast-lane-01")

            async def run():
                async with secure_ws(token) as ws:
                    first = await ws.recv(10)
                    self.assertEqual(first["type"], "state.snapshot")
                    ready = await ws.recv(10)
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
                                 for e in server.journal()), "the move in the journal")

    def test_revoked_computer_loses_its_secure_session(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, SECURE_PORT)
            phone = pair_device(server, "ios", "request-phone-000001")
            computer = pair_device(server, "computer", "request-computer-001")

            def revoke():
                return http(SECURE_PORT, "POST", "/computer/revoke-self",
                            headers={"Authorization": "Bearer " + computer}, secure=True)[0]

            async def run():
                async with secure_ws(computer) as link, secure_ws(phone) as ws:
                    for conn in (link, ws):
                        self.assertEqual((await conn.recv(10))["type"], "state.snapshot")
                        self.assertEqual((await conn.recv(10))["type"], "transport.ready")
                    status = await asyncio.get_running_loop().run_in_executor(None, revoke)
                    self.assertEqual(status, 204)
                    await link.next_of_type("device.revoked", 10)
                    with self.assertRaises(websockets.ConnectionClosed):
                        while True:
                            await link.recv(10)
                    patch = await ws.next_of_type("state.patch", 10)
                    while "devices" not in patch["state"] or any(
                            d.get("platform") == "computer" for d in patch["state"]["devices"]):
                        patch = await ws.next_of_type("state.patch", 10)
                    self.assertTrue(any(d.get("platform") == "ios" for d in patch["state"]["devices"]))

            asyncio.run(run())


if __name__ == "__main__":
    main()
