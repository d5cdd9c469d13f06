"""Pairing as a phone would, against the running executable, with Python's own HTTP client."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Headless, http_request, tcp_open, wait_for  # noqa: E402

EXE = None
PORT = 4277


def request(method, path, body=None, headers=None):
    return http_request(PORT, method, path, body, headers)

def confirm(body):
    return request("POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})


class PairingTest(unittest.TestCase):
    def banner_pin(self, server):
        wait_for(lambda: "Pairing PIN:" in server.stdout(), "the banner")
        return re.search(r"Pairing PIN:  (\d{6})", server.stdout()).group(1)

    def test_pin_pairing_replay_and_wrong_pins(self):
        with Headless(EXE, PORT) as server:
            wait_for(lambda: tcp_open(PORT), "the main listener")
            pin = self.banner_pin(server)
            status, data = request("GET", "/pair")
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
            status, data = request("GET", "/device/status?token=" + token)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(data)["device"]["name"], "Test Phone")
            self.assertEqual(request("GET", "/device/status?token=" + "0" * 64)[0], 401)
            self.assertEqual(request("GET", "/device/status")[0], 401)

            for _ in range(5):
                status, data = confirm({"pin": "000000" if pin != "000000" else "111111"})
                self.assertEqual((status, json.loads(data)), (401, {"error": "invalid_or_expired_pin"}))
            status, data = confirm({"pin": pin})
            self.assertEqual(status, 429)
            blocked = json.loads(data)
            self.assertEqual(blocked["error"], "too_many_attempts")
            self.assertTrue(1 <= blocked["retryAfterSeconds"] <= 301)

            status, data = request("POST", "/pair/confirm", "{}", {"Content-Type": "text/plain"})
            self.assertEqual(status, 415)
            config = server.config
            stored = open(os.path.join(config, "paired-devices.json")).read()
            self.assertIn(token, stored)
            self.assertEqual(os.stat(os.path.join(config, "paired-devices.json")).st_mode & 0o777, 0o600)
            self.assertEqual(server.stop(), 0)

            # After a restart the token is still paired.
            env_config = config
            restarted = Headless.__new__(Headless)
            restarted.dir = server.dir
            restarted.config = env_config
            restarted.stderr_path = os.path.join(env_config, "stderr2.txt")
            restarted.stdout_path = os.path.join(env_config, "stdout2.txt")
            import subprocess
            restarted.proc = subprocess.Popen(
                [EXE, "--headless"], env=dict(os.environ, KORVANET_CONFIG_DIR=env_config, KORVANET_PORT=str(PORT)),
                stdout=open(restarted.stdout_path, "wb"), stderr=open(restarted.stderr_path, "wb"))
            try:
                wait_for(lambda: tcp_open(PORT), "the restarted listener")
                status, data = request("GET", "/device/status?token=" + token)
                self.assertEqual(status, 200)
            finally:
                self.assertEqual(restarted.stop(), 0)

    def test_web_page_and_service_info(self):
        with Headless(EXE, PORT) as _:
            wait_for(lambda: tcp_open(PORT), "the main listener")
            status, data = request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIsInstance(json.loads(data), dict)
            status, _ = request("GET", "/", headers={"Accept": "text/html"})
            self.assertEqual(status, 307)
            status, page = request("GET", "/web")  # from loopback: the page with the PIN
            self.assertEqual(status, 200)
            self.assertIn(b"<", page)
            status, data = request("GET", "/connection/endpoints")
            self.assertEqual((status, json.loads(data)["ok"]), (200, True))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
