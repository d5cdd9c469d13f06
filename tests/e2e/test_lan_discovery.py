"""LAN discovery seen from outside: a UDP request on the discovery port gets the four-line answer,
anything else gets none, and the answer is broadcast on the interface about every 750 ms."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import private_lan  # noqa: E402
from private_lan import wait_for  # noqa: E402

PROBE = os.environ["KORVANET_DISCOVERY_PROBE"]
REQUEST = b"KORVANET_DISCOVER_V1"


def start_probe(config_dir, address, *extra):
    env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "HOSTNAME")}
    env.update(KORVANET_CONFIG_DIR=config_dir, HOSTNAME="Studio\tDesk.local")
    probe = subprocess.Popen([PROBE, "discovery", address, *extra], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert probe.stdout.readline().strip() == "ready"
    return probe


def stop(probe):
    probe.stdin.close()
    assert probe.wait(timeout=30) == 0, "probe did not end cleanly"


def ask(port, payload, wait=1.0):
    """Sends one datagram from a fresh socket; every datagram that comes back within `wait`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(wait)
        s.sendto(payload, ("127.0.0.1", port))
        replies = []
        try:
            while True:
                replies.append(s.recvfrom(2048)[0])
        except socket.timeout:
            return replies


def expected_answer(config_dir, main_port):
    with open(os.path.join(config_dir, "desktop-id")) as f:
        desktop_id = f.read().strip()
    return f"KORVANET_HERE_V1\n{desktop_id}\nStudio Desk\n{main_port}".encode()


def test_answers_only_the_exact_request(config_dir):
    probe = start_probe(config_dir, "0.0.0.0:4179")
    try:
        assert wait_for(lambda: os.path.exists(os.path.join(config_dir, "desktop-id")))
        answer = expected_answer(config_dir, 4177)
        replies = []
        assert wait_for(lambda: replies.extend(ask(4179, REQUEST, 0.2)) or replies), "no answer"
        assert replies == [answer], replies
        assert ask(4179, REQUEST) == [answer], "a second phone gets its own answer"
        for payload in (REQUEST + b"\n", REQUEST[:-1], REQUEST.lower(), b"", REQUEST + b"x" * 200, b"x" * 4000):
            assert ask(4179, payload, 0.5) == [], payload
        # The responder is still there after oversize and odd datagrams.
        assert ask(4179, REQUEST) == [answer]
    finally:
        stop(probe)


def test_answer_names_the_bound_main_port(config_dir):
    probe = start_probe(config_dir, "127.0.0.1:5002")
    try:
        replies = []
        assert wait_for(lambda: replies.extend(ask(5002, REQUEST, 0.2)) or replies)
        assert replies[0].endswith(b"\n5000"), replies
    finally:
        stop(probe)
    probe = start_probe(config_dir, "127.0.0.1:6002", "41000")
    try:
        replies = []
        assert wait_for(lambda: replies.extend(ask(6002, REQUEST, 0.2)) or replies)
        assert replies[0].endswith(b"\n41000"), replies
    finally:
        stop(probe)


def broadcasts_on(interface, port, count, limit_seconds=20):
    """Captures UDP datagrams to 255.255.255.255:port leaving through `interface`."""
    eth_p_all = 0x0003
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(eth_p_all)) as raw:
        raw.bind((interface, 0))
        raw.settimeout(1.0)
        seen = []
        deadline = time.monotonic() + limit_seconds
        while len(seen) < count and time.monotonic() < deadline:
            try:
                frame = raw.recv(4096)
            except socket.timeout:
                continue
            if len(frame) < 42 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            if ip[9] != 17 or ip[16:20] != b"\xff\xff\xff\xff":
                continue
            _, dst_port, length, _ = struct.unpack("!HHHH", ip[header:header + 8])
            if dst_port == port:
                seen.append((time.monotonic(), ip[header + 8:header + length]))
        return seen


def test_broadcasts_the_answer_on_the_interface(config_dir):
    probe = start_probe(config_dir, "0.0.0.0:4179")
    try:
        seen = broadcasts_on("d0", 4179, 4)
        assert len(seen) == 4, f"only {len(seen)} broadcasts"
        answer = expected_answer(config_dir, 4177)
        assert all(payload == answer for _, payload in seen)
        gaps = [round(b[0] - a[0], 3) for a, b in zip(seen, seen[1:])]
        print("broadcast gaps (s):", gaps)
    finally:
        stop(probe)


def test_port_in_use_is_retried_until_free(config_dir):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", 4179))
    env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "HOSTNAME")}
    env.update(KORVANET_CONFIG_DIR=config_dir)
    probe = subprocess.Popen([PROBE, "discovery", "0.0.0.0:4179"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert probe.stdout.readline().strip() == "ready"
        line = probe.stderr.readline()
        assert line.startswith("[sablecrest] LAN discovery listener failed: "), line
        assert line.endswith("; retrying in 1 second\n"), line
        blocker.close()
        replies = []
        assert wait_for(lambda: replies.extend(ask(4179, REQUEST, 0.2)) or replies), "never recovered"
    finally:
        blocker.close()
        stop(probe)


def main():
    private_lan.set_up()
    tests = [test_answers_only_the_exact_request, test_answer_names_the_bound_main_port,
             test_broadcasts_the_answer_on_the_interface, test_port_in_use_is_retried_until_free]
    for test in tests:
        with tempfile.TemporaryDirectory() as config_dir:
            print("running", test.__name__, flush=True)
            test(config_dir)
    print("all passed")


if __name__ == "__main__":
    main()
