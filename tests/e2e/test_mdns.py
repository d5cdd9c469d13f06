"""mDNS seen by a browser no one here wrote (python3-zeroconf), inside a private namespace: it
sees this desktop's service with its TXT keys, and this desktop's browse finds a service that
zeroconf publishes."""
import hashlib
import json
import os
import socket
import sys
import tempfile
import threading
import unittest

# CMake may have found another interpreter; zeroconf is Debian's package.
try:
    import zeroconf  # noqa: F401
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf  # noqa: E402

import private_lan  # noqa: E402
from e2e_support import main, start_discovery_probe, wait_for  # noqa: E402

TYPE = "_sablecrest._tcp.local."
FINGERPRINT = "89abcdef" * 8


def service(name, desktop_id, address, version="3", fingerprint=FINGERPRINT, port=4177):
    return ServiceInfo(TYPE, f"{name}.{TYPE}", port=port, server=f"{desktop_id}.local.",
                       addresses=[socket.inet_aton(address)],
                       properties={"id": desktop_id, "version": version, "tls": "4180", "fp": fingerprint})


class MdnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        private_lan.set_up(("10.99.0.1/24", "10.99.0.2/24", "10.99.0.3/24"))

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.config_dir = tmp.name

    def advertise(self, hostname):
        probe = start_discovery_probe(self.config_dir, "advertise", hostname=hostname)
        self.assertEqual(probe.stdout.readline().strip(), "advertising")
        return probe

    def stop(self, probe):
        probe.stdin.close()
        self.assertEqual(probe.wait(timeout=30), 0)

    def test_zeroconf_sees_the_advertised_desktop(self):
        zc = Zeroconf(interfaces=["10.99.0.1"], ip_version=IPVersion.V4Only)
        events = []
        lock = threading.Lock()

        def on_change(zeroconf, service_type, name, state_change):
            with lock:
                events.append((state_change, name))

        browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
        full_name = "Studio PC." + TYPE
        probe = self.advertise("Studio PC.local")
        try:
            wait_for(lambda: (ServiceStateChange.Added, full_name) in events, "the service added: %s" % events)
            info = zc.get_service_info(TYPE, full_name, timeout=5000)
            self.assertIsNotNone(info, "service did not resolve")
            with open(os.path.join(self.config_dir, "desktop-id")) as f:
                desktop_id = f.read().strip()
            with open(os.path.join(self.config_dir, "transport-identity.der"), "rb") as f:
                fingerprint = hashlib.sha256(f.read()).hexdigest()
            self.assertEqual(info.properties, {b"id": desktop_id.encode(), b"version": b"3", b"tls": b"4180",
                                               b"fp": fingerprint.encode()})
            self.assertEqual(info.port, 4177)
            self.assertEqual(info.server, f"sablecrest-{desktop_id[:8]}.local.")
            self.assertIn("10.99.0.1", info.parsed_addresses())
        finally:
            self.stop(probe)
        # Released: the goodbye withdraws the service.
        wait_for(lambda: (ServiceStateChange.Removed, full_name) in events, "the service removed: %s" % events)
        browser.cancel()
        zc.close()

    def test_browse_finds_the_service_zeroconf_publishes(self):
        # Companion ports answer on 10.99.0.1 (this desktop's own, so only the id check can skip it)
        # and 10.99.0.2; 10.99.0.3 has nothing listening.
        listeners = []
        for address in ("10.99.0.1", "10.99.0.2"):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((address, 4177))
            listener.listen(16)
            threading.Thread(target=lambda l=listener: [l.accept()[0].close() for _ in iter(int, 1)],
                             daemon=True).start()
            listeners.append(listener)

        zc = Zeroconf(interfaces=["10.99.0.1"], ip_version=IPVersion.V4Only)
        published = [
            service("  Peer Desk  ", "python-peer-0001", "10.99.0.2"),
            service("Wrong Version", "python-peer-0002", "10.99.0.2", version="4"),
            service("Silent Desk", "python-peer-0003", "10.99.0.3"),
            service("Short Print", "python-peer-0004", "10.99.0.2", fingerprint=FINGERPRINT[1:]),
        ]
        for info in published:
            zc.register_service(info)
        # This desktop's own advertisement, from the same configuration, is skipped by its id.
        own = self.advertise("Browser")
        try:
            browse = start_discovery_probe(self.config_dir, "browse", hostname="Browser", stderr=True)
            out, err = browse.communicate(timeout=60)
            self.assertEqual(browse.returncode, 0, (out, err))
            found = json.loads(out)
            self.assertEqual(found, [{"id": "python-peer-0001", "name": "Peer Desk", "address": "10.99.0.2",
                                      "fingerprint": FINGERPRINT.upper()}])
        finally:
            self.stop(own)
            for info in published:
                zc.unregister_service(info)
            zc.close()
            for listener in listeners:
                listener.close()


if __name__ == "__main__":
    main()
