"""Headless mode on port 5000 holds TCP 5000, UDP 5001, UDP 5002, TLS 5003 and UDP 5004."""
import hashlib
import os
import socket
import subprocess
import time
import unittest

import private_lan
from e2e_support import KorvanetProcess, main

PORT = 5000


def s_client(*args):
    return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % (PORT + 3), *args], input=b"",
                          capture_output=True, timeout=30)


class ListenersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A route for the discovery broadcast: without one its send fails and the responder
        # rebinds UDP 5002 only once a second.
        private_lan.set_up()

    def test_ports_certificate_tls_versions_and_silent_peers(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, PORT + 3, udp=(PORT + 1, PORT + 2, PORT + 4))

            with open(os.path.join(server.config_dir, "transport-identity.der"), "rb") as f:
                stored = hashlib.sha256(f.read()).hexdigest()
            for version in ("-tls1_2", "-tls1_3"):
                with self.subTest(version=version):
                    result = s_client(version, "-alpn", "h2,http/1.1", "-showcerts")
                    out = result.stdout.decode(errors="replace")
                    self.assertIn("ALPN protocol: http/1.1", out)
                    pem = out[out.index("-----BEGIN CERTIFICATE-----"):out.index("-----END CERTIFICATE-----") + 25]
                    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(),
                                         capture_output=True, check=True).stdout
                    self.assertEqual(hashlib.sha256(der).hexdigest(), stored,
                                     "the certificate is not the transport identity")
            old = s_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
            self.assertNotIn(b"BEGIN CERTIFICATE", old.stdout, "a TLS 1.1 handshake completed")

            # A TLS peer that sends nothing is dropped by the server.
            with socket.create_connection(("127.0.0.1", PORT + 3)) as silent:
                silent.settimeout(30)
                started = time.monotonic()
                self.assertEqual(silent.recv(1), b"", "the silent peer received data")
                print("silent peer dropped after %.1f s" % (time.monotonic() - started))

            code = server.stop()
            self.assertEqual(code, 0, server.stderr())
            self.assertIn("\nShutting down Korvanet companion.\n", server.stdout())


if __name__ == "__main__":
    main()
