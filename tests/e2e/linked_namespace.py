"""A second desktop on a pretend LAN: a program started in a network namespace of its own
(`unshare -n`, from inside the test's private namespace made by isolated.sh), joined to the test's
namespace by a veth pair whose far end is moved into the new namespace by the program's pid. The near
end gets `near`, the far end every address of `far`; nothing leaves the two namespaces. Several far
namespaces each take a near link of their own ("lan1", "lan2", ...).

    with LinkedNamespace() as lan:
        other = KorvanetProcess(["--headless"], launcher=lan.launcher)
        lan.join(other.proc.pid)
        lan.run("nft", ...)            # a command inside the far namespace
"""
import os
import subprocess

NEAR_LINK = "lan1"
FAR_LINK = "lan0"

# Inside the new namespace: wait for the far end to arrive, bring it and loopback up, then become
# the program. The pid stays the same across the exec, so the caller can move the link by it.
_SETUP = r"""
while ! ip link show "$0" >/dev/null 2>&1; do sleep 0.02; done
ip link set lo up
for address in $1; do ip addr add "$address" dev "$0"; done
ip link set "$0" up
shift
exec "$@"
"""


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


def assert_private_namespace():
    """Refuses to run where the host's own interfaces are visible: run through isolated.sh."""
    links = subprocess.run(["ip", "-o", "link"], check=True, capture_output=True, text=True).stdout
    names = {line.split(":")[1].strip().split("@")[0] for line in links.splitlines()}
    if not all(name == "lo" or name.startswith("lan") for name in names):
        raise SystemExit("not inside a private network namespace: run through isolated.sh")


class LinkedNamespace:
    def __init__(self, near="10.77.0.1/24", far=("10.77.0.2/24",), near_link=NEAR_LINK):
        assert_private_namespace()
        self.near = near
        self.near_link = near_link
        # Both ends are made here, so a second pair's far end needs a name of its own too.
        self.far_link = FAR_LINK if near_link == NEAR_LINK else near_link + "f"
        self.far = list(far)
        self.pid = None
        # Prefix of the command that starts the program in the new namespace.
        self.launcher = ["unshare", "-n", "--", "sh", "-c", _SETUP, self.far_link, " ".join(self.far)]

    def join(self, pid):
        """Moves the far end into the namespace of `pid` (started through `launcher`)."""
        self.pid = pid
        _ip("link", "add", self.near_link, "type", "veth", "peer", "name", self.far_link)
        _ip("link", "set", self.far_link, "netns", str(pid))
        _ip("addr", "add", self.near, "dev", self.near_link)
        _ip("link", "set", self.near_link, "up")

    def run(self, *args, **kwargs):
        """A command inside the far namespace (its standard output as text)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-n", *args], check=True, capture_output=True,
                              text=True, **kwargs).stdout

    def close(self):
        # The far end goes with its namespace; removing the near end removes the pair.
        subprocess.run(["ip", "link", "del", self.near_link], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
