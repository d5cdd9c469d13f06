"""Seeded desktops for the tests of linked computers: each Desk has its desktop id, a transport identity
made with openssl (so its fingerprint is known beforehand), the links it holds and the paired computers
it accepts, and runs as the bridge harness with the companion server started."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import BridgeHarness, computer_links_text, wait_for  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def make_identity(config):
    """A new transport identity in `config`; its fingerprint (SHA-256 of the certificate's DER bytes)."""
    os.makedirs(config, exist_ok=True)
    work = tempfile.mkdtemp(prefix="korvanet-identity-")
    try:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Korvanet Desktop"],
                       check=True, capture_output=True)
        der = os.path.join(config, "transport-identity.der")
        subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER", "-out", der], check=True)
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER", "-out",
                        os.path.join(config, "transport-identity-key.der")], check=True)
        return hashlib.sha256(read_bytes(der)).hexdigest()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def pem_identity(work):
    """A certificate and key for a stand-in listener; the certificate's fingerprint."""
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Korvanet Desktop"],
                   check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True, capture_output=True).stdout
    return cert, key, hashlib.sha256(der).hexdigest()


def read_record(path):
    """The lines link_recorder.py wrote so far."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def placement_text(placement):
    return ('    {\n      "id": %s,\n      "name": %s,\n      "x": %s,\n      "y": %s,\n      "width": %s,\n'
            '      "height": %s,\n      "enabled": %s\n    }'
            % (json.dumps(placement["id"]), json.dumps(placement["name"]), *(
                repr(float(placement[k])) for k in ("x", "y", "width", "height")),
               "true" if placement.get("enabled", True) else "false"))


def layout_text(placements):
    if not placements:
        return b'{\n  "computers": []\n}'
    return ('{\n  "computers": [\n' + ",\n".join(placement_text(p) for p in placements) + "\n  ]\n}").encode()


class Desk:
    """One desktop's configuration: its id, name, identity, and what it holds of the others."""

    def __init__(self, letter, address):
        self.dir = tempfile.mkdtemp(prefix="korvanet-desk-%s-" % letter)
        self.config = os.path.join(self.dir, "config")
        self.id = "desk-%s-0000-4000-8000-%012d" % (letter, ord(letter))
        self.name = "Desk " + letter.upper()
        self.address = address
        self.fingerprint = make_identity(self.config)
        with open(os.path.join(self.config, "desktop-id"), "w") as f:
            f.write(self.id)
        self.links = []
        self.paired = []

    def link_to(self, other, token, address=None):
        """A saved link from this desktop to `other`, and `other`'s paired computer for it."""
        self.links.append({"id": other.id, "name": other.name, "address": address or other.address,
                           "fingerprint": other.fingerprint, "token": token})
        self.write(self.config, "computer-links.json", computer_links_text(self.links), 0o600)
        other.paired.append({"token": token, "device": {"id": self.id, "name": self.name, "platform": "computer",
                                                        "pairedAt": "2026-12-01T00:00:00.000Z"}})
        self.write(other.config, "paired-devices.json", json.dumps(other.paired).encode(), 0o600)

    @staticmethod
    def write(config, name, data, mode=0o644):
        path = os.path.join(config, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def set_layout(self, placements):
        self.write(self.config, "computer-layout.json", layout_text(placements))

    def layout_bytes(self):
        return read_bytes(os.path.join(self.config, "computer-layout.json"))

    def layout(self):
        data = self.layout_bytes()
        return json.loads(data)["computers"] if data else []

    def place(self, other, x, y=0.0):
        return {"id": other.id, "name": other.name, "x": x, "y": y, "width": 1.0, "height": 1.0, "enabled": True}

    def harness(self, launcher=None, env=None):
        """The harness with the companion server started, as the desktop application starts it; `env`
        adds variables (an emulated desktop description, say)."""
        return BridgeHarness(extra_env={"COMPUTERNAME": self.name, "KORVANET_HARNESS_SERVE": "1", **(env or {})},
                             config_dir=self.config, launcher=launcher)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class RecordedLink:
    """A saved link of `desk` (at 10.77.0.1) to link_recorder.py in a far namespace at 10.77.0.2, holding
    a certificate of its own as the other desktop's, so the session's request and texts are recorded;
    ready once the recorder listens. `link` is the saved link (with `token`), `events()` the record."""

    def __init__(self, desk, token):
        self.work = tempfile.mkdtemp(prefix="korvanet-recorder-")
        cert, key, fingerprint = pem_identity(self.work)
        self.record = os.path.join(self.work, "record.jsonl")
        self.link = {"id": "desk-b-recorded", "name": "Desk B", "address": "10.77.0.2", "fingerprint": fingerprint,
                     "token": token}
        Desk.write(desk.config, "computer-links.json", computer_links_text([self.link]), 0o600)
        self.lan = LinkedNamespace(near="10.77.0.1/24", far=("10.77.0.2/24",))
        recorder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_recorder.py")
        self.recorder = subprocess.Popen(self.lan.launcher + [sys.executable, recorder, "10.77.0.2", cert, key,
                                                              self.record])
        try:
            self.lan.join(self.recorder.pid)
            wait_for(lambda: any("listening" in e for e in self.events()), "the recorder listening", limit=60)
        except BaseException:
            self.close()
            raise

    def events(self):
        return read_record(self.record)

    def close(self):
        self.recorder.terminate()
        self.recorder.wait()
        self.lan.close()
        shutil.rmtree(self.work, ignore_errors=True)


class ThreeDesks:
    """B (a harness here), A and C (harnesses in far namespaces of their own, A at 10.77.1.2 over "lan1", C at
    10.77.2.2 over "lan2"), A and C each holding a link to B with B placed beside it (right of A, left of C).
    `there` maps a far desk's id to its harness, `lans` holds the veth pairs; start_far starts one again."""

    TOKEN_A = "linktoken-" + "a" * 30
    TOKEN_C = "linktoken-" + "c" * 30

    def __init__(self):
        self.b = Desk("b", None)
        self.a = Desk("a", "10.77.1.2")
        self.c = Desk("c", "10.77.2.2")
        self.a.link_to(self.b, self.TOKEN_A, address="10.77.1.1")
        self.c.link_to(self.b, self.TOKEN_C, address="10.77.2.1")
        self.a.set_layout([self.a.place(self.b, 1.0)])
        self.c.set_layout([self.c.place(self.b, -1.0)])
        self.lans = []
        self.there = {}
        self.b_harness = self.b.harness()
        try:
            for desk, near, link in ((self.a, "10.77.1.1/24", "lan1"), (self.c, "10.77.2.1/24", "lan2")):
                self.start_far(desk, near, link)
        except BaseException:
            self.close()
            raise

    def start_far(self, desk, near, link):
        lan = LinkedNamespace(near=near, far=(desk.address + "/24",), near_link=link)
        self.lans.append(lan)
        harness = desk.harness(launcher=lan.launcher)
        self.there[desk.id] = harness
        lan.join(harness.process.pid)
        return harness

    def close(self):
        for harness in self.there.values():
            if harness:
                harness.close()
        if self.b_harness:
            self.b_harness.close()
        for lan in self.lans:
            lan.close()
        for desk in (self.a, self.b, self.c):
            desk.close()
