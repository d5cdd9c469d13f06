"""mDNS seen by a browser no one here wrote (python3-zeroconf), inside a private namespace: it
sees this desktop's service with its TXT keys, and this desktop's browse finds a service that
zeroconf publishes."""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading

# CMake may have found another interpreter; zeroconf is Debian's package.
try:
    import zeroconf  # noqa: F401
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import private_lan  # noqa: E402
from private_lan import wait_for  # noqa: E402

PROBE = os.environ["KORVANET_DISCOVERY_PROBE"]
TYPE = "_sablecrest._tcp.local."
FINGERPRINT = "89abcdef" * 8


def probe_env(config_dir, name):
    env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "HOSTNAME")}
    env.update(KORVANET_CONFIG_DIR=config_dir, HOSTNAME=name)
    return env


def test_zeroconf_sees_the_advertised_desktop(config_dir):
    zc = Zeroconf(interfaces=["10.99.0.1"], ip_version=IPVersion.V4Only)
    events = []
    lock = threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        with lock:
            events.append((state_change, name))

    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    probe = subprocess.Popen([PROBE, "advertise"], env=probe_env(config_dir, "Studio PC.local"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert probe.stdout.readline().strip() == "advertising"
        full_name = "Studio PC." + TYPE
        assert wait_for(lambda: (ServiceStateChange.Added, full_name) in events), events
        info = zc.get_service_info(TYPE, full_name, timeout=5000)
        assert info is not None, "service did not resolve"
        with open(os.path.join(config_dir, "desktop-id")) as f:
            desktop_id = f.read().strip()
        with open(os.path.join(config_dir, "transport-identity.der"), "rb") as f:
            fingerprint = hashlib.sha256(f.read()).hexdigest()
        assert info.properties == {b"id": desktop_id.encode(), b"version": b"3", b"tls": b"4180",
                                   b"fp": fingerprint.encode()}, info.properties
        assert info.port == 4177
        assert info.server == f"sablecrest-{desktop_id[:8]}.local.", info.server
        assert "10.99.0.1" in info.parsed_addresses(), info.parsed_addresses()
    finally:
        probe.stdin.close()
        assert probe.wait(timeout=30) == 0
    # Released: the goodbye withdraws the service.
    assert wait_for(lambda: (ServiceStateChange.Removed, full_name) in events), events
    browser.cancel()
    zc.close()


def service(name, desktop_id, address, version="3", fingerprint=FINGERPRINT, port=4177):
    return ServiceInfo(TYPE, f"{name}.{TYPE}", port=port, server=f"{desktop_id}.local.",
                       addresses=[socket.inet_aton(address)],
                       properties={"id": desktop_id, "version": version, "tls": "4180", "fp": fingerprint})


def test_browse_finds_the_service_zeroconf_publishes(config_dir):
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
    own = subprocess.Popen([PROBE, "advertise"], env=probe_env(config_dir, "Browser"), stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        assert own.stdout.readline().strip() == "advertising"
        result = subprocess.run([PROBE, "browse"], env=probe_env(config_dir, "Browser"), capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result
        found = __import__("json").loads(result.stdout)
        assert found == [{"id": "python-peer-0001", "name": "Peer Desk", "address": "10.99.0.2",
                          "fingerprint": FINGERPRINT.upper()}], found
    finally:
        own.stdin.close()
        assert own.wait(timeout=30) == 0
        for info in published:
            zc.unregister_service(info)
        zc.close()
        for listener in listeners:
            listener.close()


def main():
    private_lan.set_up(("10.99.0.1/24", "10.99.0.2/24", "10.99.0.3/24"))
    for test in (test_zeroconf_sees_the_advertised_desktop, test_browse_finds_the_service_zeroconf_publishes):
        with tempfile.TemporaryDirectory() as config_dir:
            print("running", test.__name__, flush=True)
            test(config_dir)
    print("all passed")


if __name__ == "__main__":
    main()
