"""The command line: which mode runs, in which order, with which exit code."""

import json
import os
import tempfile
import unittest

from e2e_support import KorvanetProcess, main


class CommandLineTest(unittest.TestCase):
    def run_exe(self, args, setup=None):
        env = {}
        if setup is not None:
            desc = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
            json.dump({"setup": setup}, desc)
            desc.close()
            self.addCleanup(os.unlink, desc.name)
            env["KORVANET_EMULATED_DESKTOP"] = desc.name
        k = KorvanetProcess(args, env=env)
        self.addCleanup(k.close)
        code = k.wait()
        return code, k.stdout(), k.stderr(), [e["effect"] for e in k.journal()]

    def test_desktop_start_is_not_in_this_build(self):
        for args in [[], ["--HEADLESS"], ["-S"], ["--headless=1"], ["--headless "], ["--if-present"],
                     ["--prepare-connected"], ["--unknown", "extra"]]:
            with self.subTest(args=args):
                code, out, err, effects = self.run_exe(args)
                self.assertEqual(code, 1)
                self.assertEqual(err, "[korvanet] the desktop window is not part of this build yet; "
                                      "start with --headless\n")
                self.assertEqual(effects, [])

    def test_camera_modes(self):
        cases = [
            (["--setup-camera", "--headless"], {}, 0, "", ["camera_components_install"]),
            (["--setup-camera"], {"cameraInstallError": "Windows directory unavailable"}, 1,
             "Webcam setup: Windows directory unavailable\n", ["camera_components_install"]),
            (["--remove-camera"], {"cameraRemoveError": "Windows could not unregister Korvanet Camera"}, 1,
             "Webcam removal: Windows could not unregister Korvanet Camera\n", ["camera_components_remove"]),
            (["--remove-camera", "--setup-camera"], {}, 0, "", ["camera_components_install"]),
        ]
        for args, setup, code, err, effects in cases:
            with self.subTest(args=args, setup=setup):
                got = self.run_exe(args, setup)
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
        all_steps = ["accessory_mode_request", "android_usb_driver_install", "camera_components_install",
                     "controller_driver_install"]
        cases = [
            ({"elevated": False}, 5, "", []),
            ({"elevated": True, "androidUsbDriver": 1167}, 0, "", all_steps),
            ({"elevated": True, "androidUsbDriver": 0, "controllerDriver": "restart_pending"}, 8, "", all_steps),
            ({"elevated": True, "androidUsbDriver": 31, "cameraInstallError": "no camera",
              "controllerDriver": "ViGEmBus setup failed"}, 7,
             "Android USB setup: Windows error 31\nWebcam setup: no camera\nViGEmBus setup failed\n", all_steps),
        ]
        for setup, code, err, effects in cases:
            with self.subTest(setup=setup):
                got = self.run_exe(["--headless", "--setup-windows-components", "--setup-camera"], setup)
                self.assertEqual((got[0], got[2], got[3]), (code, err, effects))


if __name__ == "__main__":
    main()
