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


if __name__ == "__main__":
    main()
