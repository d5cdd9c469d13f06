"""The first-run command: scripts/run-headless.sh configures the optimised build, builds the program
alone with its progress shown, and then runs it headless. Run on a copy of the scripts with stand-ins
for cmake and the install step, so nothing is installed or built."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e_support import main

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FAKE_CMAKE = """#!/bin/sh
echo "$@" >> "$CALLS"
if [ "$1" = "--build" ]; then
  echo "[1/1] Linking CXX executable src/korvanet"
  mkdir -p build/release/src
  printf '#!/bin/sh\\necho "korvanet $*"\\n' > build/release/src/korvanet
  chmod +x build/release/src/korvanet
fi
"""

# Only the install step is stood in for; every other script runs under the real shell.
FAKE_BASH = """#!/bin/sh
if [ "$1" = "scripts/setup.sh" ]; then echo setup >> "$CALLS"; exit 0; fi
exec /bin/bash "$@"
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class RunHeadlessScriptTest(unittest.TestCase):
    def test_builds_the_program_alone_and_shows_the_build(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(tmp, "scripts"))
            bin_dir = os.path.join(tmp, "bin")
            os.mkdir(bin_dir)
            executable(os.path.join(bin_dir, "cmake"), FAKE_CMAKE)
            executable(os.path.join(bin_dir, "bash"), FAKE_BASH)
            calls = os.path.join(tmp, "calls.txt")
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), CALLS=calls)
            run = subprocess.run(["/bin/bash", os.path.join(tmp, "scripts", "run-headless.sh"), "--extra"],
                                 env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(calls) as f:
                self.assertEqual(f.read().splitlines(), [
                    "setup",
                    "--preset release",
                    "--build --preset release --target korvanet",
                ])
            self.assertIn("[1/1] Linking CXX executable src/korvanet\n", run.stdout)
            self.assertTrue(run.stdout.endswith("korvanet --headless --extra\n"), run.stdout)


if __name__ == "__main__":
    main()
