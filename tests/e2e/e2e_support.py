"""The one harness of the black-box tests (run inside isolated.sh): the korvanet process, its HTTP
and WebSocket clients, its journal, and `main()`, which takes the executable from the command line."""
import asyncio
import contextlib
import http.client as http_client
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The korvanet executable under test; main() takes it from the last command-line argument.
EXECUTABLE = None


def main():
    """Runs the calling test file's unittest cases against the executable named last on the command line."""
    global EXECUTABLE
    if len(sys.argv) < 2:
        sys.exit("usage: %s [unittest options] <korvanet executable>" % sys.argv[0])
    EXECUTABLE = sys.argv.pop()
    unittest.main(module="__main__", verbosity=2)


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
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def computer_links_text(links):
    """A "computer-links.json" as the desktop writes it: two-space indentation, keys in record order."""
    entries = []
    for link in links:
        members = ",\n".join('    "%s": %s' % (key, json.dumps(link[key]))
                             for key in ("id", "name", "address", "fingerprint", "token"))
        entries.append("  {\n" + members + "\n  }")
    return ("[\n" + ",\n".join(entries) + "\n]").encode()


def wait_for(condition, what, limit=20.0):
    """Polls `condition` until it holds (True) or fails after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def status_kib(pid, key):
    """A size line of /proc/<pid>/status ("VmRSS", "VmHWM"...) in KiB; 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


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


class KorvanetProcess:
    """One korvanet process in the hermetic environment (`process_env`) with its own home, configuration
    directory and journal; standard output and error go to files. Started on construction; as a context
    manager (or through close()) it is ended with Ctrl+C and its directory removed.

    port: KORVANET_PORT and `self.port`; env: more variables (None drops one); prepare(config_dir):
    fills the configuration directory before the start; config_dir: an existing one to use (kept);
    launcher: a command the executable is started through (prlimit and its options, say)."""

    def __init__(self, args, port=None, env=None, prepare=None, config_dir=None, launcher=None):
        assert EXECUTABLE, "no korvanet executable: run the test through e2e_support.main()"
        self.args = list(args)
        self.launcher = list(launcher or [])
        self.port = port
        self.tmp = tempfile.mkdtemp(prefix="korvanet-e2e-")
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        self.journal_path = os.path.join(self.tmp, "journal.jsonl")
        extra = dict(env or {})
        if port is not None:
            extra["KORVANET_PORT"] = str(port)
        self.env = process_env(self.tmp, self.config_dir, self.journal_path, extra)
        if prepare:
            os.makedirs(self.config_dir, exist_ok=True)
            prepare(self.config_dir)
        self.runs = 0
        self.proc = None
        self._start()

    def _start(self):
        suffix = "" if self.runs == 0 else "-%d" % self.runs
        self.stdout_path = os.path.join(self.tmp, "stdout%s.txt" % suffix)
        self.stderr_path = os.path.join(self.tmp, "stderr%s.txt" % suffix)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.launcher + [EXECUTABLE] + self.args, env=self.env, stdout=out,
                                         stderr=err)

    def restart(self):
        """Ends this run as stop() does and starts the same command again with the same configuration
        directory, journal and environment; the ended run's exit code. stdout()/stderr() then read the new run."""
        code = self.stop()
        self.runs += 1
        self._start()
        return code

    def _read(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    def journal(self):
        """The journal entries so far (all runs share one journal)."""
        return read_journal(self.journal_path)

    def running(self):
        return self.proc.poll() is None

    def wait_until(self, condition, what, limit=20.0):
        """wait_for, failing at once with the process's standard error when it ends before `condition` holds."""
        def check():
            if condition():
                return True
            if not self.running():
                raise AssertionError("korvanet ended with %s before %s; stderr:\n%s" %
                                     (self.proc.returncode, what, self.stderr()))
            return False
        return wait_for(check, what, limit)

    def stdout_lines(self, count, limit=20.0):
        """The first `count` complete lines of standard output, each with its line feed (waits for them)."""
        self.wait_until(lambda: self.stdout().count("\n") >= count, "%d lines of standard output" % count, limit)
        return self.stdout().splitlines(keepends=True)[:count]

    def pin(self):
        """The pairing PIN that headless mode prints in its banner."""
        self.wait_until(lambda: re.search(r"Pairing PIN:  \d{6}\n", self.stdout()), "the banner")
        return re.search(r"Pairing PIN:  (\d{6})\n", self.stdout()).group(1)

    def wait_listening(self, *ports, udp=()):
        """Waits until TCP `ports` (the main port when none is named) accept and UDP `udp` are bound."""
        for port in ports or (self.port,):
            self.wait_until(lambda: tcp_open(port), "TCP %d" % port)
        for port in udp:
            self.wait_until(lambda: udp_bound(port), "UDP %d" % port)

    def wait(self, timeout=20):
        """Waits for a process that ends by itself; its exit code."""
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=30):
        """Ctrl+C unless the process has already ended; its exit code."""
        if self.running():
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.running():
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServerPerClassTest(unittest.TestCase):
    """Tests sharing one KorvanetProcess, which setUpClass starts as `cls.server`; it must exit with 0.
    after_stop(stderr) may check the ended server's standard error."""

    server = None

    @classmethod
    def after_stop(cls, stderr):
        pass

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        stderr = cls.server.stderr()
        cls.server.close()
        assert code == 0, (code, stderr)
        cls.after_stop(stderr)

    def run_async(self, coroutine, limit=120):
        return asyncio.run(asyncio.wait_for(coroutine, limit))


def insecure_tls():
    """A client TLS context without certificate checks: the server's certificate is self-signed and
    pinning is tested on its own."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class Reply(tuple):
    """An HTTP answer: equal to (status, body); the response headers are `headers`."""

    def __new__(cls, status, body, headers):
        reply = super().__new__(cls, (status, body))
        reply.status, reply.body, reply.headers = status, body, headers
        return reply


def http(port, method, path, body=None, headers=None, secure=False):
    """One request to 127.0.0.1:port (TLS without certificate checks when secure). Host defaults to
    127.0.0.1:port; `headers` add to or replace it."""
    if secure:
        conn = http_client.HTTPSConnection("127.0.0.1", port, timeout=10, context=insecure_tls())
    else:
        conn = http_client.HTTPConnection("127.0.0.1", port, timeout=10)
    all_headers = {"Host": f"127.0.0.1:{port}"}
    all_headers.update(headers or {})
    try:
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        return Reply(response.status, data, dict(response.getheaders()))
    finally:
        conn.close()


def pair_device(server, platform, request_id, name="Test Device"):
    """Pairs through POST /pair/confirm on the server's main port with the banner's PIN; the new token."""
    body = {"pin": server.pin(), "name": name, "platform": platform, "requestId": request_id}
    status, data = http(server.port, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
    assert status == 200, data
    return json.loads(data)["token"]


class JsonSocket:
    """A device's WebSocket session that sends and reads JSON messages."""

    def __init__(self, ws):
        self.ws = ws

    async def send(self, message):
        """Sends a text as it is, anything else as JSON."""
        await self.ws.send(message if isinstance(message, str) else json.dumps(message))

    async def recv(self, limit=20):
        return json.loads(await asyncio.wait_for(self.ws.recv(), limit))

    async def recv_until(self, predicate, limit=20):
        """Messages up to and including the first one that matches."""
        seen = []
        while True:
            seen.append(await self.recv(limit))
            if predicate(seen[-1]):
                return seen

    async def next_of_type(self, wanted, limit=20):
        return (await self.recv_until(lambda m: m["type"] == wanted, limit))[-1]

    async def close(self):
        await self.ws.close()


class ws_json:
    """A JsonSocket on ws://127.0.0.1:port/ws (wss:// without certificate checks when secure), with the
    token in the query when given; `options` go to websockets.connect. Awaited, or used with `async with`."""

    def __init__(self, port, token=None, secure=False, **options):
        import websockets  # python3-websockets, needed only by the tests that talk WebSocket

        url = "%s://127.0.0.1:%d/ws" % ("wss" if secure else "ws", port)
        if token is not None:
            url += "?token=" + token
        options.setdefault("open_timeout", 10)
        if secure:
            options.setdefault("ssl", insecure_tls())
        self._connect = websockets.connect(url, **options)
        self._socket = None

    async def _open(self):
        return JsonSocket(await self._connect)

    def __await__(self):
        return self._open().__await__()

    async def __aenter__(self):
        self._socket = await self._open()
        return self._socket

    async def __aexit__(self, *exc):
        await self._socket.close()


def start_discovery_probe(config_dir, *args, hostname=None, stderr=False):
    """The discovery probe (KORVANET_DISCOVERY_PROBE) in the hermetic environment, with HOSTNAME when
    given; talked to by pipes (text), ended by closing its standard input."""
    env = process_env(config_dir, config_dir, os.path.join(config_dir, "journal.jsonl"), {"HOSTNAME": hostname})
    return subprocess.Popen([os.environ["KORVANET_DISCOVERY_PROBE"], *args], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE if stderr else None, text=True)


class BridgeHarness:
    """The command bridge's harness process (KORVANET_BRIDGE_HARNESS): calls go in as JSON lines,
    answers come out as JSON lines. `extra_env` is added to the fixed environment; `config_dir` is an
    existing configuration directory to use (kept at close); `launcher` a command to start it through."""

    def __init__(self, extra_env=None, config_dir=None, launcher=None):
        self.dir = tempfile.mkdtemp(prefix="korvanet-bridge-")
        self.config_dir = config_dir or os.path.join(self.dir, "config")
        env = process_env(self.dir, self.config_dir, os.path.join(self.dir, "journal.jsonl"),
                          {"COMPUTERNAME": "Bridge Desk", **(extra_env or {})})
        self.process = subprocess.Popen(list(launcher or []) + [os.environ["KORVANET_BRIDGE_HARNESS"]], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def send(self, name, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "name": name, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        return self.next_id

    def answer(self, limit=30):
        return self.lines.get(timeout=limit)

    def call(self, name, args=None, limit=30):
        """The answer of one call: ("value", v) or ("error", text)."""
        sent = self.send(name, args)
        reply = self.answer(limit)
        assert reply.get("id") == sent, (name, reply)
        return ("value", reply["value"]) if "value" in reply else ("error", reply["error"])

    def value(self, name, args=None, limit=30):
        kind, result = self.call(name, args, limit)
        assert kind == "value", (name, result)
        return result

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code
