"""Second-screen sessions of cable devices through the bridge harness (KORVANET_BRIDGE_HARNESS) in
this private network namespace: scripted iPhones on the scripted Apple USB service, the emulated
desktop with its virtual display driver and controller task, and a virtual X server of its own
whose screen the streamer captures. The desktop side is read with "second_screen_status" and the
emulation journal."""

import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from e2e_support import BridgeHarness, main, read_journal, wait_for, ws_json
from test_usb_cables import FakeUsbmux, frame, read_exact, usb_device

PORT = 4177
MEDIA_MAGIC = b"KVMP"


def virtual_adapter(name):
    return {"deviceName": name, "description": "Korvanet Virtual Display",
            "modes": [{"width": 1920, "height": 1080, "frequency": 60}]}


def desk(controller, monitors=None):
    return {"monitors": monitors or [{"deviceName": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1920,
                                      "height": 1080, "primary": True}],
            "displayAdapters": [virtual_adapter("\\\\.\\DISPLAY5"), virtual_adapter("\\\\.\\DISPLAY6")],
            "displayController": controller}


class VirtualScreen:
    """Xvfb on a free display number, wide enough for the primary and two virtual monitors."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "5760x1200x24",
                                         "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


class Phone:
    """A scripted iPhone on one accepted stream: JSON messages into a queue, media packets counted by kind."""

    def __init__(self, conn, name):
        self.conn = conn
        self.name = name
        self.messages = queue.Queue()
        self.media = {}
        self.lock = threading.Lock()
        conn.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                prefix = read_exact(self.conn, 4)
                payload = None if prefix is None else read_exact(self.conn, struct.unpack(">I", prefix)[0])
            except OSError:
                return
            if payload is None:
                return
            if payload[:4] == MEDIA_MAGIC:
                with self.lock:
                    self.media[payload[4]] = self.media.get(payload[4], 0) + 1
                continue
            self.messages.put(json.loads(payload))

    def send(self, message):
        self.conn.sendall(frame(message))

    def next(self, predicate, limit=30):
        deadline = time.monotonic() + limit
        while True:
            message = self.messages.get(timeout=max(0.1, deadline - time.monotonic()))
            if predicate(message):
                return message

    def display_status(self, limit=30, **members):
        def matches(m):
            return m["type"] == "display.status" and "desktopOnly" not in m and all(
                m.get(k) == v for k, v in members.items())
        return self.next(matches, limit)

    def pending_display_statuses(self):
        seen = []
        while not self.messages.empty():
            m = self.messages.get_nowait()
            if m["type"] == "display.status" and "desktopOnly" not in m:
                seen.append(m)
        return seen

    def video_packets(self):
        with self.lock:
            return self.media.get(3, 0)


class SecondScreenSessionsTest(unittest.TestCase):
    def start(self, description, devices=1, extra_env=None):
        self.screen = VirtualScreen()
        self.addCleanup(self.screen.close)
        self.dir = tempfile.mkdtemp(prefix="korvanet-second-screen-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The journal outlives the harness, whose own folder goes when it closes.
        self.journal_path = os.path.join(self.dir, "journal.jsonl")
        path = os.path.join(self.dir, "desktop.json")
        with open(path, "w") as f:
            json.dump(description, f)
        # The driver's controller program is installed unless the test says otherwise.
        controller = os.path.join(self.dir, "KorvanetIddController.exe")
        open(controller, "w").close()
        self.harness = BridgeHarness({"KORVANET_EMULATED_DESKTOP": path, "DISPLAY": self.screen.display,
                                      "KORVANET_DISPLAY_CONTROLLER": controller,
                                      "KORVANET_EMULATION_JOURNAL": self.journal_path, **(extra_env or {})})
        self.mux = FakeUsbmux([usb_device("U%d" % i, 7 + i) for i in range(devices)], [0] * devices)
        self.addCleanup(self.mux.close)
        self.harness.value("start_pairing")
        self.assertTrue(self.harness.value("start_companion_services", limit=60)["servicesStarted"])
        self.phones = []
        for i in range(devices):
            wait_for(lambda: len(self.mux.phones) > i, "stream %d" % i)
            phone = Phone(self.mux.phones[i], "Cable iPad %d" % i)
            self.harness.value("start_pairing")
            phone.send({"type": "client.hello", "deviceName": phone.name, "cableHeartbeat": False})
            phone.token = phone.next(lambda m: m["type"] == "usb.pair")["token"]
            phone.next(lambda m: m["type"] == "state.snapshot")
            self.phones.append(phone)

    def close_harness(self):
        if getattr(self, "harness", None) is None:
            return
        harness, self.harness = self.harness, None
        code = harness.close() if harness.process.poll() is None else harness.process.returncode
        self.assertEqual(code, 0, "\n".join(harness.stderr_lines))

    def tearDown(self):
        self.close_harness()

    def journal(self):
        return read_journal(self.journal_path)

    def tool_runs(self, program):
        return [" ".join(e["arguments"]) for e in self.journal()
                if e["effect"] == "display_tool" and e["program"] == program]

    def sessions(self):
        return self.harness.value("second_screen_status")

    def test_extended_sessions_start_stream_move_and_stop(self):
        self.start(desk({"task": True}), devices=3)
        a, b, c = self.phones

        a.send({"type": "display.control", "action": "start", "width": 1920, "height": 1080, "framerate": 30,
                "deviceModel": "iPad Pro"})
        started = a.display_status(active=True)
        self.assertNotIn("action", started)
        self.assertEqual(started["state"]["displayId"], 101)
        self.assertEqual(started["state"]["displayMode"], "extended")
        # A start without an origin is placed below the desktop when no other display is extended.
        self.assertEqual((started["state"]["originX"], started["state"]["originY"]), (0, 1080))
        self.assertIn("schtasks.exe", [e.get("program") for e in self.journal()])
        attached = [e for e in self.journal() if e["effect"] == "virtual_monitor" and e["attached"]]
        self.assertEqual(attached[0]["device"], "\\\\.\\DISPLAY5")

        listed = self.sessions()
        self.assertEqual(len(listed), 1)
        entry = listed[0]
        self.assertEqual(list(entry), ["deviceId", "deviceName", "platform", "sessionId", "state"])
        self.assertEqual((entry["deviceName"], entry["platform"]), ("Cable iPad 0", "ios"))
        self.assertNotEqual(entry["sessionId"], a.token)
        self.assertTrue(entry["state"]["isActive"])

        # The virtual monitor's picture reaches the device as kind-3 packets.
        wait_for(lambda: a.video_packets() >= 3, "video packets", limit=60)
        a.send({"type": "display.control", "action": "refresh"})
        self.assertTrue(a.display_status(action="refresh")["state"]["isActive"])
        packets = a.video_packets()
        wait_for(lambda: a.video_packets() > packets, "video after the refresh", limit=60)

        # "right" puts the display at (1920, 0) whatever its size.
        a.send({"type": "display.control", "action": "position", "arrangement": "above"})
        moved = a.display_status(action="position")
        self.assertEqual((moved["originX"], moved["originY"]), (0, -1080))
        a.send({"type": "display.control", "action": "position", "arrangement": "right"})
        moved = a.display_status(action="position")
        self.assertEqual((moved["originX"], moved["originY"]), (1920, 0))
        self.assertEqual((moved["state"]["originX"], moved["state"]["originY"]), (1920, 0))

        a.send({"type": "display.status"})
        status = a.display_status(usbOnly=True)
        self.assertTrue(status["active"])

        b.send({"type": "display.control", "action": "start", "deviceModel": "iPad mini"})
        self.assertEqual(b.display_status(active=True)["state"]["displayId"], 102)
        self.assertEqual(len(self.sessions()), 2)

        c.send({"type": "display.control", "action": "start"})
        refused = c.display_status(active=False)
        self.assertEqual(refused["error"], "display_limit_reached")
        self.assertEqual(refused["message"], "Korvanet supports up to 2 simultaneous USB displays")
        wait_for(lambda: "[sablecrest] Second Screen start failed for connected USB device: Korvanet supports up "
                         "to 2 simultaneous USB displays" in self.harness.stderr_lines, "the start failure line")

        # The desktop UI stops one by its session id; the device hears why.
        b_id = next(e["sessionId"] for e in self.sessions() if e["deviceName"] == "Cable iPad 1")
        after = self.harness.value("stop_second_screen", {"sessionId": b_id})
        self.assertEqual([e["deviceName"] for e in after], ["Cable iPad 0"])
        self.assertEqual(b.display_status(active=False)["reason"], "stopped_from_desktop")
        self.assertEqual(self.harness.call("stop_second_screen", {"sessionId": b_id}),
                         ("error", "Second Screen session is no longer active"))

        # The device's own stop removes it; the last stop ends the controller and its monitors.
        a.send({"type": "display.control", "action": "stop"})
        a.display_status(active=False)
        wait_for(lambda: self.sessions() == [], "no sessions")
        wait_for(lambda: "/End /TN Korvanet Display Controller" in self.tool_runs("schtasks.exe"), "the task's end")
        detached = [e for e in self.journal() if e["effect"] == "virtual_monitor" and not e["attached"]]
        self.assertTrue(any(e["device"] == "\\\\.\\DISPLAY5" for e in detached), detached)

    def test_outsized_requests_stream_at_a_size_the_encoder_takes(self):
        # Two devices asking for 16384 x 16384 get video scaled to what the encoder takes, and the
        # desktop holds frames of that size, not of the size asked for.
        self.start(desk({"task": True}), devices=2)
        for phone in self.phones:
            phone.send({"type": "display.control", "action": "start", "width": 16384, "height": 16384,
                        "framerate": 60})
            state = phone.display_status(active=True, limit=60)["state"]
            self.assertNotIn("videoError", state)
        for phone in self.phones:
            wait_for(lambda: phone.video_packets() >= 3, "video packets of %s" % phone.name, limit=60)
        resized = "[korvanet-streamer] Requested 16384x16384 is not a size the encoder takes; streaming 2160x2160"
        wait_for(lambda: self.harness.stderr_lines.count(resized) >= 2, "the streamed size of both")
        with open("/proc/%d/status" % self.harness.process.pid) as f:
            resident_kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        # One 16384 x 16384 frame alone is 1 GiB, one per session; the sanitizers' own share fits below.
        self.assertLess(resident_kb, 1536 * 1024, "resident %d kB" % resident_kb)
        self.assertFalse([line for line in self.harness.stderr_lines if "encode failed" in line])

    def test_mirror_streams_the_primary_monitor_without_the_controller(self):
        self.start(desk({"task": True}))
        self.assertIsNone(self.harness.value("set_second_screen_start_mode", {"mode": "mirror"}))
        phone = self.phones[0]
        phone.send({"type": "display.control", "action": "start", "width": 1280, "height": 720})
        state = phone.display_status(active=True)["state"]
        self.assertEqual((state["displayId"], state["displayMode"], state["canExtend"]), (100, "mirror", False))
        self.assertEqual((state["originX"], state["logicalWidth"]), (0, 1920))
        wait_for(lambda: phone.video_packets() >= 3, "video packets", limit=60)
        self.assertEqual(self.tool_runs("schtasks.exe"), [])
        self.assertEqual(self.tool_runs("DisplaySwitch.exe"), [])
        entry = self.sessions()[0]
        self.assertEqual(self.harness.call("configure_second_screen_mode", {"sessionId": entry["sessionId"],
                                                                            "mode": "extended"})[0], "error")

    def test_network_start_needs_a_cable_and_status_reads_do_not(self):
        import asyncio
        self.start(desk({"task": True}))
        token = self.phones[0].token

        async def network():
            async with ws_json(PORT, token) as phone:
                await phone.send({"type": "display.control", "action": "start"})
                refused = await phone.next_of_type("display.status")
                await phone.send({"type": "display.status"})
                status = await phone.next_of_type("display.status")
                return refused, status
        refused, status = asyncio.run(network())
        self.assertEqual(refused, {"type": "display.status", "targetToken": token, "active": False,
                                   "error": "usb_required", "message": "Second Screen supports USB connections only."})
        self.assertEqual(status, {"type": "display.status", "targetToken": token, "active": False, "state": None,
                                  "usbOnly": True})
        self.assertEqual(self.tool_runs("schtasks.exe"), [])

    def test_controller_failures_reach_the_device(self):
        folder = tempfile.mkdtemp(prefix="korvanet-controller-")
        self.addCleanup(shutil.rmtree, folder, True)
        missing = os.path.join(folder, "KorvanetIddController.exe")
        cases = [
            ({}, {"KORVANET_DISPLAY_CONTROLLER": missing},
             "Extended mode needs the Windows display driver, which is not installed. On the desktop, open Screen & "
             "Camera for the experimental setup guide, or choose Mirror as the start mode to share your existing "
             "display without a driver."),
            ({"outcome": "exit", "exitCode": 3, "stdout": "driver missing"}, {},
             "Korvanet display controller stopped before its monitor became active (exit code: 3): driver missing. "
             "Repair Korvanet to restore its elevated display-controller task."),
            ({"task": True, "outcome": "none"}, {},
             "Windows did not activate the Korvanet virtual monitor. Repair the Korvanet display driver, then retry "
             "Second Screen."),
        ]
        for scripted, env, text in cases:
            with self.subTest(text=text[:40]):
                self.start(desk(scripted), extra_env=env)
                phone = self.phones[0]
                phone.send({"type": "display.control", "action": "start"})
                refused = phone.display_status(active=False, limit=60)
                self.assertEqual((refused["error"], refused["message"]), ("display_start_failed", text))
                self.assertEqual(self.sessions(), [])
                self.close_harness()
                self.mux.close()
                self.screen.close()

    def test_touches_and_status_reads_answer_while_another_start_waits(self):
        # Every controller start makes its monitor appear only after five seconds.
        self.start(desk({"task": True, "attachDelayMs": 5000}), devices=2)
        a, b = self.phones
        a.send({"type": "display.control", "action": "start"})
        a.display_status(active=True)

        runs = len(self.tool_runs("schtasks.exe"))  # counted first: B's start may run it at once
        b.send({"type": "display.control", "action": "start"})
        wait_for(lambda: len(self.tool_runs("schtasks.exe")) > runs, "the second start's controller task")
        # B's start is now waiting for its monitor: A's touch, A's status read and the desktop UI's
        # list answer before B hears anything.
        a.send({"type": "touch.input", "action": "down", "touches": [{"x": 0.5, "y": 0.5}]})

        # The touch is applied away from the cable's thread: A's status reads show it once it has run.
        def touched():
            a.send({"type": "display.status"})
            return a.display_status(usbOnly=True)["state"]["touchEventsProcessed"] == 1

        wait_for(touched, "A's touch applied")
        self.assertEqual(len(self.sessions()), 1)
        self.assertEqual(b.pending_display_statuses(), [])
        self.assertEqual(b.display_status(active=True)["state"]["displayId"], 102)
        self.assertEqual(len(self.sessions()), 2)

    def test_exit_while_a_cable_start_waits_for_its_monitor(self):
        # The monitor appears only after five seconds; the program ends while the start waits for it.
        self.start(desk({"task": True, "attachDelayMs": 5000}))
        phone = self.phones[0]
        runs = len(self.tool_runs("schtasks.exe"))
        phone.send({"type": "display.control", "action": "start"})
        wait_for(lambda: len(self.tool_runs("schtasks.exe")) > runs, "the start's controller task")
        self.close_harness()  # exit code 0

    def test_mode_changes_and_exit_restore_a_physical_primary(self):
        self.start(desk({"task": True}), devices=2)
        a, b = self.phones
        for phone in (a, b):
            phone.send({"type": "display.control", "action": "start"})
            phone.display_status(active=True)
        ids = {e["deviceName"]: e["sessionId"] for e in self.sessions()}
        listed = self.harness.value("configure_second_screen_mode", {"sessionId": ids["Cable iPad 0"], "mode": "primary"})
        a_entry = next(e for e in listed if e["deviceName"] == "Cable iPad 0")
        self.assertEqual((a_entry["state"]["displayMode"], a_entry["state"]["originX"]), ("primary", 0))
        self.assertEqual(a.display_status(active=True)["state"]["displayMode"], "primary")
        self.assertEqual(self.harness.call("configure_second_screen_mode",
                                           {"sessionId": ids["Cable iPad 1"], "mode": "Primary"}),
                         ("error", "Only one Korvanet display can be the Windows primary monitor"))
        self.assertEqual(self.harness.call("configure_second_screen_mode",
                                           {"sessionId": ids["Cable iPad 1"], "mode": "sideways"}),
                         ("error", "Display mode must be extended, primary, or mirror"))

        self.close_harness()
        settings = [e for e in self.journal() if e["effect"] == "display_settings"]
        # The last committed change before the task's end made the physical monitor primary at (0, 0).
        staged_primary = [e for e in settings if e["device"] and e["flags"] & 0x10]
        self.assertEqual(staged_primary[-1]["device"], "\\\\.\\DISPLAY1")
        self.assertEqual((staged_primary[-1]["mode"]["x"], staged_primary[-1]["mode"]["y"]), (0, 0))
        self.assertEqual(self.tool_runs("schtasks.exe")[-1], "/End /TN Korvanet Display Controller")

    def test_a_virtual_primary_left_behind_is_recovered_at_start(self):
        monitors = [{"deviceName": "\\\\.\\DISPLAY5", "x": 0, "y": 0, "width": 1920, "height": 1080, "primary": True,
                     "adapter": "Korvanet Virtual Display"},
                    {"deviceName": "\\\\.\\DISPLAY1", "x": 1920, "y": 0, "width": 1920, "height": 1080}]
        self.start({"monitors": monitors, "displayController": {"task": True}}, devices=0)
        settings = [e for e in self.journal() if e["effect"] == "display_settings"]
        self.assertEqual([(e["device"], e["mode"] and e["mode"]["x"], e["flags"]) for e in settings],
                         [("\\\\.\\DISPLAY1", 0, 0x10000011), ("\\\\.\\DISPLAY5", 1920, 0x10000001), (None, None, 0)])
        self.assertEqual(self.sessions(), [])


if __name__ == "__main__":
    main()
