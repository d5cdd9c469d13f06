"""Headless mode on port 5000 holds TCP 5000, UDP 5001, UDP 5002, TLS 5003 and UDP 5004."""
import hashlib
import os
import socket
import subprocess
import sys
import time

from e2e_support import Headless, tcp_open, udp_bound, wait_for


def s_client(*args):
    return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:5003", *args], input=b"",
                          capture_output=True, timeout=30)


def main(executable):
    with Headless(executable, 5000) as server:
        check(server)


def check(server):
    wait_for(lambda: tcp_open(5000) and tcp_open(5003), "the TCP listeners")
    for port in (5001, 5002, 5004):
        wait_for(lambda: udp_bound(port), "UDP %d" % port)

    with open(os.path.join(server.config, "transport-identity.der"), "rb") as f:
        stored = hashlib.sha256(f.read()).hexdigest()
    for version in ("-tls1_2", "-tls1_3"):
        result = s_client(version, "-alpn", "h2,http/1.1", "-showcerts")
        out = result.stdout.decode(errors="replace")
        assert "ALPN protocol: http/1.1" in out, out
        pem = out[out.index("-----BEGIN CERTIFICATE-----"):out.index("-----END CERTIFICATE-----") + 25]
        der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(), capture_output=True,
                             check=True).stdout
        assert hashlib.sha256(der).hexdigest() == stored, "the certificate is not the transport identity"
    old = s_client("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
    assert b"BEGIN CERTIFICATE" not in old.stdout, "a TLS 1.1 handshake completed"

    # A TLS peer that sends nothing is dropped by the server.
    silent = socket.create_connection(("127.0.0.1", 5003))
    silent.settimeout(30)
    started = time.monotonic()
    assert silent.recv(1) == b"", "the silent peer received data"
    print("silent peer dropped after %.1f s" % (time.monotonic() - started))
    silent.close()

    code = server.stop()
    assert code == 0, code
    assert "\nShutting down Korvanet companion.\n" in server.stdout()


if __name__ == "__main__":
    main(sys.argv[1])
