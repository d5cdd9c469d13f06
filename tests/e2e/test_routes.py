"""The route table's own answers, seen by an HTTP client on the main and the secure port."""
import unittest

from e2e_support import KorvanetProcess, http, main

PORT = 5000
SECURE_PORT = PORT + 3


class RoutesTest(unittest.TestCase):
    def test_answers_on_the_main_and_the_secure_listener(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, SECURE_PORT)
            for secure, port in ((False, PORT), (True, SECURE_PORT)):
                with self.subTest(port=port):
                    self.check_listener(port, secure)

            status, _ = http(PORT, "POST", "/computer/revoke-self", headers={"Host": "example.com"})
            self.assertEqual(status, 403, "the main listener has no revoke-self route outside the gate")
            status, _ = http(SECURE_PORT, "POST", "/computer/revoke-self", headers={"Host": "example.com"},
                             secure=True)
            self.assertNotEqual(status, 403, "the secure revoke-self route must not be behind the gate")
            self.assertEqual(server.stop(), 0)

    def check_listener(self, port, secure):
        def request(method, target, headers, body=None):
            return http(port, method, target, body, headers, secure)

        local = {"Host": "127.0.0.1:%d" % port}
        reply = request("GET", "/connection/endpoints", local)
        self.assertEqual(reply.status, 200, reply)
        self.assertTrue(reply.body.startswith(b'{"endpoints":') and b'"ok":true' in reply.body, reply)
        self.assertEqual(reply.headers["Content-Type"], "application/json")

        reply = request("HEAD", "/connection/endpoints", local)
        self.assertEqual((reply.status, reply.body), (200, b""))
        self.assertGreater(int(reply.headers["Content-Length"]), 0)

        for target in ("/pair", "/nothing"):
            self.assertEqual(request("GET", target, {"Host": "example.com"}), (403, b""), target)
        self.assertEqual(request("GET", "/", {"Host": "127.0.0.1", "Origin": "http://evil.example"}), (403, b""))

        for target in ("/pair/", "/Pair", "/nothing"):
            self.assertEqual(request("GET", target, local), (404, b""), target)

        reply = request("POST", "/", local)
        self.assertEqual(reply.status, 405, reply.headers)
        self.assertEqual(reply.headers["Allow"], "GET,HEAD", reply.headers)

        self.assertEqual(request("GET", "/device/status?token=a&token=b", local),
                         (400, b"Failed to deserialize query string: duplicate field `token`"))

        json_headers = dict(local, **{"Content-Type": "application/json"})
        exact = b"{}" + b" " * (16384 - 2)
        status, _ = request("POST", "/trackpad/input", json_headers, exact)
        self.assertNotEqual(status, 413, "a body of exactly 16384 bytes was refused")
        self.assertEqual(request("POST", "/trackpad/input", json_headers, exact + b" "),
                         (413, b"Failed to buffer the request body: length limit exceeded"))

        # "/ws" is added after the gate: a foreign Host is not refused there.
        status, _ = request("GET", "/ws", {"Host": "example.com"})
        self.assertNotEqual(status, 403)


if __name__ == "__main__":
    main()
