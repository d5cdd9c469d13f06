"""LAN discovery seen from outside: a UDP request on the discovery port gets the four-line answer,
anything else gets none, and the answer is broadcast on the interface about every 750 ms."""
import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import private_lan
from e2e_support import main, start_discovery_probe, wait_for

REQUEST = b"KORVANET_DISCOVER_V1"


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


def first_answers(port):
    """Asks until an answer comes; the answers to that request."""
    replies = []
    wait_for(lambda: replies.extend(ask(port, REQUEST, 0.2)) or replies, "an answer on UDP %d" % port)
    return replies


class LanDiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        private_lan.set_up()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.config_dir = tmp.name

    def start_probe(self, address, *extra):
        probe = start_discovery_probe(self.config_dir, "discovery", address, *extra, hostname="Studio\tDesk.local")
        self.assertEqual(probe.stdout.readline().strip(), "ready")
        return probe

    def stop(self, probe):
        probe.stdin.close()
        self.assertEqual(probe.wait(timeout=30), 0, "probe did not end cleanly")

    def test_answers_only_the_exact_request(self):
        probe = self.start_probe("0.0.0.0:4179")
        try:
            wait_for(lambda: os.path.exists(os.path.join(self.config_dir, "desktop-id")), "the desktop id")
            answer = expected_answer(self.config_dir, 4177)
            self.assertEqual(first_answers(4179), [answer])
            self.assertEqual(ask(4179, REQUEST), [answer], "a second phone gets its own answer")
            for payload in (REQUEST + b"\n", REQUEST[:-1], REQUEST.lower(), b"", REQUEST + b"x" * 200, b"x" * 4000):
                self.assertEqual(ask(4179, payload, 0.5), [], payload)
            # The responder is still there after oversize and odd datagrams.
            self.assertEqual(ask(4179, REQUEST), [answer])
        finally:
            self.stop(probe)

    def test_answer_names_the_bound_main_port(self):
        probe = self.start_probe("127.0.0.1:5002")
        try:
            replies = first_answers(5002)
            self.assertTrue(replies[0].endswith(b"\n5000"), replies)
        finally:
            self.stop(probe)
        probe = self.start_probe("127.0.0.1:6002", "41000")
        try:
            replies = first_answers(6002)
            self.assertTrue(replies[0].endswith(b"\n41000"), replies)
        finally:
            self.stop(probe)

    def test_broadcasts_the_answer_on_the_interface(self):
        probe = self.start_probe("0.0.0.0:4179")
        try:
            seen = broadcasts_on("d0", 4179, 4)
            self.assertEqual(len(seen), 4, f"only {len(seen)} broadcasts")
            answer = expected_answer(self.config_dir, 4177)
            self.assertTrue(all(payload == answer for _, payload in seen), seen)
            gaps = [round(b[0] - a[0], 3) for a, b in zip(seen, seen[1:])]
            print("broadcast gaps (s):", gaps)
        finally:
            self.stop(probe)

    def test_a_stop_is_not_reported_as_a_failure(self):
        probe = start_discovery_probe(self.config_dir, "discovery", "0.0.0.0:4179", stderr=True)
        self.assertEqual(probe.stdout.readline().strip(), "ready")
        first_answers(4179)
        probe.stdin.close()
        self.assertEqual(probe.wait(timeout=30), 0, "the probe did not end on the cancel")
        self.assertNotIn("LAN discovery listener failed", probe.stderr.read())

    def test_port_in_use_is_retried_until_free(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", 4179))
        probe = start_discovery_probe(self.config_dir, "discovery", "0.0.0.0:4179", stderr=True)
        try:
            self.assertEqual(probe.stdout.readline().strip(), "ready")
            line = probe.stderr.readline()
            self.assertTrue(line.startswith("[sablecrest] LAN discovery listener failed: "), line)
            self.assertTrue(line.endswith("; retrying in 1 second\n"), line)
            blocker.close()
            first_answers(4179)  # recovered
        finally:
            blocker.close()
            self.stop(probe)

    def test_a_broadcast_without_a_route_leaves_the_requests_answered(self):
        """An isolated LAN without a default route: the broadcast cannot leave, which is logged once;
        requests are answered all along, and the first broadcast that leaves again is logged."""
        subprocess.run(["ip", "route", "del", "default"], check=True)
        self.addCleanup(subprocess.run, ["ip", "route", "replace", "default", "dev", "d0"], check=True)
        probe = start_discovery_probe(self.config_dir, "discovery", "0.0.0.0:4179", stderr=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in probe.stderr], daemon=True)
        reader.start()
        try:
            self.assertEqual(probe.stdout.readline().strip(), "ready")
            line = lines.get(timeout=20)
            self.assertTrue(line.startswith("[sablecrest] LAN discovery broadcast failed: "), line)
            answer = first_answers(4179)
            # Each ask waits a second, over several failed broadcasts: every one is answered.
            for _ in range(3):
                self.assertEqual(ask(4179, REQUEST), answer)
            subprocess.run(["ip", "route", "add", "default", "dev", "d0"], check=True)
            self.assertEqual(lines.get(timeout=20), "[sablecrest] LAN discovery broadcast sent again\n")
        finally:
            self.stop(probe)
        reader.join(timeout=10)
        self.assertEqual(list(lines.queue), [], "one line for the failure and one for the recovery")


if __name__ == "__main__":
    main()
