"""Pairing this desktop (the bridge harness, running the desktop's start) with another desktop
(`korvanet --headless` in a network namespace of its own, joined by a veth pair): the answers, the
stored files' bytes, every refusal with nothing stored, the pinned certificate and the address choice."""
import contextlib
import hashlib
import http.client
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import BridgeHarness, computer_links_text, KorvanetProcess, main, wait_for  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402

OTHER = "10.77.0.2"  # the address the user types
OTHER_SECOND = "10.77.0.3"  # its second address, announced in "connectionAddresses"
HERE = "10.77.0.1"
OTHER_NAME = "Other Desk"
ADDRESS_ERROR = "Enter the other computer's local IP address"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def plain_request(host, method, path, body=None, port=4177):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def grouped_code(fingerprint):
    """The security code as a user might type it: upper case, in groups."""
    code = fingerprint[:12].upper()
    return "%s-%s %s" % (code[:4], code[4:8], code[8:])


def layout_file(link_id, name):
    return ('{\n  "computers": [\n    {\n      "id": %s,\n      "name": %s,\n      "x": 1.0,\n      "y": 0.0,\n'
            '      "width": 1.0,\n      "height": 1.0,\n      "enabled": true\n    }\n  ]\n}'
            % (json.dumps(link_id), json.dumps(name))).encode()


class ComputerPairingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lan = LinkedNamespace(near=HERE + "/24", far=(OTHER + "/24", OTHER_SECOND + "/24"))
        cls.other = KorvanetProcess(["--headless"], env={"COMPUTERNAME": OTHER_NAME}, launcher=cls.lan.launcher)
        cls.lan.join(cls.other.proc.pid)
        cls.pin = cls.other.pin()
        for port in (4177, 4180):
            cls.other.wait_until(lambda: cls.reachable(OTHER, port), "the other desktop on %d" % port)
        with open(os.path.join(cls.other.config_dir, "desktop-id")) as f:
            cls.other_id = f.read().strip()
        der = read_bytes(os.path.join(cls.other.config_dir, "transport-identity.der"))
        cls.fingerprint = hashlib.sha256(der).hexdigest()
        cls.here = BridgeHarness()

    @classmethod
    def tearDownClass(cls):
        cls.here.close()
        code = cls.other.stop()
        stderr = cls.other.stderr()
        cls.other.close()
        cls.lan.close()
        assert code == 0, (code, stderr)

    @staticmethod
    def reachable(host, port):
        with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=1):
            return True
        return False

    def pair(self, harness=None, address=OTHER, pin=None, code=None):
        return (harness or self.here).call("pair_computer", {
            "address": address, "pin": self.pin if pin is None else pin,
            "securityCode": grouped_code(self.fingerprint) if code is None else code}, limit=60)

    def here_file(self, name, harness=None):
        return os.path.join((harness or self.here).config_dir, name)

    def other_computers(self):
        path = os.path.join(self.other.config_dir, "paired-devices.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [entry for entry in json.load(f) if entry["device"]["platform"] == "computer"]

    def reopen_other_window(self):
        page = self.lan.run("curl", "-s", "http://127.0.0.1:4177/web")
        self.pin = re.search(r'<div id="pin">(\d{6})</div>', page).group(1)

    def test_1_refusals_before_anything_is_stored(self):
        for address in (OTHER + ":4177", "[%s]" % OTHER, "other-desk", "fe80::1%lan1"):
            self.assertEqual(self.pair(address=address), ("error", ADDRESS_ERROR))
        # Nothing answers there: the metadata request fails (at the latest at its 5 s limit).
        kind, text = self.pair(address="10.77.0.9")
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("Could not reach Korvanet on the other computer: "), text)
        # A code that is not the other screen's: the confirmation is never sent.
        wrong_code = ("0" if self.fingerprint[0] != "0" else "1") + self.fingerprint[1:12]
        self.assertEqual(self.pair(code=wrong_code), (
            "error", "Security code does not match the other computer. Do not pair until both codes match"))
        wrong_pin = "%06d" % ((int(self.pin) + 1) % 1000000)
        self.assertEqual(self.pair(pin=wrong_pin), ("error", "The code was rejected or expired"))
        self.assertEqual(self.other_computers(), [])
        for name in ("computer-links.json", "computer-layout.json"):
            self.assertFalse(os.path.exists(self.here_file(name)), name)
        self.assertEqual(self.here.value("computer_layout"), {"computers": []})

    def test_2_pairing_keeps_the_reachable_address_and_its_place(self):
        # A link that cannot be written here is withdrawn on the other side, which stored it already.
        links_path = self.here_file("computer-links.json")
        os.makedirs(links_path)
        try:
            kind, text = self.pair()
        finally:
            os.rmdir(links_path)
        self.assertEqual(kind, "error")
        self.assertTrue(text, text)
        wait_for(lambda: self.other_computers() == [], "the other side to forget the unkept pairing")
        self.assertFalse(os.path.exists(self.here_file("computer-layout.json")))

        # The typed address does not answer on 4180; the other announced one does.
        self.lan.run("nft", "add table inet pairing_test; add chain inet pairing_test input "
                     "{ type filter hook input priority 0; }; add rule inet pairing_test input "
                     "ip daddr %s tcp dport 4180 drop" % OTHER)
        try:
            self.pair_and_repair()
        finally:
            self.lan.run("nft", "delete table inet pairing_test")

    def pair_and_repair(self):
        summary = {"id": self.other_id, "name": OTHER_NAME, "address": OTHER_SECOND, "fingerprint": self.fingerprint}
        self.assertEqual(self.pair(), ("value", summary))

        links_path = self.here_file("computer-links.json")
        self.assertEqual(os.stat(links_path).st_mode & 0o777, 0o600)
        stored = json.loads(read_bytes(links_path))
        token = stored[0]["token"]
        self.assertGreaterEqual(len(token), 32)
        self.assertEqual(read_bytes(links_path), computer_links_text([dict(summary, token=token)]))
        layout = layout_file(self.other_id, OTHER_NAME)
        self.assertEqual(read_bytes(self.here_file("computer-layout.json")), layout)
        self.assertEqual([entry["token"] for entry in self.other_computers()], [token])
        self.assertEqual(self.here.value("computer_layout"), json.loads(layout))

        # Again: the link keeps its place with its new token, the layout is not touched.
        self.assertEqual(self.pair(address=OTHER_SECOND), ("value", summary))
        again = json.loads(read_bytes(links_path))
        self.assertNotEqual(again[0]["token"], token)
        self.assertEqual(read_bytes(links_path), computer_links_text([dict(summary, token=again[0]["token"])]))
        self.assertEqual(read_bytes(self.here_file("computer-layout.json")), layout)
        for line in self.here.stderr_lines:
            self.assertNotIn(token, line)
            self.assertNotIn(again[0]["token"], line)

    def test_3_a_closed_window_and_full_desktops(self):
        before = {name: read_bytes(self.here_file(name)) for name in ("computer-links.json", "computer-layout.json")}
        # Twenty wrong PINs from twenty addresses of the other side's loopback end its window.
        wrong_pin = "%06d" % ((int(self.pin) + 7) % 1000000)
        script = ("import http.client, json\n"
                  "for i in range(2, 22):\n"
                  "    c = http.client.HTTPConnection('127.0.0.1', 4177, timeout=10, source_address=('127.0.0.' + str(i), 0))\n"
                  "    c.request('POST', '/pair/confirm', json.dumps({'pin': PIN, 'name': 'x', 'platform': 'ios'}),"
                  " {'Content-Type': 'application/json'})\n"
                  "    c.getresponse().read()\n").replace("PIN", repr(wrong_pin))
        self.lan.run("python3", "-c", script)
        self.assertEqual(self.pair(), ("error", "Open pairing on the other computer, then try again"))

        # More computers there up to five (this desktop is there already, once for each pairing): the
        # other side refuses a sixth.
        self.reopen_other_window()
        for n in range(5 - len(self.other_computers())):
            status, body = plain_request(OTHER, "POST", "/pair/confirm", {
                "pin": self.pin, "name": "Desk %d" % n, "platform": "computer",
                "requestId": "00000000-0000-4000-8000-00000000000%d" % n})
            self.assertEqual(status, 200, body)
        self.assertEqual(len(self.other_computers()), 5)
        self.assertEqual(self.pair(), ("error", "The other computer already has 5 linked computers"))

        # Five links here and a sixth computer: refused before the PIN is sent.
        config = tempfile.mkdtemp(prefix="korvanet-five-links-")
        five = [{"id": "desk-%d" % n, "name": "Desk %d" % n, "address": "10.77.0.%d" % (50 + n),
                 "fingerprint": "%064x" % n, "token": "t" * 40 + str(n)} for n in range(5)]
        with open(os.path.join(config, "computer-links.json"), "wb") as f:
            f.write(computer_links_text(five))
        full = BridgeHarness(extra_env={"KORVANET_CONFIG_DIR": config})
        try:
            self.assertEqual(self.pair(harness=full), ("error", "You can link up to 5 computers"))
        finally:
            full.close()
        self.assertEqual(read_bytes(os.path.join(config, "computer-links.json")), computer_links_text(five))
        self.assertFalse(os.path.exists(os.path.join(config, "computer-layout.json")))
        self.assertEqual(len(self.other_computers()), 5)
        for name, data in before.items():
            self.assertEqual(read_bytes(self.here_file(name)), data, name)

    def test_4_the_pin_holds_and_this_desktop_is_refused(self):
        before = {name: read_bytes(self.here_file(name)) for name in ("computer-links.json", "computer-layout.json")}
        self.reopen_other_window()
        status, body = plain_request(OTHER, "GET", "/pair")
        self.assertEqual(status, 200)
        metadata = json.loads(body)
        metadata["connectionAddresses"] = []  # only the typed address is tried
        replies = [json.dumps(metadata).encode()]

        class Replay(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                replay = replies[0]
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(replay)))
                self.end_headers()
                self.wfile.write(replay)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 4177), Replay)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        work = tempfile.mkdtemp(prefix="korvanet-pin-")
        try:
            # Far larger than any pairing reply: refused unread.
            replies.insert(0, b'{"padding": "' + b"x" * 100000 + b'"}')
            self.assertEqual(self.pair(address="127.0.0.1"),
                             ("error", "Invalid pairing response: response body larger than 65536 bytes"))
            replies.pop(0)
            key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=other"],
                           check=True, capture_output=True)
            other_der = os.path.join(self.other.config_dir, "transport-identity.der")
            other_key = os.path.join(self.other.config_dir, "transport-identity-key.der")
            peers = [
                (["-cert", cert, "-key", key], "Secure pairing failed: Korvanet certificate fingerprint changed"),
                (["-cert", other_der, "-certform", "DER", "-key", other_key, "-keyform", "DER", "-tls1_1",
                  "-cipher", "DEFAULT@SECLEVEL=0"], None),
            ]
            for options, expected in peers:
                peer = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:4180", *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_for(lambda: self.reachable("127.0.0.1", 4180), "openssl s_server")
                    kind, text = self.pair(address="127.0.0.1")
                    self.assertEqual(kind, "error")
                    if expected:
                        self.assertEqual(text, expected)
                    else:
                        self.assertTrue(text.startswith("Secure pairing failed: "), text)
                finally:
                    peer.kill()
                    peer.wait()
                    peer.stdin.close()
        finally:
            server.shutdown()
            server.server_close()
        # This desktop's own address, answered by its own server: refused by its id.
        own = KorvanetProcess(["--headless"], config_dir=self.here.config_dir)
        try:
            own.pin()
            own.wait_until(lambda: self.reachable(HERE, 4177), "this desktop's own server")
            self.assertEqual(self.pair(address=HERE), ("error", "This is the current computer"))
        finally:
            own.close()
        for name, data in before.items():
            self.assertEqual(read_bytes(self.here_file(name)), data, name)

    @contextlib.contextmanager
    def recorder(self, name="Recorder", confirm=None):
        """A stand-in desktop on [::1] (plain 4177, TLS 4180 with a certificate of its own) that records
        the requests it answers: yields its fingerprint and the records. `confirm`, when given, is the
        (status, body) list its confirmation answers with, one entry a request, the last repeated."""
        work = tempfile.mkdtemp(prefix="korvanet-v6-")
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=recorder"],
                       check=True, capture_output=True)
        with open(cert) as f:
            fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        metadata = {"id": "s-6", "desktopId": "recorder-desk", "desktopName": name,
                    "certificateSha256": fingerprint, "transportProtocolVersion": 3, "computerControlVersion": 1,
                    "connectionAddresses": []}
        confirmation = {"token": "r" * 48, "device": {"platform": "computer"}}
        seen = []

        confirms = list(confirm or [(200, confirmation)])

        class Recorder(http.server.BaseHTTPRequestHandler):
            def answer(self, value, status=200):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                seen.append((self.command, self.path, self.headers["Host"], None))
                self.answer(metadata)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                seen.append((self.command, self.path, self.headers["Host"], body))
                status, value = confirms.pop(0) if len(confirms) > 1 else confirms[0]
                self.answer(value, status)

            def log_message(self, *args):
                pass

        class V6Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6

        plain = V6Server(("::1", 4177), Recorder)
        secure = V6Server(("::1", 4180), Recorder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        for server in (plain, secure):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            yield fingerprint, seen
        finally:
            for server in (plain, secure):
                server.shutdown()
                server.server_close()

    def test_5_ipv6_addresses_are_bracketed_in_requests_only(self):
        with self.recorder() as (fingerprint, seen):
            self.assertEqual(self.pair(address=" ::1 ", pin="004321", code=fingerprint[:12]), ("value", {
                "id": "recorder-desk", "name": "Recorder", "address": "::1", "fingerprint": fingerprint}))
        self.assertEqual([entry[:3] for entry in seen[:2]],
                         [("GET", "/pair", "[::1]:4177"), ("POST", "/pair/confirm", "[::1]:4180")])
        # The new link's session connects at once (its upgrade, refused here, may or may not come in time).
        self.assertTrue(all(entry[:3] == ("GET", "/ws?token=" + "r" * 48, "[::1]:4180") for entry in seen[2:]),
                        seen)
        body = seen[1][3]
        self.assertEqual(sorted(body), ["name", "pin", "platform", "requestId", "sessionId"])
        self.assertEqual((body["pin"], body["sessionId"], body["name"], body["platform"]),
                         ("004321", "s-6", "Bridge Desk", "computer"))
        self.assertRegex(body["requestId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        stored = json.loads(read_bytes(self.here_file("computer-links.json")))
        self.assertEqual([(link["id"], link["address"]) for link in stored],
                         [(self.other_id, OTHER_SECOND), ("recorder-desk", "::1")])

    def test_6_damaged_files_are_answered_and_kept(self):
        for damaged, other in (("computer-layout.json", "computer-links.json"),
                               ("computer-links.json", "computer-layout.json")):
            config = tempfile.mkdtemp(prefix="korvanet-damaged-")
            with open(os.path.join(config, damaged), "wb") as f:
                f.write(b'{"computers": [')
            harness = BridgeHarness(extra_env={"KORVANET_CONFIG_DIR": config})
            try:
                kind, text = self.pair(harness=harness)
                layout = harness.call("computer_layout")
            finally:
                harness.close()
            prefix = ("Saved computer layout cannot be read: " if damaged == "computer-layout.json"
                      else "Saved computer links cannot be read: ")
            self.assertEqual(kind, "error")
            self.assertTrue(text.startswith(prefix), text)
            if damaged == "computer-layout.json":
                self.assertEqual(layout, ("error", text))
            else:
                self.assertEqual(layout, ("value", {"computers": []}))
            self.assertEqual(read_bytes(os.path.join(config, damaged)), b'{"computers": [')
            self.assertFalse(os.path.exists(os.path.join(config, other)), other)

    def test_7_a_placement_failure_after_the_store_keeps_the_link(self):
        config = tempfile.mkdtemp(prefix="korvanet-full-layout-")
        spots = [(1, 0), (-1, 0), (0, -1), (0, 1), (2, 0)]
        full = {"computers": [{"id": "p%d" % n, "name": "P%d" % n, "x": float(x), "y": float(y), "width": 1.0,
                               "height": 1.0, "enabled": True} for n, (x, y) in enumerate(spots)]}
        layout_path = os.path.join(config, "computer-layout.json")
        with open(layout_path, "w") as f:
            json.dump(full, f)
        harness = BridgeHarness(extra_env={"KORVANET_CONFIG_DIR": config})
        try:
            with self.recorder() as (fingerprint, _):
                kind, text = self.pair(harness=harness, address="::1", pin="004321", code=fingerprint[:12])
            self.assertEqual((kind, text), ("error", "You can link up to 5 computers"))
            self.assertEqual(harness.value("computer_layout"), full)
        finally:
            harness.close()
        with open(os.path.join(config, "computer-links.json")) as f:
            self.assertEqual([link["id"] for link in json.load(f)], ["recorder-desk"])
        with open(layout_path) as f:
            self.assertEqual(json.load(f), full)

    def test_8_a_blank_name_or_a_pairing_the_other_side_cannot_store_is_refused(self):
        config = tempfile.mkdtemp(prefix="korvanet-refused-")
        harness = BridgeHarness(extra_env={"KORVANET_CONFIG_DIR": config})
        links_path = os.path.join(config, "computer-links.json")
        try:
            # A name of one no-break space is blank: refused before the PIN is sent.
            with self.recorder(name="\u00a0") as (fingerprint, seen):
                self.assertEqual(self.pair(harness=harness, address="::1", pin="004321", code=fingerprint[:12]),
                                 ("error", "The other computer needs a Korvanet version with computer control"))
            self.assertEqual([entry[:2] for entry in seen], [("GET", "/pair")])
            self.assertFalse(os.path.exists(links_path))
            # Paired once, then the other side's store fails: its error is answered, the old link kept.
            failure = {"error": "pairing_not_saved"}
            with self.recorder(confirm=[(200, {"token": "r" * 48, "device": {"platform": "computer"}}),
                                        (500, failure)]) as (fingerprint, seen):
                kind, _ = self.pair(harness=harness, address="::1", pin="004321",
                                    code="\u3000" + fingerprint[:12])
                self.assertEqual(kind, "value")
                stored = read_bytes(links_path)
                self.assertEqual(self.pair(harness=harness, address="::1", pin="004321", code=fingerprint[:12]),
                                 ("error", "The other computer could not save the pairing: pairing_not_saved"))
            self.assertEqual(read_bytes(links_path), stored)
            self.assertEqual([link["token"] for link in json.loads(stored)], ["r" * 48])
        finally:
            harness.close()


if __name__ == "__main__":
    main()
