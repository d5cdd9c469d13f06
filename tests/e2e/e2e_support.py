"""Starting the korvanet executable for black-box tests (run inside isolated.sh)."""
import asyncio
import contextlib
import http.client
import json
import re
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest


def process_env(home, config_dir, journal, extra=None):
    """A small, fixed environment: the test's own home, configuration directory and journal."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "KORVANET_CONFIG_DIR": config_dir,
        "KORVANET_EMULATION_JOURNAL": journal,
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
    }
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


def read_journal(path):
    """The emulated platform's journal: one JSON object per line."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_for(condition, what, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def http_request(port, method, path, body=None, headers=None, secure=False):
    """One request to 127.0.0.1:port (TLS without certificate checks when secure): (status, body)."""
    if secure:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    all_headers = {"Host": f"127.0.0.1:{port}"}
    all_headers.update(headers or {})
    conn.request(method, path, body=body, headers=all_headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def banner_pin(server):
    """The pairing PIN that headless mode prints in its banner."""
    wait_for(lambda: "Pairing PIN:" in server.stdout(), "the banner")
    return re.search(r"Pairing PIN:  (\d{6})", server.stdout()).group(1)


def pair_device(server, port, platform, request_id, name="Test Device"):
    """Pairs through POST /pair/confirm with the banner's PIN; the new token."""
    body = {"pin": banner_pin(server), "name": name, "platform": platform, "requestId": request_id}
    status, data = http_request(port, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
    assert status == 200, data
    return json.loads(data)["token"]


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


class Korvanet:
    """One korvanet process with its own configuration directory and journal, talked to by pipes."""

    def __init__(self, executable, args, env=None, config_dir=None):
        self.tmp = tempfile.mkdtemp(prefix="korvanet-e2e-")
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        self.journal = os.path.join(self.tmp, "journal.jsonl")
        self.proc = subprocess.Popen([executable] + args, env=process_env(self.tmp, self.config_dir, self.journal, env),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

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
        return read_journal(self.journal)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Headless:
    """korvanet --headless with its own configuration directory, journal and port; output to files."""

    def __init__(self, executable, port, env=None, prepare=None):
        self.dir = tempfile.TemporaryDirectory()
        self.config = self.dir.name
        if prepare:  # fills the configuration directory before the start
            prepare(self.config)
        self.journal = os.path.join(self.config, "journal.jsonl")
        env = process_env(self.config, self.config, self.journal, dict(env or {}, KORVANET_PORT=str(port)))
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

    def journal_entries(self):
        return read_journal(self.journal)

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


class ServerPerClassTest(unittest.TestCase):
    """Tests sharing one headless server, which setUpClass starts as `cls.server`; it must exit with 0."""

    server = None

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        cls.server.__exit__(None, None, None)
        assert code == 0, code

    def run_async(self, coroutine, limit=120):
        return asyncio.run(asyncio.wait_for(coroutine, limit))
