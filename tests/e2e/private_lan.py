"""A pretend LAN inside the test's private network namespace: a veth pair d0/d1, both up, with
the given addresses on d0 and the default route through it, so broadcast and multicast have an
interface. Refuses to run outside a namespace made by isolated.sh."""
import subprocess


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


def assert_isolated():
    links = subprocess.run(["ip", "-o", "link"], check=True, capture_output=True, text=True).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in links.splitlines()]
    if any(n not in ("lo", "d0", "d1") for n in names):
        raise SystemExit("not inside a private network namespace: run through isolated.sh")


def set_up(addresses=("10.99.0.1/24",)):
    assert_isolated()
    _ip("link", "add", "d0", "type", "veth", "peer", "name", "d1")
    for address in addresses:
        _ip("addr", "add", address, "dev", "d0")
    _ip("link", "set", "d1", "up")
    _ip("link", "set", "d0", "up")
    _ip("route", "add", "default", "dev", "d0")

