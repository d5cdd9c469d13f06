"""The desktop page's commands through the bridge harness (KORVANET_BRIDGE_HARNESS), against a running
companion server in this private network namespace: pairing, revocation, the endpoint record, the
security code and the start of the connection services."""

import asyncio
import hashlib
import json
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

import private_lan
from e2e_support import http, main, process_env, wait_for, ws_json

PORT = 4177  # the desktop's own port


class Harness:
    """The harness process: calls go in as JSON lines, answers come out as JSON lines."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvanet-bridge-")
        self.config_dir = os.path.join(self.dir, "config")
        env = process_env(self.dir, self.config_dir, os.path.join(self.dir, "journal.jsonl"),
                          {"COMPUTERNAME": "Bridge Desk"})
        self.process = subprocess.Popen([os.environ["KORVANET_BRIDGE_HARNESS"]], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def send(self, name, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "name": name, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def answer(self, limit=30):
        return self.lines.get(timeout=limit)

    def call(self, name, args=None, limit=30):
        """The answer of one call: ("value", v) or ("error", text)."""
        sent = self.send(name, args)
        reply = self.answer(limit)
        assert reply.get("id") == sent, (name, reply)
        return ("value", reply["value"]) if "value" in reply else ("error", reply["error"])

    def value(self, name, args=None, limit=30):
        kind, result = self.call(name, args, limit)
        assert kind == "value", (name, result)
        return result

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


class CommandBridgeTest(unittest.TestCase):
    def setUp(self):
        self.harness = Harness()

    def tearDown(self):
        self.assertEqual(self.harness.close(), 0, "\n".join(self.harness.stderr_lines))

    def start_services(self):
        status = self.harness.value("start_companion_services", limit=60)
        self.assertTrue(status["servicesStarted"])
        return status

    def test_a_taken_port_is_answered_and_a_retry_starts_the_server(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen()
        try:
            kind, text = self.harness.call("start_companion_services", limit=60)
            self.assertEqual(kind, "error")
            self.assertTrue(text.startswith("Korvanet could not start its connection services: "), text)
            self.assertFalse(self.harness.value("startup_preflight_status")["servicesStarted"])
        finally:
            blocker.close()
        status = self.start_services()
        self.assertEqual(status["checks"][-1]["id"], "connections")
        self.assertEqual(status["checks"][-1]["state"], "ready")
        self.assertEqual(http(PORT, "GET", "/")[0], 200)
        self.assertTrue(self.start_services()["servicesStarted"])  # running: nothing new starts

    def test_pairing_revocation_and_the_security_code(self):
        self.start_services()
        harness = self.harness
        self.assertIsNone(harness.value("pairing_status"))
        window = harness.value("start_pairing")
        self.assertEqual(harness.value("pairing_status"), window)
        body = {"pin": window["pin"], "sessionId": window["id"], "name": "Phone", "platform": "android",
                "requestId": "request-bridge-0001"}
        status, data = http(PORT, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        paired = json.loads(data)

        async def revoke_while_connected():
            async with ws_json(PORT, paired["token"]) as phone:
                await phone.next_of_type("state.snapshot")
                # The bridge is driven from this thread; the answer does not wait for the phone.
                answer = await asyncio.get_running_loop().run_in_executor(
                    None, harness.value, "revoke_device", {"deviceId": paired["device"]["id"]})
                self.assertIs(answer, True)
                await phone.next_of_type("device.revoked")

        asyncio.run(asyncio.wait_for(revoke_while_connected(), 60))
        self.assertIs(harness.value("revoke_device", {"deviceId": paired["device"]["id"]}), False)
        self.assertEqual(http(PORT, "GET", "/device/status?token=" + paired["token"])[0], 401)

        with open(os.path.join(harness.config_dir, "transport-identity.der"), "rb") as f:
            fingerprint = hashlib.sha256(f.read()).hexdigest()
        code = harness.value("pairing_security_code")
        self.assertRegex(code, r"^[0-9A-F]{12}$")
        self.assertEqual(code, fingerprint[:12].upper())

    def test_server_endpoint_reads_the_adapters_at_each_call(self):
        first = self.harness.value("server_endpoint")
        self.assertEqual(list(first), ["baseUrl", "wsUrl", "desktopName", "authToken", "lanAddresses"])
        self.assertNotIn("192.168.77.5", first["lanAddresses"])
        private_lan.assert_isolated()  # the adapter is added inside this test's own namespace only
        subprocess.run(["ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"], check=True)
        try:
            subprocess.run(["ip", "addr", "add", "192.168.77.5/24", "dev", "d0"], check=True)
            subprocess.run(["ip", "link", "set", "d1", "up"], check=True)
            subprocess.run(["ip", "link", "set", "d0", "up"], check=True)
            second = self.harness.value("server_endpoint")
            self.assertIn("192.168.77.5", second["lanAddresses"])
            self.assertEqual({k: v for k, v in second.items() if k != "lanAddresses"},
                             {k: v for k, v in first.items() if k != "lanAddresses"})
        finally:
            subprocess.run(["ip", "link", "del", "d0"], check=True)
        self.assertNotIn("192.168.77.5", self.harness.value("server_endpoint")["lanAddresses"])

    def test_calls_are_answered_once_each_when_their_bodies_end(self):
        harness = self.harness
        browse = harness.send("discover_nearby_computers")
        checks = harness.send("startup_preflight_status")
        unknown = harness.send("Start_pairing")
        restart = harness.send("restart_app")
        missing = harness.send("revoke_device", {"device": "x"})
        seen = [harness.answer() for _ in range(5)]
        by_id = {reply.get("id"): reply for reply in seen}
        self.assertEqual(by_id[unknown], {"id": unknown, "handled": False, "error": "command Start_pairing not found"})
        self.assertIn({"restart": True}, seen)
        self.assertNotIn(restart, by_id)
        self.assertIn("`deviceId`", by_id[missing]["error"])
        self.assertEqual(len(by_id[checks]["value"]["checks"]), 7)
        self.assertIn(browse, by_id)
        self.assertEqual(len(seen), 5)
        self.assertEqual(harness.value("request_screen_capture_access"), True)
        wait_for(lambda: "macOS Screen Recording request returned granted=true" in "\n".join(harness.stderr_lines),
                 "the screen recording diagnostics")
        self.assertIn("requesting macOS Screen Recording access on the main thread", harness.stderr_lines)


if __name__ == "__main__":
    main()
