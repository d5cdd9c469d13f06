"""The elevated setup modes against emulated device tables: what "--setup-android-usb" and
"--setup-windows-components" change (in the journal, in order) and the exit codes they end with; and the
page's two setup operations through the bridge harness, which starts its own executable elevated."""

import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

from e2e_support import BridgeHarness, KorvanetProcess, main, read_journal

GUID = "{9CA719A3-4C81-4CEE-9180-49FA2859440F}"
USB_CLASS = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}"

FAKE_POWERSHELL = r'''#!{python}
# The controller driver's installer script, as the emulated Windows PowerShell runs it: it checks its
# arguments and the script, then does what the test planned beside it.
import base64, json, os, sys
args = sys.argv[1:]
if args[:4] != ["-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"] or len(args) != 5:
    sys.stderr.write("unexpected arguments %r" % args)
    sys.exit(99)
script = base64.b64decode(args[4], validate=True).decode("utf-16-le")
if "ViGEmBus" not in script or "Get-AuthenticodeSignature" not in script:
    sys.exit(98)
with open(__file__ + ".json") as f:
    plan = json.load(f)
if plan.get("installs"):
    path = os.path.join(os.environ["KORVANET_CONFIG_DIR"], "emulated-registry.json")
    registry = json.load(open(path)) if os.path.exists(path) else {{}}
    registry["HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ViGEmBus"] = {{
        "ImagePath": {{"type": "REG_SZ", "data": "ViGEmBus.sys"}}}}
    json.dump(registry, open(path, "w"))
sys.stderr.write(plan.get("stderr", ""))
sys.exit(plan.get("exit", 0))
'''


def accessory(instance="USB\\VID_18D1&PID_2D01&MI_00\\1", **fields):
    device = {"instanceId": instance, "hardwareIds": ["USB\\VID_18D1&PID_2D01&MI_00"],
              "compatibleIds": ["USB\\Class_FF&SubClass_FF&Prot_00"]}
    device.update(fields)
    return device


def composite(children):
    return {"instanceId": "USB\\VID_18D1&PID_2D01\\1", "hardwareIds": ["USB\\VID_18D1&PID_2D01"],
            "compatibleIds": ["USB\\COMPOSITE"], "service": "dg_ssudbus", "revealsOnRebind": children}


class SetupModesTest(unittest.TestCase):
    def desktop(self, description, powershell=None):
        """A description file, a Windows folder (camera components) and, when planned, a PowerShell."""
        root = tempfile.mkdtemp(prefix="korvanet-setup-")
        self.addCleanup(shutil.rmtree, root, True)
        path = os.path.join(root, "desktop.json")
        with open(path, "w") as f:
            json.dump(description, f)
        env = {"KORVANET_EMULATED_DESKTOP": path, "SystemRoot": os.path.join(root, "Windows"),
               "ProgramFiles": os.path.join(root, "Program Files")}
        if powershell is not None:
            folder = os.path.join(root, "Windows", "System32", "WindowsPowerShell", "v1.0")
            os.makedirs(folder)
            exe = os.path.join(folder, "powershell.exe")
            with open(exe, "w") as f:
                f.write(FAKE_POWERSHELL.format(python=sys.executable))
            os.chmod(exe, os.stat(exe).st_mode | stat.S_IXUSR)
            with open(exe + ".json", "w") as f:
                json.dump(powershell, f)
        return env

    def run_mode(self, args, description, powershell=None):
        k = KorvanetProcess(args, env=self.desktop(description, powershell))
        self.addCleanup(k.close)
        code = k.wait(timeout=60)
        return code, k.stderr(), k.journal()

    def test_android_usb_mode_installs_and_rolls_back(self):
        install_winusb = [("device_class_set", USB_CLASS), ("device_registry_write", [GUID]),
                          ("device_install", "winusb.inf/WINUSB")]
        cases = [
            ("a portable-device interface gets WinUSB", [accessory(service="WUDFWpdMtp")], [], 0, install_winusb),
            ("a composite parent gets its interface driver, then its interface WinUSB",
             [composite([accessory()])], [], 0, [("device_install", "usb.inf/Composite.Dev")] + install_winusb),
            ("a failing install is rolled back", [accessory(installError=31)], [], 31,
             install_winusb + [("device_registry_delete", None), ("device_class_set", None)]),
            ("another driver is preserved", [accessory(service="VendorUsb")], [], 50, []),
            ("nothing attached", [], [], 1167, []),
            ("nothing attached, if present", [], ["--if-present"], 0, []),
            ("prepared first", [], ["--prepare-connected", "--if-present"], 0, []),
        ]
        for name, devices, extra, code, changes in cases:
            with self.subTest(name):
                got, err, journal = self.run_mode(["--setup-android-usb"] + extra, {"setup": {"devices": devices}})
                self.assertEqual(got, code & 0xFF, err)
                seen = []
                for e in journal:
                    detail = {"device_class_set": e.get("classGuid"), "device_install": e.get("driver"),
                              "device_registry_write": e.get("value", {}).get("strings")}.get(e["effect"])
                    seen.append((e["effect"], detail))
                self.assertEqual(seen, changes)

    def test_an_unreadable_device_table_is_kept_aside(self):
        def garbage(config_dir):
            with open(os.path.join(config_dir, "emulated-devices.json"), "wb") as f:
                f.write(b"[{\"instanceId\": ")
        k = KorvanetProcess(["--setup-android-usb"], env=self.desktop({"setup": {"devices": [accessory()]}}),
                            prepare=garbage)
        self.addCleanup(k.close)
        self.assertEqual(k.wait(timeout=60), 0, k.stderr())
        kept = [n for n in os.listdir(k.config_dir) if n.startswith("emulated-devices.json.corrupt-")]
        self.assertEqual(len(kept), 1, os.listdir(k.config_dir))
        with open(os.path.join(k.config_dir, kept[0]), "rb") as f:
            self.assertEqual(f.read(), b"[{\"instanceId\": ")
        self.assertEqual(k.stderr(), "[sablecrest] emulated-devices.json could not be read (not a JSON array); kept as "
                         "%s\n" % kept[0])
        # The described accessory got its driver, and the changed table is stored anew.
        self.assertIn("winusb.inf/WINUSB", [e.get("driver") for e in k.journal() if e["effect"] == "device_install"])
        with open(os.path.join(k.config_dir, "emulated-devices.json")) as f:
            self.assertEqual([d["instanceId"] for d in json.load(f)], [accessory()["instanceId"]])

    def test_windows_components_mode_bits(self):
        missing_bus = {"controllerBus": {"installed": False}}
        cases = [
            ("not elevated", {"setup": {"elevated": False}}, None, 5, ""),
            ("everything in place", {"setup": {"elevated": True}}, None, 0, ""),
            ("controller installed, restart pending", {"setup": {"elevated": True}, **missing_bus},
             {"exit": 10}, 8, ""),
            ("controller installed and ready", {"setup": {"elevated": True}, **missing_bus},
             {"exit": 0, "installs": True}, 0, ""),
            ("checksum refused", {"setup": {"elevated": True}, **missing_bus},
             {"exit": 1, "stderr": "Controller installer checksum mismatch.\r\n"}, 4,
             "Controller setup did not finish: Controller installer checksum mismatch.\n"),
            ("Android install fails, then the controller", {"setup": {"elevated": True,
                                                                      "devices": [accessory(installError=31)]},
                                                            **missing_bus},
             {"exit": 1, "stderr": "Controller installer returned 1603."}, 5,
             "Controller setup did not finish: Controller installer returned 1603.\nAndroid USB setup: Windows "
             "error 31\n"),
        ]
        for name, description, powershell, code, err in cases:
            with self.subTest(name):
                got, stderr, journal = self.run_mode(["--setup-windows-components"], description, powershell)
                self.assertEqual((got, stderr), (code, err))
                if name == "not elevated":  # 5 alone; the same number as bits 1 and 4
                    self.assertEqual(journal, [])

    def harness(self, description):
        env = self.desktop(description)
        harness = BridgeHarness(env)
        self.addCleanup(lambda: self.assertEqual(harness.close(), 0, "\n".join(harness.stderr_lines)))
        return harness

    def journal(self, harness):
        return read_journal(os.path.join(harness.dir, "journal.jsonl"))

    def test_page_operations_relaunch_elevated(self):
        # Declined: nothing runs; the mode's argument was asked for.
        harness = self.harness({"setup": {"devices": [accessory(service="WUDFWpdMtp")]},
                                "elevation": {"prompt": "decline"}})
        self.assertEqual(harness.call("setup_android_usb"),
                         ("error", "Windows approval was cancelled. Android USB setup has not completed."))
        starts = [e for e in self.journal(harness) if e["effect"] == "elevated_start"]
        self.assertEqual([s["argument"] for s in starts], ["--setup-android-usb"])

        # Accepted: the elevated run installs WinUSB and the check afterwards sees it ready.
        harness = self.harness({"setup": {"devices": [accessory(service="WUDFWpdMtp")]}})
        self.assertEqual(harness.value("setup_android_usb", limit=60),
                         "Android USB is ready. Approve the USB prompt on your device, then select Show pairing "
                         "code if it has not paired yet.")
        effects = [e["effect"] for e in self.journal(harness)]
        self.assertEqual(effects[0], "elevated_start")
        self.assertIn("device_install", effects)


if __name__ == "__main__":
    main()
