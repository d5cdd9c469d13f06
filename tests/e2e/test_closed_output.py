"""Headless mode whose standard output and error lead into pipes nobody reads any more (`| head -1`):
lines are lost, the run is not."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import e2e_support
from e2e_support import http, main, process_env, tcp_open, wait_for

PORT = 5000


class ClosedOutputTest(unittest.TestCase):
    def start_with_closed_pipes(self, one_pipe):
        """Korvanet writing into pipes whose reading ends are closed before it writes its first line."""
        home = tempfile.mkdtemp(prefix="korvanet-e2e-closed-")
        self.addCleanup(shutil.rmtree, home, True)
        env = process_env(home, os.path.join(home, "config"), os.path.join(home, "journal.jsonl"),
                          {"KORVANET_PORT": str(PORT)})
        reader, writer = os.pipe()
        try:
            if one_pipe:  # 2>&1 | head -1
                streams = {"stdout": writer, "stderr": writer}
                readers = [reader]
            else:
                err_reader, err_writer = os.pipe()
                streams = {"stdout": writer, "stderr": err_writer}
                readers = [reader, err_reader]
            proc = subprocess.Popen([e2e_support.EXECUTABLE, "--headless"], env=env, **streams)
        finally:
            for fd in set(streams.values()):
                os.close(fd)
        for fd in readers:
            os.close(fd)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.addCleanup(end)
        return proc

    def test_lines_into_closed_pipes_are_lost_and_the_run_goes_on(self):
        cases = [(False, signal.SIGINT), (False, signal.SIGTERM), (True, signal.SIGINT), (True, signal.SIGTERM)]
        for one_pipe, sig in cases:
            with self.subTest(one_pipe=one_pipe, signal=sig.name):
                proc = self.start_with_closed_pipes(one_pipe)

                def serving():
                    if proc.poll() is not None:
                        raise AssertionError("korvanet ended with %s before it served" % proc.returncode)
                    return tcp_open(PORT)
                wait_for(serving, "the main listener")
                # Each refused asset request writes a line on standard error.
                for i in range(5):
                    self.assertEqual(http(PORT, "GET", "/assets/icon-%d?token=nobody" % i).status, 401)
                self.assertEqual(http(PORT, "GET", "/").status, 200)
                self.assertIsNone(proc.poll())
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=30), 0)


if __name__ == "__main__":
    main()
