"""The page's deck and update commands through the bridge harness (KORVANET_BRIDGE_HARNESS) in this
private network namespace: custom icons, the application chooser scripted on the emulated desktop,
and the update check against a local HTTPS server with a test certificate authority."""

import base64
import glob
import json
import os
import shutil
import struct
import tempfile
import time
import unittest
import zlib

from e2e_support import BridgeHarness, http, main
from https_fake import Answer, HttpsFake, make_test_ca

PORT = 4177
HERE = os.path.dirname(os.path.abspath(__file__))


def png(width, height):
    raw = b"".join(b"\x00" + b"\xff\x00\x00\xff" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def manifest(**changes):
    channel = {"latestVersion": "0.1.17", "minimumSupportedVersion": "0.1.0"}
    document = {"schemaVersion": 1, "publishedAt": "2026-12-01T10:00:00Z",
                "channels": {name: dict(channel) for name in
                             ("macos", "windowsStore", "windowsStandalone", "windowsStandaloneX86")}}
    for key, value in changes.items():
        if key in ("latestVersion", "minimumSupportedVersion"):
            document["channels"]["windowsStandalone"][key] = value
        else:
            document[key] = value
    return json.dumps(document).encode()


class DeckAndUpdateCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvanet-deck-update-")
        cls.temp = os.path.join(cls.dir, "tmp")
        os.makedirs(cls.temp)
        ca_dir, other_dir = os.path.join(cls.dir, "ca"), os.path.join(cls.dir, "other")
        os.makedirs(ca_dir)
        os.makedirs(other_dir)
        cls.ca, cert, key = make_test_ca(ca_dir)
        _, other_cert, other_key = make_test_ca(other_dir)
        cls.fake = HttpsFake(cert, key)
        cls.stranger = HttpsFake(other_cert, other_key)  # signed by a CA nobody trusts
        cls.plan = os.path.join(cls.dir, "chooser.json")
        desktop = os.path.join(cls.dir, "desktop.json")
        with open(desktop, "w") as f:
            json.dump({"programs": {"powershell.exe": os.path.join(HERE, "fake_chooser.py")}}, f)
        cls.env = {"KORVANET_EMULATED_DESKTOP": desktop, "KORVANET_FAKE_CHOOSER": cls.plan, "TMPDIR": cls.temp,
                   "SSL_CERT_FILE": cls.ca, "SSL_CERT_DIR": os.path.join(cls.dir, "no-certs")}

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()
        cls.stranger.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.harness = None

    def tearDown(self):
        if self.harness:
            self.assertEqual(self.harness.close(), 0, "\n".join(self.harness.stderr_lines))

    def start(self, manifest_url=None):
        env = dict(self.env)
        env["KORVANET_UPDATE_MANIFEST_URL"] = manifest_url or f"https://127.0.0.1:{self.fake.port}/desktop-release.json"
        self.harness = BridgeHarness(env)
        return self.harness

    def pair(self):
        self.assertTrue(self.harness.value("start_companion_services", limit=60)["servicesStarted"])
        window = self.harness.value("start_pairing")
        body = {"pin": window["pin"], "sessionId": window["id"], "name": "Phone", "platform": "android",
                "requestId": "request-deck-0001"}
        status, data = http(PORT, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        return json.loads(data)["token"]

    def choose(self, plan):
        with open(self.plan, "w") as f:
            json.dump(plan, f)
        return self.harness.call("choose_application", limit=60)

    def test_custom_icons_decode_only_canonical_base64_with_the_exact_prefix(self):
        harness = self.start()
        side = next(n for n in range(1, 16) if len(png(n, n)) % 3)  # a picture whose Base64 is padded
        text = base64.b64encode(png(side, side)).decode()
        self.assertTrue(text.endswith("="))
        plain = harness.value("store_custom_deck_icon", {"base64Png": text})
        self.assertRegex(plain, r"^app-icon-[0-9a-f]{24}\.png$")  # named by its content
        self.assertEqual(harness.value("store_custom_deck_icon",
                                       {"base64Png": " \n data:image/png;base64," + text + "\r\n", "preferredId": None}),
                         plain)
        cases = [
            (text.rstrip("="), "failed to decode icon base64: invalid padding"),
            (text[:40] + "\n" + text[40:], "failed to decode icon base64: invalid symbol byte 0x0a at offset 40"),
            ("DATA:image/png;base64," + text, "failed to decode icon base64: invalid symbol ':' at offset 4"),
            ("data:image/jpeg;base64," + text, "failed to decode icon base64: invalid symbol ':' at offset 4"),
            (base64.b64encode(b"not a picture").decode(), None),
            ("data:image/png;base64,", None),
        ]
        for sent, prefix in cases:
            kind, answer = harness.call("store_custom_deck_icon", {"base64Png": sent})
            self.assertEqual(kind, "error", sent)
            if prefix:
                self.assertTrue(answer.startswith(prefix), answer)
            else:
                self.assertFalse(answer.startswith("failed to decode icon base64"), answer)

    def test_the_chooser_answers_cancel_a_selection_with_its_icon_and_its_failures(self):
        harness = self.start()
        token = self.pair()
        self.assertEqual(self.choose({"stdout": "\n  \n"}), ("value", None))  # run with the chooser's arguments

        icon = os.path.join(self.dir, "icon.png")
        with open(icon, "wb") as f:
            f.write(png(32, 32))
        selection = '{"path":"C:\\\\Tools\\\\Editor.lnk","displayName":"Editor","iconPath":"{icon}","extra":1}'
        kind, chosen = self.choose({"stdout": selection + "\r\n", "icon": icon})
        self.assertEqual(kind, "value", chosen)
        self.assertEqual(list(chosen), ["path", "displayName", "iconAssetId"])
        self.assertEqual(chosen["path"], "C:\\Tools\\Editor.lnk")
        self.assertEqual(chosen["displayName"], "Editor")
        self.assertRegex(chosen["iconAssetId"], r"^app-icon-[0-9a-f]{24}\.png$")
        self.assertEqual(glob.glob(os.path.join(self.temp, "korvanet-icon-*")), [])  # read, then deleted
        status, data = http(PORT, "GET", "/assets/" + chosen["iconAssetId"], headers={"Authorization": "Bearer " + token})
        self.assertEqual((status, data[:8]), (200, b"\x89PNG\r\n\x1a\n"))

        without = self.choose({"stdout": '{"path":"C:\\\\a.exe","displayName":"a","iconPath":null}'})
        self.assertEqual(without, ("value", {"path": "C:\\a.exe", "displayName": "a", "iconAssetId": None}))
        broken = self.choose({"stdout": "{\"path\":\"x\",\"displayName\":\"x\",\"iconPath\":\"{icon}\"}",
                              "icon": os.path.join(HERE, "fake_chooser.py")})  # not a picture: no icon
        self.assertEqual(broken, ("value", {"path": "x", "displayName": "x", "iconAssetId": None}))
        self.assertEqual(self.choose({"exit": 1, "stderr": "  dialog broke \n"}),
                         ("error", "application chooser failed: dialog broke"))
        kind, text = self.choose({"stdout": '{"path":"x"}'})
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("application chooser returned invalid data: missing field `displayName`"),
                        text)
        kind, text = self.choose({"stdout": '{"path":"x","path":"y","displayName":"x"}'})
        self.assertTrue(text.startswith("application chooser returned invalid data: duplicate field `path`"), text)

    def check(self, answer):
        self.fake.answers = lambda path, query: answer
        return self.harness.call("check_for_update", limit=30)

    def test_the_update_check_reads_the_manifest_and_its_failures(self):
        harness = self.start()
        kind, status = self.check(Answer(body=manifest(latestVersion="0.2.0")))
        self.assertEqual(kind, "value", status)
        self.assertEqual(status, {"currentVersion": "0.1.17", "latestVersion": "0.2.0",
                                  "minimumSupportedVersion": "0.1.0", "channel": "windowsStandalone",
                                  "updateAvailable": True, "updateRequired": False,
                                  "publishedAt": "2026-12-01T10:00:00Z"})
        self.assertEqual(list(status), ["currentVersion", "latestVersion", "minimumSupportedVersion", "channel",
                                        "updateAvailable", "updateRequired", "publishedAt"])
        headers = dict(self.fake.headers[-1])
        self.assertEqual(self.fake.requests[-1][0], "/desktop-release.json")
        self.assertEqual((headers["accept"], headers["user-agent"]), ("application/json", "Korvanet/0.1.17"))
        same = self.check(Answer(body=manifest()))[1]
        self.assertEqual((same["updateAvailable"], same["updateRequired"]), (False, False))

        exact = manifest(publishedAt="x")
        exact = exact[:-1] + b" " * (16384 - len(exact)) + b"}"
        self.assertEqual(len(exact), 16384)
        self.assertEqual(self.check(Answer(body=exact))[0], "value")
        cases = [
            (Answer(body=manifest(extra=1)), "invalid update information: unknown field `extra`"),
            (Answer(body=manifest()[:-1] + b', "schemaVersion": 1}'),
             "invalid update information: duplicate field `schemaVersion`"),
            (Answer(body=manifest(schemaVersion=2)), "unsupported update information version"),
            (Answer(body=manifest(schemaVersion=256)), "invalid update information: invalid value: integer `256`"),
            (Answer(body=manifest(publishedAt="x" * 65)), "invalid update publication date"),
            (Answer(body=manifest(publishedAt="")), "invalid update publication date"),
            (Answer(body=manifest(latestVersion="v0.2.0")), "invalid latest version"),
            (Answer(body=manifest(latestVersion="0.1.18", minimumSupportedVersion="0.2.0")),
             "minimum supported version exceeds latest version"),
            (Answer(body=exact + b" "), "update information is unexpectedly large"),
            (Answer(body=exact + b" ", announce_length=False), "update information is unexpectedly large"),
            (Answer(status=500, body=b"down"), "update service returned an error: HTTP status 500 Internal Server Error"),
            (Answer(status=404), "update service returned an error: HTTP status 404 Not Found"),
            (Answer(body=manifest(), body_delay=8), "could not read update information: operation timed out"),
        ]
        for answer, prefix in cases:
            kind, text = self.check(answer)
            self.assertEqual(kind, "error", (prefix, text))
            self.assertTrue(text.startswith(prefix), (prefix, text))

        started = time.monotonic()
        kind, text = self.check(Answer(body=manifest(), delay=30))
        self.assertEqual((kind, text), ("error", "could not retrieve update information: operation timed out"))
        self.assertLess(time.monotonic() - started, 20)

    def test_chunk_framing_counts_toward_the_manifest_bound(self):
        self.start()

        def endless(first, filler):
            yield first
            while True:
                yield filler

        def chunks(body, extension=b""):
            return [b"%x%s\r\n%s\r\n" % (1, extension, body[i:i + 1]) for i in range(len(body))] + [b"0\r\n\r\n"]

        body = manifest()
        kind, status = self.check(Answer(chunked=[b"%x\r\n" % len(body), body, b"\r\n0\r\n\r\n"]))
        self.assertEqual((kind, status["latestVersion"]), ("value", "0.1.17"))
        self.assertEqual(self.check(Answer(chunked=chunks(body)))[0], "value")
        cases = [
            ("an endless chunk extension", Answer(chunked=endless(b"1;x=", b"y" * 65536))),
            ("an endless chunk size line", Answer(chunked=endless(b"0", b"0" * 65536))),
            ("small chunks with long extensions", Answer(chunked=chunks(body, b";x=" + b"y" * 100))),
        ]
        for name, answer in cases:
            self.assertEqual(self.check(answer), ("error", "update information is unexpectedly large"), name)

    def test_the_update_check_trusts_only_the_system_store(self):
        self.start(f"https://127.0.0.1:{self.stranger.port}/desktop-release.json")
        self.stranger.answers = lambda path, query: Answer(body=manifest())
        kind, text = self.harness.call("check_for_update", limit=30)
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("could not retrieve update information: TLS failure: certificate verify failed: "),
                        text)
        self.assertEqual(self.stranger.requests, [])


if __name__ == "__main__":
    main()
