"""Pairing as a phone would, against the running executable, with Python's own HTTP client."""

import json
import os
import unittest

from e2e_support import KorvanetProcess, http, main

PORT = 4277


def confirm(body):
    return http(PORT, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})


class PairingTest(unittest.TestCase):
    def test_pin_pairing_replay_and_wrong_pins(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening()
            pin = server.pin()
            status, data = http(PORT, "GET", "/pair")
            self.assertEqual(status, 200)
            window = json.loads(data)
            session = window.get("sessionId") or window.get("id")

            body = {"pin": pin, "name": "Test Phone", "platform": "ios", "requestId": "request-0000000001"}
            if session:
                body["sessionId"] = session
            status, first = confirm(body)
            self.assertEqual(status, 200, first)
            reply = json.loads(first)
            self.assertRegex(reply["token"], r"^[0-9a-f]{64}$")
            self.assertEqual(reply["device"]["platform"], "ios")
            status, again = confirm(body)
            self.assertEqual((status, again), (200, first))  # the same answer, byte for byte

            token = reply["token"]
            status, data = http(PORT, "GET", "/device/status?token=" + token)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(data)["device"]["name"], "Test Phone")
            self.assertEqual(http(PORT, "GET", "/device/status?token=" + "0" * 64)[0], 401)
            self.assertEqual(http(PORT, "GET", "/device/status")[0], 401)

            for _ in range(5):
                status, data = confirm({"pin": "000000" if pin != "000000" else "111111"})
                self.assertEqual((status, json.loads(data)), (401, {"error": "invalid_or_expired_pin"}))
            status, data = confirm({"pin": pin})
            self.assertEqual(status, 429)
            blocked = json.loads(data)
            self.assertEqual(blocked["error"], "too_many_attempts")
            self.assertTrue(1 <= blocked["retryAfterSeconds"] <= 301)

            status, data = http(PORT, "POST", "/pair/confirm", "{}", {"Content-Type": "text/plain"})
            self.assertEqual(status, 415)
            config = server.config_dir
            stored = open(os.path.join(config, "paired-devices.json")).read()
            self.assertIn(token, stored)
            self.assertEqual(os.stat(os.path.join(config, "paired-devices.json")).st_mode & 0o777, 0o600)
            self.assertEqual(server.stop(), 0)

            # After a restart the token is still paired.
            server.restart()
            server.wait_listening()
            status, data = http(PORT, "GET", "/device/status?token=" + token)
            self.assertEqual(status, 200)
            self.assertEqual(server.stop(), 0)

    def test_web_page_and_service_info(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening()
            status, data = http(PORT, "GET", "/")
            self.assertEqual(status, 200)
            self.assertIsInstance(json.loads(data), dict)
            status, _ = http(PORT, "GET", "/", headers={"Accept": "text/html"})
            self.assertEqual(status, 307)
            status, page = http(PORT, "GET", "/web")  # from loopback: the page with the PIN
            self.assertEqual(status, 200)
            self.assertIn(b"<", page)
            status, data = http(PORT, "GET", "/connection/endpoints")
            self.assertEqual((status, json.loads(data)["ok"]), (200, True))


if __name__ == "__main__":
    main()
