"""The iOS cable path through the bridge harness (KORVANET_BRIDGE_HARNESS) in this private network
namespace: the Apple USB service on 127.0.0.1:27015 is a scripted one (plistlib) that lists devices,
checks each Connect request and hands accepted streams to a scripted phone, or Debian's usbmuxd in a
private mount namespace behind socat. The cable status is read with "usb_connection_status"."""

import json
import os
import plistlib
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from e2e_support import BridgeHarness, main, tcp_open, wait_for

SERVICE = ("127.0.0.1", 27015)


def frame(message):
    data = json.dumps(message).encode()
    return struct.pack(">I", len(data)) + data


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    prefix = read_exact(conn, 4)
    if prefix is None:
        return None
    payload = read_exact(conn, struct.unpack(">I", prefix)[0])
    return None if payload is None else json.loads(payload)


def at_end(conn):
    """Whether the peer has closed `conn` (without taking any data)."""
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class FakeUsbmux:
    """Answers ListDevices with `devices` and each Connect with the next of `connect_numbers`
    (0 hands the connection to `phones`)."""

    def __init__(self, devices, connect_numbers):
        self.devices = devices
        self.connect_numbers = list(connect_numbers)
        self.connects = []  # (header bytes, raw body, parsed body)
        self.lists = 0
        self.phones = []
        self.silent_lists = False  # list requests read and never answered
        self.silent_connects = False
        self.list_body = None  # raw bytes answering ListDevices in place of the list
        self.connect_body = None  # raw bytes answering Connect
        self.silent = []  # the connections of silent Connects
        self.most_open_connects = 0  # the most of them the desktop held at once
        self.held = []
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(SERVICE)
        self.server.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread, so the port is free again
        except OSError:
            pass
        self.server.close()
        for conn in self.phones + self.held:
            conn.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _reply(self, conn, value, raw=None):
        body = plistlib.dumps(value) if raw is None else raw
        conn.sendall(struct.pack("<IIII", 16 + len(body), 1, 8, 0) + body)

    def _serve(self, conn):
        header = read_exact(conn, 16)
        if header is None:
            conn.close()
            return
        length = struct.unpack("<I", header[:4])[0]
        raw = read_exact(conn, length - 16)
        request = plistlib.loads(raw)
        if request["MessageType"] == "ListDevices":
            with self.lock:
                self.lists += 1
                devices = list(self.devices)
                if self.silent_lists:
                    self.held.append(conn)
                    return
            self._reply(conn, {"DeviceList": devices}, self.list_body)
            conn.close()
            return
        with self.lock:
            self.connects.append((header, raw, request))
            if self.silent_connects:
                self.held.append(conn)
                self.silent.append(conn)
                # The desktop closes a connection before it opens the next, and on loopback its end
                # has arrived before the next request: the ones still open are the ones it holds.
                open_now = sum(1 for held in self.silent if not at_end(held))
                self.most_open_connects = max(self.most_open_connects, open_now)
                return
            number = self.connect_numbers.pop(0) if self.connect_numbers else 0
        self._reply(conn, {"MessageType": "Result", "Number": number}, self.connect_body)
        if number == 0:
            with self.lock:
                self.phones.append(conn)
        else:
            conn.close()


def usb_device(serial, device_id, kind="USB"):
    properties = {"ConnectionType": kind, "SerialNumber": serial, "DeviceID": device_id}
    if kind == "Network":
        properties["NetworkAddress"] = b"\x10\x02\x00\x00\x0a\x00\x00\x09"
    return {"DeviceID": device_id, "MessageType": "Attached", "Properties": properties}


class UsbCableTest(unittest.TestCase):
    def setUp(self):
        self.harness = BridgeHarness()

    def tearDown(self):
        self.assertEqual(self.harness.close(), 0, "\n".join(self.harness.stderr_lines))

    def start_services(self):
        self.assertTrue(self.harness.value("start_companion_services", limit=60)["servicesStarted"])

    def status(self):
        return self.harness.value("usb_connection_status")

    def wait_status(self, predicate, what, limit=20):
        seen = []

        def check():
            seen.append(self.status())
            return predicate(seen[-1])

        try:
            wait_for(check, what, limit)
        except AssertionError:
            raise AssertionError("gave up waiting for " + what + "; last status " + json.dumps(seen[-1:]))
        return seen[-1]

    def test_status_before_any_pass_and_without_the_service(self):
        self.assertEqual(list(self.status().items()),
                         [("iosBackendAvailable", False), ("iosDevices", 0), ("iosActiveConnections", 0),
                          ("iosLastError", None), ("androidActiveConnections", 0), ("androidLastError", None)])
        self.start_services()
        status = self.wait_status(lambda s: s["iosLastError"] is not None, "the service failure")
        self.assertFalse(status["iosBackendAvailable"])
        self.assertEqual(status["iosDevices"], 0)
        self.assertEqual(status["iosLastError"], "device socket io failed")

    def test_refusal_then_a_cable_session_through_the_relay_until_unplugged(self):
        mux = FakeUsbmux([usb_device("U1", 7), usb_device("N1", 8, "Network"), usb_device("U1", 7)], [3, 0])
        self.addCleanup(mux.close)
        self.harness.value("start_pairing")
        self.start_services()

        # The first Connect is refused: logged, recorded, and tried again on the next pass.
        self.wait_status(lambda s: s["iosLastError"] == "device refused connection", "the refusal")
        wait_for(lambda: any(line == "[korvanet-usb] iOS U1: device refused connection"
                             for line in self.harness.stderr_lines), "the refusal's line")

        # The second is accepted: the phone pairs over the cable and gets its snapshot. What was
        # broadcast before it was accepted, the devices patch of its own registration included,
        # does not reach it; a repeated hello's snapshot shows it connected.
        wait_for(lambda: mux.phones, "an accepted stream")
        phone = mux.phones[0]
        phone.settimeout(20)
        phone.sendall(frame({"type": "client.hello", "deviceName": "Cable iPhone", "cableHeartbeat": False}))
        paired = read_message(phone)
        self.assertEqual(paired["type"], "usb.pair")
        self.assertEqual(paired["device"]["platform"], "ios")
        self.assertEqual(read_message(phone)["type"], "state.snapshot")
        phone.sendall(frame({"type": "client.hello", "token": paired["token"], "cableHeartbeat": False}))
        while True:
            message = read_message(phone)
            self.assertIsNotNone(message)
            self.assertFalse(message["type"] == "state.patch" and "devices" in message["state"], message)
            if message["type"] == "state.snapshot":
                break
        devices = message["state"]["devices"]
        self.assertTrue(any(d["name"] == "Cable iPhone" and d["isConnected"] for d in devices), devices)
        status = self.wait_status(lambda s: s["iosActiveConnections"] == 1, "the authenticated session")
        self.assertIsNone(status["iosLastError"])
        self.assertTrue(status["iosBackendAvailable"])
        # The setup checklist counts the iPhone on its cable.
        checks = {c["id"]: c for c in self.harness.value("startup_preflight_status", limit=60)["checks"]}
        self.assertEqual(checks["usb"]["state"], "ready", checks["usb"])
        self.assertTrue(checks["usb"]["detail"].startswith("Your iPhone or iPad is connected over USB."), checks["usb"])

        # Every Connect named the listed device and the app's port with its bytes swapped.
        for header, raw, request in mux.connects:
            self.assertEqual(struct.unpack("<IIII", header), (16 + len(raw), 1, 8, 0))
            self.assertEqual(list(request.items()), [("MessageType", "Connect"), ("DeviceID", 7),
                                                     ("PortNumber", 21264)])
            self.assertIn(b"<key>PortNumber</key>", raw)
            self.assertIn(b"<integer>21264</integer>", raw)
        # The network device is never connected, and a listed device with a running task gets no second one.
        lists = mux.lists
        wait_for(lambda: mux.lists >= lists + 2, "two more passes")
        self.assertEqual(len(mux.connects), 2)

        # Unplugged: the stream ends, the session closes, the next list without it clears the error.
        mux.devices = []
        phone.shutdown(socket.SHUT_WR)  # the cable's end, as the service passes it on
        wait_for(lambda: "[korvanet-usb] iOS U1: USB stream ended" in self.harness.stderr_lines, "the stream's end")
        wait_for(lambda: "[korvanet-usb] ios authenticated cable session closed" in self.harness.stderr_lines,
                 "the session's end")
        status = self.wait_status(lambda s: s["iosDevices"] == 0 and s["iosActiveConnections"] == 0
                                  and s["iosLastError"] is None, "the device gone")
        self.assertTrue(status["iosBackendAvailable"])

    def test_a_silent_service_and_a_silent_connect_time_out(self):
        mux = FakeUsbmux([usb_device("U1", 7)], [])
        mux.silent_lists = True
        self.addCleanup(mux.close)
        self.start_services()
        status = self.wait_status(lambda s: s["iosLastError"] is not None, "the device check's time-out")
        self.assertEqual(status["iosLastError"],
                         "Apple USB device check timed out; reconnect the device or restart the Apple USB service.")
        self.assertFalse(status["iosBackendAvailable"])  # no pass has had an answer yet
        self.assertEqual(status["iosDevices"], 0)

        mux.silent_lists = False
        mux.silent_connects = True
        text = "Apple USB connection timed out; unlock the device and open Korvanet."
        status = self.wait_status(lambda s: s["iosLastError"] == text, "the connection's time-out", limit=30)
        self.assertTrue(status["iosBackendAvailable"])
        self.assertEqual(status["iosDevices"], 1)
        # The log is read on another thread, so the line may trail the status a little.
        wait_for(lambda: "[korvanet-usb] iOS U1: " + text in self.harness.stderr_lines, "the time-out's log line")

    def test_deep_and_oversized_replies_are_refused_and_the_watcher_goes_on(self):
        mux = FakeUsbmux([usb_device("U1", 7)], [])
        self.addCleanup(mux.close)
        # 200,000 nested arrays (3 MB, under the reply cap): the parser would recurse through all of them.
        levels = 200000
        mux.list_body = (b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>DeviceList</key>'
                         + b"<array>" * levels + b"</array>" * levels + b"</dict></plist>")
        self.start_services()
        status = self.wait_status(lambda s: s["iosLastError"] is not None, "the refused list")
        self.assertEqual(status["iosLastError"], "usbmuxd reply is nested too deeply")

        # A Connect reply far longer than a Result is refused by its length, whatever it says.
        padding = "x" * 8192
        mux.connect_body = plistlib.dumps({"MessageType": "Result", "Number": 0, "Padding": padding})
        mux.list_body = None
        status = self.wait_status(lambda s: s["iosLastError"] == "usbmuxd reply has an invalid length",
                                  "the refused Connect reply")
        self.assertEqual(status["iosDevices"], 1)
        self.assertTrue(status["iosBackendAvailable"])
        wait_for(lambda: "[korvanet-usb] iOS U1: usbmuxd reply has an invalid length" in self.harness.stderr_lines,
                 "the refusal's line")
        self.assertNotIn("[korvanet-usb] iOS cable transport opened: U1", self.harness.stderr_lines)

    def test_a_crowd_of_silent_devices_is_connected_a_few_at_a_time(self):
        mux = FakeUsbmux([], [])
        self.addCleanup(mux.close)
        self.start_services()
        self.wait_status(lambda s: s["iosBackendAvailable"], "the service answering")
        fd_dir = "/proc/%d/fd" % self.harness.process.pid
        baseline = len(os.listdir(fd_dir))

        mux.silent_connects = True
        mux.devices = [usb_device("U%d" % n, n) for n in range(1, 10001)]
        self.assertLess(len(plistlib.dumps({"DeviceList": mux.devices})), 4 * 1024 * 1024)
        most_fds = [baseline]

        def sampled_connects(count):
            most_fds[0] = max(most_fds[0], len(os.listdir(fd_dir)))
            return len(mux.connects) >= count

        # Two rounds of Connects, each ended by its time limit, hand the turns on.
        wait_for(lambda: sampled_connects(9), "two rounds of Connects", limit=60)
        self.assertEqual(mux.most_open_connects, 4)
        self.assertLess(most_fds[0] - baseline, 16)
        # The turns go round in the list's order.
        self.assertEqual(sorted(request["DeviceID"] for _, _, request in mux.connects[:8]), list(range(1, 9)))
        self.assertEqual(self.status()["iosDevices"], 64)

    @unittest.skipUnless(shutil.which("usbmuxd") and shutil.which("socat"), "usbmuxd and socat are not installed")
    def test_debian_usbmuxd_behind_socat(self):
        # usbmuxd in a mount namespace of its own, so its socket and pid file stay out of /run.
        mux = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs tmpfs /run && exec usbmuxd -f"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(mux.pid, signal.SIGTERM), mux.wait()))

        def socket_ready():
            return subprocess.run(["nsenter", "-t", str(mux.pid), "-m", "test", "-S", "/run/usbmuxd"]).returncode == 0
        wait_for(socket_ready, "usbmuxd's socket")
        relay = subprocess.Popen(["nsenter", "-t", str(mux.pid), "-m", "socat",
                                  "TCP-LISTEN:27015,bind=127.0.0.1,reuseaddr,fork", "UNIX-CONNECT:/run/usbmuxd"],
                                 start_new_session=True)
        self.addCleanup(lambda: relay.poll() is None and (os.killpg(relay.pid, signal.SIGTERM), relay.wait()))
        wait_for(lambda: tcp_open(SERVICE[1]), "the relay", limit=10)

        self.start_services()
        status = self.wait_status(lambda s: s["iosBackendAvailable"], "the service answering")
        self.assertEqual(status["iosDevices"], 0)
        self.assertIsNone(status["iosLastError"])

        os.killpg(relay.pid, signal.SIGTERM)
        relay.wait()
        status = self.wait_status(lambda s: not s["iosBackendAvailable"], "the relay gone")
        self.assertEqual(status["iosLastError"], "device socket io failed")
        self.assertEqual(status["iosDevices"], 0)


if __name__ == "__main__":
    main()
