"""A linked computer forgets its pairing through POST /computer/revoke-self on the secure port."""

import os
import unittest

from e2e_support import KorvanetProcess, http, main, pair_device

PORT = 4377
SECURE_PORT = PORT + 3


def revoke(token=None):
    headers = {} if token is None else {"Authorization": "Bearer " + token}
    return http(SECURE_PORT, "POST", "/computer/revoke-self", headers=headers, secure=True)


class RevokeSelfTest(unittest.TestCase):
    def test_a_paired_computer_revokes_itself_once(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, SECURE_PORT)
            token = pair_device(server, "computer", "request-0000000001", "Other Desktop")
            stored = os.path.join(server.config_dir, "paired-devices.json")
            self.assertIn(token, open(stored).read())

            self.assertEqual(revoke(), (401, b""))
            self.assertEqual(revoke("0" * 64), (403, b""))
            self.assertEqual(revoke(""), (403, b""))  # "Bearer " alone: an empty token, not a missing one
            # The main listener has no such route.
            status, _ = http(PORT, "POST", "/computer/revoke-self", headers={"Authorization": "Bearer " + token})
            self.assertNotEqual(status, 204)
            self.assertIn(token, open(stored).read())
            self.assertEqual(revoke(token), (204, b""))
            self.assertEqual(revoke(token), (403, b""))
            self.assertEqual(http(PORT, "GET", "/device/status?token=" + token)[0], 401)
            self.assertNotIn(token, open(stored).read())
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    main()
