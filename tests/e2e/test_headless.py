"""Headless mode seen from outside: the banner, the port rule, Ctrl+C and the other ending signals, and the
stored identity."""

import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import tempfile
import unittest

from e2e_support import KorvanetProcess, http, main

# Runs the command after it in a mount namespace of its own where the folder "$0" is read-only.
READ_ONLY_FOLDER = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"']

SEPARATOR = "=" * 55 + "\n"


def banner_for(port, pin, expires):
    return [
        SEPARATOR,
        "  Korvanet Companion (Headless Mode)\n",
        SEPARATOR,
        f"  Listening on http://0.0.0.0:{port}\n",
        f"  WebSocket:    ws://0.0.0.0:{port}/ws\n",
        f"  Pairing PIN:  {pin}\n",
        f"  Expires At:   {expires}\n",
        SEPARATOR,
        "  Press Ctrl+C to terminate\n",
    ]


def folder_bytes(folder):
    """Every file of `folder` by name, with its bytes."""
    content = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            content[name] = f.read()
    return content


class HeadlessTest(unittest.TestCase):
    def run_headless(self, flag="--headless", port=None, config_dir=None):
        k = KorvanetProcess([flag], env={"KORVANET_PORT": port}, config_dir=config_dir)
        self.addCleanup(k.close)
        return k

    def test_banner_byte_for_byte_and_ctrl_c(self):
        started = datetime.datetime.now(datetime.timezone.utc)
        k = self.run_headless(port="5000")
        lines = k.stdout_lines(9)
        printed = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(len(lines), 9, lines)
        pin = re.fullmatch(r"  Pairing PIN:  (\d{6})\n", lines[5]).group(1)
        self.assertTrue(100000 <= int(pin) <= 999999)
        expires = re.fullmatch(r"  Expires At:   (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\n", lines[6]).group(1)
        self.assertEqual(lines, banner_for(5000, pin, expires))
        for line in lines[4:7]:
            self.assertNotEqual(line[16], " ", line)  # values start at the 17th character
            self.assertEqual(line[15], " ", line)
        expiry = datetime.datetime.strptime(expires, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
        # The window opens between the launch and the banner, however long the start takes.
        self.assertTrue(started + datetime.timedelta(seconds=299) <= expiry, (started, expiry))
        self.assertTrue(expiry <= printed + datetime.timedelta(seconds=301), (printed, expiry))

        code = k.stop()
        self.assertEqual(code, 0, k.stderr())
        self.assertEqual(k.stdout(), "".join(lines) + "\nShutting down Korvanet companion.\n")

    def test_termination_signals_end_it_as_ctrl_c_does(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                k = self.run_headless()
                lines = k.stdout_lines(9)
                k.proc.send_signal(sig)
                code = k.proc.wait(timeout=30)
                self.assertEqual(code, 0, k.stderr())
                self.assertEqual(k.stdout(), "".join(lines) + "\nShutting down Korvanet companion.\n")

    def test_port_from_the_environment(self):
        cases = [(None, 4177), ("", 4177), (" 5000", 4177), ("5000 ", 4177), ("-5000", 4177), ("+", 4177),
                 ("65536", 4177), ("abc", 4177), ("+5000", 5000), ("005000", 5000), ("0", 0)]
        for flag, (value, port) in zip(["-s", "--server", "--headless"] * 4, cases):
            with self.subTest(value=value, flag=flag):
                k = self.run_headless(flag=flag, port=value)
                lines = k.stdout_lines(9)
                self.assertEqual(lines[3], f"  Listening on http://0.0.0.0:{port}\n")
                self.assertEqual(lines[4], f"  WebSocket:    ws://0.0.0.0:{port}/ws\n")
                code = k.stop()
                self.assertEqual(code, 0, k.stderr())

    def test_identity_created_once_and_kept(self):
        k = self.run_headless()
        k.stdout_lines(9)
        k.stop()
        config = k.config_dir
        names = sorted(os.listdir(config))
        for name in ["desktop-id", "transport-identity-key.der", "transport-identity.der", "transport-identity.lock"]:
            self.assertIn(name, names)
        key_mode = stat.S_IMODE(os.stat(os.path.join(config, "transport-identity-key.der")).st_mode)
        self.assertEqual(key_mode, 0o600)
        before = {n: open(os.path.join(config, n), "rb").read() for n in names}

        again = self.run_headless(config_dir=config)
        again.stdout_lines(9)
        again.stop()
        after = {n: open(os.path.join(config, n), "rb").read() for n in names}
        self.assertEqual(before, after)

    def test_a_read_only_configuration_folder_with_an_identity_serves(self):
        # With its lock file as the first start leaves it, and without one (an identity copied there).
        for keep_lock in (True, False):
            with self.subTest(keep_lock=keep_lock):
                first = self.run_headless(port="5000")
                first.stdout_lines(9)
                self.assertEqual(first.stop(), 0, first.stderr())
                config = tempfile.mkdtemp(prefix="korvanet-e2e-read-only-")
                self.addCleanup(shutil.rmtree, config, True)
                shutil.copytree(first.config_dir, config, dirs_exist_ok=True)
                if not keep_lock:
                    os.remove(os.path.join(config, "transport-identity.lock"))
                before = folder_bytes(config)
                with open(os.path.join(config, "transport-identity.der"), "rb") as f:
                    fingerprint = hashlib.sha256(f.read()).hexdigest()

                k = KorvanetProcess(["--headless"], port=5000, config_dir=config, launcher=READ_ONLY_FOLDER + [config])
                self.addCleanup(k.close)
                lines = k.stdout_lines(9)
                self.assertEqual(lines[3], "  Listening on http://0.0.0.0:5000\n")
                status, body = http(5000, "GET", "/")
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["certificateSha256"], fingerprint)
                self.assertEqual(k.stop(), 0, k.stderr())
                self.assertEqual(k.stdout(), "".join(lines) + "\nShutting down Korvanet companion.\n")
                self.assertEqual(folder_bytes(config), before)

    def test_half_identity_stops_with_the_identity_message(self):
        config = tempfile.mkdtemp(prefix="korvanet-e2e-half-")
        self.addCleanup(shutil.rmtree, config, True)
        with open(os.path.join(config, "transport-identity.der"), "wb") as f:
            f.write(b"certificate only")
        k = self.run_headless(config_dir=config)
        code = k.wait()
        self.assertEqual(code, 101)
        err, out = k.stderr(), k.stdout()
        # The whole line is the user's: it names no source file.
        self.assertIn("failed to initialize the Korvanet transport identity: transport identity is incomplete or "
                      "corrupt; refusing to rotate it silently\n", err)
        self.assertEqual(out, "")
        self.assertEqual(os.listdir(config).count("transport-identity-key.der"), 0)


if __name__ == "__main__":
    main()
