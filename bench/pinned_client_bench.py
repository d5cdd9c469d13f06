"""Runs pinned_client_bench against `korvanet --headless` (release build) started in a namespace of
its own and joined by a veth pair; run inside tests/e2e/isolated.sh:
    tests/e2e/isolated.sh python3 bench/pinned_client_bench.py build/release/src/korvanet \\
        build/release/bench/pinned_client_bench
"""
import hashlib
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402


def main():
    executable, bench = sys.argv[1], sys.argv[2]
    e2e_support.EXECUTABLE = os.path.abspath(executable)
    with LinkedNamespace() as lan:
        other = e2e_support.KorvanetProcess(["--headless"], launcher=lan.launcher)
        try:
            lan.join(other.proc.pid)
            other.pin()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("10.77.0.2", 4180), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            with open(os.path.join(other.config_dir, "transport-identity.der"), "rb") as f:
                fingerprint = hashlib.sha256(f.read()).hexdigest()
            subprocess.run([bench, "10.77.0.2", fingerprint, *sys.argv[3:]], check=True)
        finally:
            other.close()


if __name__ == "__main__":
    main()
