"""Runs the built korvanet executable for black-box tests."""

import os
import shutil
import signal
import subprocess
import tempfile
import time


class Korvanet:
    """One korvanet process with its own configuration directory and journal."""

    def __init__(self, executable, args, env=None, config_dir=None):
        self.tmp = tempfile.mkdtemp(prefix="korvanet-e2e-")
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        self.journal = os.path.join(self.tmp, "journal.jsonl")
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp,
            "KORVANET_CONFIG_DIR": self.config_dir,
            "KORVANET_EMULATION_JOURNAL": self.journal,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
        }
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        self.proc = subprocess.Popen([executable] + args, env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def read_stdout_lines(self, count, timeout=20):
        """The first `count` lines of standard output, each with its line feed."""
        lines = []
        deadline = time.time() + timeout
        while len(lines) < count and time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line.decode())
        return lines

    def interrupt(self, timeout=20):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def wait(self, timeout=20):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def journal_entries(self):
        import json
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)
