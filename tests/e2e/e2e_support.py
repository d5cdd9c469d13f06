"""Starting the korvanet executable for black-box tests (run inside isolated.sh)."""
import contextlib
import os
import signal
import socket
import subprocess
import tempfile
import time


def wait_for(condition, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def tcp_open(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


def udp_bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Headless:
    """korvanet --headless with its own configuration directory and port."""

    def __init__(self, executable, port, prepare=None):
        self.dir = tempfile.TemporaryDirectory()
        self.config = self.dir.name
        if prepare:  # fills the configuration directory before the start
            prepare(self.config)
        env = dict(os.environ, KORVANET_CONFIG_DIR=self.config, KORVANET_PORT=str(port))
        self.stderr_path = os.path.join(self.config, "stderr.txt")
        self.stdout_path = os.path.join(self.config, "stdout.txt")
        self.proc = subprocess.Popen([executable, "--headless"], env=env, stdout=open(self.stdout_path, "wb"),
                                     stderr=open(self.stderr_path, "wb"))

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=30)
        self.dir.cleanup()
