"""A linked computer forgets its pairing through POST /computer/revoke-self on the secure port."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Headless, http_request, tcp_open, wait_for  # noqa: E402

EXE = None
PORT = 4377
SECURE_PORT = PORT + 3


def request(method, path, body=None, headers=None, secure=False):
    return http_request(SECURE_PORT if secure else PORT, method, path, body, headers, secure)

def revoke(token=None):
    headers = {} if token is None else {"Authorization": "Bearer " + token}
    return request("POST", "/computer/revoke-self", headers=headers, secure=True)


class RevokeSelfTest(unittest.TestCase):
    def test_a_paired_computer_revokes_itself_once(self):
        with Headless(EXE, PORT) as server:
            wait_for(lambda: tcp_open(PORT) and tcp_open(SECURE_PORT), "the listeners")
            wait_for(lambda: "Pairing PIN:" in server.stdout(), "the banner")
            pin = re.search(r"Pairing PIN:  (\d{6})", server.stdout()).group(1)
            body = {"pin": pin, "name": "Other Desktop", "platform": "computer", "requestId": "request-0000000001"}
            status, data = request("POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
            self.assertEqual(status, 200, data)
            token = json.loads(data)["token"]
            stored = os.path.join(server.config, "paired-devices.json")
            self.assertIn(token, open(stored).read())

            self.assertEqual(revoke(), (401, b""))
            self.assertEqual(revoke("0" * 64), (403, b""))
            # The main listener has no such route.
            status, _ = request("POST", "/computer/revoke-self", headers={"Authorization": "Bearer " + token})
            self.assertNotEqual(status, 204)
            self.assertIn(token, open(stored).read())
            self.assertEqual(revoke(token), (204, b""))
            self.assertEqual(revoke(token), (403, b""))
            self.assertEqual(request("GET", "/device/status?token=" + token)[0], 401)
            self.assertNotIn(token, open(stored).read())
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
