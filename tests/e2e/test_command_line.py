"""The command line: which mode runs, in which order, with which exit code."""

import json
import os
import shutil
import tempfile
import unittest

from e2e_support import KorvanetProcess, main


class CommandLineTest(unittest.TestCase):
    def run_exe(self, args, setup=None, windows=False):
        env = {}
        if setup is not None:
            desc = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
            json.dump({"setup": setup}, desc)
            desc.close()
            self.addCleanup(os.unlink, desc.name)
            env["KORVANET_EMULATED_DESKTOP"] = desc.name
        if windows:
            # A Windows and a Program Files folder, so that the camera components can be set up.
            root = tempfile.mkdtemp(prefix="korvanet-windows-")
            self.addCleanup(shutil.rmtree, root, True)
            env["SystemRoot"] = os.path.join(root, "Windows")
            env["ProgramFiles"] = os.path.join(root, "Program Files")
        k = KorvanetProcess(args, env=env)
        self.addCleanup(k.close)
        code = k.wait()
        return code, k.stdout(), k.stderr(), [e["effect"] for e in k.journal()]

    def test_anything_else_starts_the_desktop(self):
        # Without a display the desktop application cannot build its window: one line, exit code 101.
        for args in [[], ["--HEADLESS"], ["-S"], ["--headless=1"], ["--headless "], ["--if-present"],
                     ["--prepare-connected"], ["--unknown", "extra"]]:
            with self.subTest(args=args):
                code, out, err, effects = self.run_exe(args)
                self.assertEqual(code, 101)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("failed to build Korvanet desktop app: cannot open display"), err)
                self.assertEqual(effects, [])

    def test_camera_modes(self):
        # Without a Windows folder the setup and the removal stop before they touch anything.
        cases = [
            (["--setup-camera", "--headless"], False, 1, "Webcam setup: Windows directory unavailable\n", []),
            (["--remove-camera"], False, 1, "Webcam removal: Windows directory unavailable\n", []),
            (["--remove-camera", "--setup-camera"], False, 1, "Webcam setup: Windows directory unavailable\n", []),
            (["--setup-camera"], True, 0, "", ["process_run", "process_run"]),
            (["--remove-camera"], True, 0, "", []),
        ]
        for args, windows, code, err, effects in cases:
            with self.subTest(args=args, windows=windows):
                got = self.run_exe(args, {}, windows)
                self.assertEqual((got[0], got[2], got[3]), (code, err, effects))

    def test_android_usb_mode(self):
        # Exit statuses are 8 bits on this platform: 1167 is seen as 1167 & 0xff.
        cases = [
            (["--headless", "--setup-android-usb"], {"androidUsbDriver": 1167}, 1167, ["android_usb_driver_install"]),
            (["--setup-android-usb", "--if-present"], {"androidUsbDriver": 1167}, 0, ["android_usb_driver_install"]),
            (["--setup-android-usb", "--if-present"], {"androidUsbDriver": 50}, 50, ["android_usb_driver_install"]),
            (["--setup-android-usb"], {"androidUsbDriver": 0}, 0, ["android_usb_driver_install"]),
            (["--prepare-connected", "--setup-android-usb"], {"androidUsbDriver": 21}, 21,
             ["accessory_mode_request", "android_usb_driver_install"]),
            (["--setup-camera", "--setup-android-usb"], {"androidUsbDriver": 0}, 0, ["android_usb_driver_install"]),
        ]
        for args, setup, code, effects in cases:
            with self.subTest(args=args, setup=setup):
                got = self.run_exe(args, setup)
                self.assertEqual(got[0], code & 0xFF, got[2])
                self.assertEqual(got[1] + got[2], "")
                self.assertEqual(got[3], effects)

    def test_windows_components_mode(self):
        all_steps = ["accessory_mode_request", "android_usb_driver_install", "process_run", "process_run",
                     "controller_driver_install"]
        cases = [
            ({"elevated": False}, 5, "", []),
            ({"elevated": True, "androidUsbDriver": 1167}, 0, "", all_steps),
            ({"elevated": True, "androidUsbDriver": 0, "controllerDriver": "restart_pending"}, 8, "", all_steps),
            ({"elevated": True, "androidUsbDriver": 31, "controllerDriver": "ViGEmBus setup failed"}, 5,
             "Android USB setup: Windows error 31\nViGEmBus setup failed\n", all_steps),
        ]
        for setup, code, err, effects in cases:
            with self.subTest(setup=setup):
                got = self.run_exe(["--headless", "--setup-windows-components", "--setup-camera"], setup, True)
                self.assertEqual((got[0], got[2], got[3]), (code, err, effects))
        # The camera step's failure sets bit 2 and goes on with the controller driver.
        got = self.run_exe(["--setup-windows-components"], {"elevated": True}, False)
        self.assertEqual((got[0], got[2], got[3]),
                         (2, "Webcam setup: Windows directory unavailable\n",
                          ["accessory_mode_request", "android_usb_driver_install", "controller_driver_install"]))


if __name__ == "__main__":
    main()
