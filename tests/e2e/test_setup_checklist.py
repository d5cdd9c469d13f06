"""The setup checklist through the bridge harness (KORVANET_BRIDGE_HARNESS) in this private network
namespace, with the probes' programs, device tables and the Apple service scripted: seven rows in order,
each with the state the emulated desktop implies."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import private_lan
from e2e_support import BridgeHarness, main

FAKE = os.environ["KORVANET_FAKE_PROBE_PROGRAM"]  # stands in for PowerShell and sc.exe
GUID = "{9CA719A3-4C81-4CEE-9180-49FA2859440F}"


def accessory(**fields):
    device = {"instanceId": "USB\\VID_18D1&PID_2D00\\1", "hardwareIds": ["USB\\VID_18D1&PID_2D00"],
              "compatibleIds": ["USB\\Class_FF&SubClass_FF&Prot_00"]}
    device.update(fields)
    return device


READY_ACCESSORY = accessory(service="WinUSB", interfaces=[{"guid": GUID, "active": True}],
                            hardwareKey={"DeviceInterfaceGUIDs": {"type": 7, "strings": [GUID]}})


class SetupChecklistTest(unittest.TestCase):
    def lan(self):
        private_lan.set_up(["192.168.77.5/24"])
        self.addCleanup(subprocess.run, ["ip", "link", "del", "d0"], check=True)

    def harness(self, desktop, plan):
        folder = tempfile.mkdtemp(prefix="korvanet-checklist-")
        self.addCleanup(shutil.rmtree, folder, True)
        desktop_file = os.path.join(folder, "desktop.json")
        with open(desktop_file, "w") as f:
            json.dump(desktop, f)
        self.plan = os.path.join(folder, "probe.json")
        with open(self.plan, "w") as f:
            json.dump(plan, f)
        harness = BridgeHarness({"KORVANET_EMULATED_DESKTOP": desktop_file, "KORVANET_FAKE_PROBE": self.plan})
        self.addCleanup(lambda: self.assertEqual(harness.close(), 0, "\n".join(harness.stderr_lines)))
        return harness

    def runs(self):
        if not os.path.exists(self.plan + ".runs"):
            return []
        with open(self.plan + ".runs") as f:
            return [json.loads(line) for line in f]

    def rows(self, harness):
        status = harness.value("startup_preflight_status", limit=60)
        self.assertEqual([c["id"] for c in status["checks"]],
                         ["installation", "input", "network", "usb", "drivers", "webcam", "connections"])
        self.assertEqual([c["required"] for c in status["checks"]], [True, True, False, False, False, False, True])
        self.assertTrue(status["canStart"])
        return {c["id"]: (c["state"], c["detail"]) for c in status["checks"]}

    def test_everything_ready_on_a_lan_with_an_apple_service_and_an_android_accessory(self):
        self.lan()
        apple = socket.socket()
        apple.bind(("127.0.0.1", 27015))
        apple.listen()
        self.addCleanup(apple.close)
        harness = self.harness(
            {"programs": {"powershell.exe": FAKE, "sc.exe": FAKE},
             "setup": {"devices": [READY_ACCESSORY]}},
            {"firewall": {"stdout": "READY\r\n"}, "sensor": {"exit": 0}})
        rows = self.rows(harness)
        self.assertEqual(rows["network"], ("ready", "Windows Firewall allows this Korvanet executable. This PC is "
                                                    "available at 192.168.77.5."))
        self.assertEqual(rows["usb"], ("ready", "The connected Android USB accessory is ready. Select Show pairing "
                                                "code to pair a new phone or tablet. Apple Devices USB support is "
                                                "ready."))
        self.assertEqual(rows["drivers"], ("ready", "Controller driver ready. PawnIO sensor driver detected."))
        self.assertEqual(rows["input"][0], "ready")
        self.assertTrue(rows["installation"][1].startswith("Korvanet is running from /"), rows["installation"])
        self.assertEqual(rows["connections"][0], "pending")
        firewall = [r for r in self.runs() if "-ExecutionPolicy" in r["args"]]
        self.assertEqual(firewall[0]["args"], ["-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                               "Bypass", "-Command"])
        self.assertEqual(os.path.basename(firewall[0]["exe"]), "korvanet_bridge_harness")

    def test_failed_probes_become_row_text(self):
        # No LAN, a firewall script past its limit, no Apple service, a pending Android device, no
        # controller bus and no sensor driver.
        harness = self.harness(
            {"programs": {"powershell.exe": FAKE}, "controllerBus": {"installed": False},
             "setup": {"devices": [accessory(service="WUDFWpdMtp")]}},
            {"firewall": {"stdout": "ready", "sleep": 30}})
        started = time.monotonic()
        rows = self.rows(harness)
        self.assertLess(time.monotonic() - started, 25)  # the script was cut off at its limit
        self.assertEqual(rows["network"][0], "needsAction")
        self.assertTrue(rows["network"][1].startswith("No usable LAN address is available."))
        self.assertEqual(rows["usb"], ("needsAction", "Your connected Android device needs USB setup. Select Set up "
                                                      "Android USB and approve Windows; no separate driver download "
                                                      "is needed. For iPhone and iPad USB, install Apple Devices "
                                                      "from Microsoft Store."))
        self.assertEqual(rows["drivers"], ("needsAction", "Controller driver missing. Select Finish Windows setup to "
                                                          "install ViGEmBus automatically. PawnIO optional for "
                                                          "low-level temperature sensors."))
        self.assertEqual(rows["webcam"][0], "needsAction")

    def test_a_packaged_install_never_asks_the_firewall(self):
        self.lan()
        harness = self.harness({"programs": {"powershell.exe": FAKE}, "packageIdentity": True},
                               {"firewall": {"stdout": "missing"}})
        rows = self.rows(harness)
        self.assertEqual(rows["network"][0], "ready")
        self.assertTrue(rows["network"][1].startswith("Microsoft Store private-network capability is present."))
        self.assertTrue(rows["installation"][1].startswith("Korvanet is running as an installed Microsoft Store"))
        self.assertEqual([r for r in self.runs() if "-ExecutionPolicy" in r["args"]], [])


if __name__ == "__main__":
    main()
