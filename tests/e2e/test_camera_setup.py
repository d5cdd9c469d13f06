"""The camera setup and removal modes against the emulated desktop: component images in their digest
folders, registrations through the system's tool and the camera installer, and their failures."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from e2e_support import KorvanetProcess, main

CAMERA_CLASS = "{C3A62A10-9F41-4ED2-B45A-A2082D867439}"
SOURCE_CLASS = "{828F6DAC-826C-4B0C-9077-A62870125687}"
CLASSES = "HKEY_LOCAL_MACHINE\\Software\\Classes\\"


class CameraSetupTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="korvanet-camera-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.program_files = os.path.join(self.root, "Program Files")
        self.windows = os.path.join(self.root, "Windows")
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.config)
        self.write_registry({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
            "CurrentBuildNumber": {"type": "REG_SZ", "data": "22631"}}})

    def write_registry(self, registry):
        with open(os.path.join(self.config, "emulated-registry.json"), "w") as f:
            json.dump(registry, f)

    def registry(self):
        with open(os.path.join(self.config, "emulated-registry.json")) as f:
            return json.load(f)

    def run_mode(self, mode, runs=None, system_root=True):
        desc = {"knownFolders": {"ProgramFiles": self.program_files}}
        if runs:
            desc["runs"] = runs
        path = os.path.join(self.root, "desktop.json")
        with open(path, "w") as f:
            json.dump(desc, f)
        env = {"KORVANET_EMULATED_DESKTOP": path, "LOCALAPPDATA": os.path.join(self.root, "Local"),
               "SystemRoot": self.windows if system_root else None}
        k = KorvanetProcess([mode], env=env, config_dir=self.config)
        self.addCleanup(k.close)
        code = k.wait()
        ran = [(e["program"], e["arguments"], e.get("exitCode", e.get("startError")))
               for e in k.journal() if e["effect"] == "process_run"]
        return code, k.stdout(), k.stderr(), ran

    def component_files(self):
        """{(digest folder, file name): (size, inode)} under Program Files\\Korvanet\\Camera."""
        base = os.path.join(self.program_files, "Korvanet", "Camera")
        out = {}
        for digest in sorted(os.listdir(base)):
            for name in os.listdir(os.path.join(base, digest)):
                path = os.path.join(base, digest, name)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
                out[(digest, name)] = (os.path.getsize(path), os.stat(path).st_ino)
        return out

    def path_of(self, name, size):
        files = self.component_files()
        [(digest, _)] = [key for key, (s, _) in files.items() if key[1] == name and s == size]
        return os.path.join(self.program_files, "Korvanet", "Camera", digest, name)

    def test_setup_twice_then_removal(self):
        code, out, err, ran = self.run_mode("--setup-camera")
        self.assertEqual((code, out, err), (0, "", ""))
        files = self.component_files()
        self.assertEqual(sorted((name, size) for (_, name), (size, _) in files.items()),
                         [("KorvanetCamera.dll", 196608), ("KorvanetCamera.dll", 243712),
                          ("KorvanetCameraInstaller-x64.exe", 308736), ("KorvanetMediaSource-x64.dll", 418816)])
        x86 = self.path_of("KorvanetCamera.dll", 196608)
        x64 = self.path_of("KorvanetCamera.dll", 243712)
        source = self.path_of("KorvanetMediaSource-x64.dll", 418816)
        installer = self.path_of("KorvanetCameraInstaller-x64.exe", 308736)
        regsvr32 = lambda d: os.path.join(self.windows, d, "regsvr32.exe")
        self.assertEqual(ran, [(regsvr32("SysWOW64"), ["/s", x86], 0), (regsvr32("System32"), ["/s", x64], 0),
                               (installer, ["install-machine", source], 0)])
        registry = self.registry()
        self.assertEqual(registry[CLASSES + "CLSID\\" + CAMERA_CLASS + "\\InprocServer32"][""]["data"], x64)
        self.assertEqual(registry[CLASSES + "WOW6432Node\\CLSID\\" + CAMERA_CLASS + "\\InprocServer32"][""]["data"],
                         x86)
        self.assertEqual(registry[CLASSES + "CLSID\\" + SOURCE_CLASS + "\\InprocServer32"][""]["data"], source)
        self.assertEqual(registry["HKEY_LOCAL_MACHINE\\Software\\Korvanet\\Camera"]["ReadySource"]["data"], source)

        # Identical files are not written again; the registrations run again.
        code, out, err, again = self.run_mode("--setup-camera")
        self.assertEqual((code, err, again), (0, "", ran))
        self.assertEqual(self.component_files(), files)

        code, out, err, ran = self.run_mode("--remove-camera")
        self.assertEqual((code, out, err), (0, "", ""))
        self.assertEqual(ran, [(regsvr32("SysWOW64"), ["/s", "/u", x86], 0),
                               (regsvr32("System32"), ["/s", "/u", x64], 0), (installer, ["uninstall-machine"], 0)])
        self.assertEqual([values for key, values in self.registry().items() if "CLSID" in key or "Korvanet" in key],
                         [{}, {}, {}, {}])
        self.assertEqual(self.component_files(), files)  # the files stay

        # Nothing registered any more: no installer runs.
        code, _, err, ran = self.run_mode("--remove-camera")
        self.assertEqual((code, err, [r[1][0] for r in ran]), (0, "", ["/s", "/s"]))

    def test_failures(self):
        register = "Windows could not register Korvanet Camera. Use Enable webcam in Korvanet to retry."
        install = ("Windows could not finish webcam setup. Use Enable webcam in Korvanet to retry or check Camera "
                   "privacy settings.")
        cases = [
            ("--setup-camera", {"regsvr32.exe": 5}, True, "Webcam setup: " + register + "\n", 1),
            ("--setup-camera", {"regsvr32.exe": "Access is denied. (os error 5)"}, True,
             "Webcam setup: Access is denied. (os error 5)\n", 1),
            ("--setup-camera", {"KorvanetCameraInstaller-x64.exe": 1}, True, "Webcam setup: " + install + "\n", 3),
            ("--setup-camera", None, False, "Webcam setup: Windows directory unavailable\n", 0),
            ("--remove-camera", None, False, "Webcam removal: Windows directory unavailable\n", 0),
        ]
        for mode, runs, system_root, err, run_count in cases:
            with self.subTest(mode=mode, runs=runs, system_root=system_root):
                code, out, got_err, ran = self.run_mode(mode, runs, system_root)
                self.assertEqual((code, out, got_err, len(ran)), (1, "", err, run_count))

        self.assertEqual(self.run_mode("--setup-camera")[0], 0)
        cases = [
            ({"regsvr32.exe": 3}, "Windows could not unregister Korvanet Camera", 1),
            ({"KorvanetCameraInstaller-x64.exe": 2}, "Windows could not remove the Korvanet virtual webcam", 3),
        ]
        for runs, text, run_count in cases:
            with self.subTest(runs=runs):
                code, _, err, ran = self.run_mode("--remove-camera", runs)
                self.assertEqual((code, err, len(ran)), (1, "Webcam removal: " + text + "\n", run_count))


if __name__ == "__main__":
    main()
