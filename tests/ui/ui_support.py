"""The desktop application driven as a person sees it: the running program under Xvfb with a session
bus (tests/ui/run_ui.sh provides both), its web view driven by WebKitWebDriver through Selenium.

`DesktopSession` starts the program through WebKitWebDriver (with "--automation") with its own
home and configuration directory and returns a Selenium driver; `AttachedDriver` drives a program
started here instead; `invoke` calls a UI command over the page's channel; `screenshot` saves a PNG
under the build tree's ui-screenshots folder; `x_windows`, `x_pixel` and `close_window` see, read
and close the program's windows as the window system does."""
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By  # noqa: F401 (for the tests' use)
from selenium.webdriver.webkitgtk.options import Options

WEBDRIVER = "/usr/bin/WebKitWebDriver"
# The korvanet executable and the screenshot folder; main() takes them from the command line.
EXECUTABLE = None
SCREENSHOTS = None
PAGE_URL = "app://localhost/index.html"


def main():
    """Runs the calling file's unittest cases: `test.py [unittest options] <screenshot dir> <korvanet>`."""
    global EXECUTABLE, SCREENSHOTS
    if len(sys.argv) < 3:
        sys.exit("usage: %s [unittest options] <screenshot dir> <korvanet executable>" % sys.argv[0])
    EXECUTABLE = sys.argv.pop()
    SCREENSHOTS = sys.argv.pop()
    os.makedirs(SCREENSHOTS, exist_ok=True)
    unittest.main(module="__main__", verbosity=2)


def wait_for(condition, what, limit=30.0):
    """Polls `condition` until it gives a true value (returned) or fails after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = condition()
        except StaleElementReferenceException:
            # The page drew the element again between the look-up and its use: look again.
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_open(port, host="127.0.0.1"):
    with contextlib.suppress(OSError), socket.create_connection((host, port), timeout=1):
        return True
    return False


def app_env(home, config_dir, extra=None):
    """The program's environment: the display and session bus of run_ui.sh, its own home and
    configuration directory, the sanitizer options of the test run."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR"),
        "DISPLAY": os.environ.get("DISPLAY"),
        "XAUTHORITY": os.environ.get("XAUTHORITY"),
        "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
        "KORVANET_CONFIG_DIR": config_dir,
        "KORVANET_EMULATION_JOURNAL": os.path.join(home, "journal.jsonl"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
        "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", ""),
        "TSAN_OPTIONS": os.environ.get("TSAN_OPTIONS", ""),
        # No GPU here: software rendering; no accessibility bus.
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "NO_AT_BRIDGE": "1",
    }
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


def children_of(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def process_name(pid):
    with contextlib.suppress(OSError):
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    return ""


def process_ended(pid):
    """Whether `pid` is gone or only waits to be reaped: it holds no file, socket or bus name."""
    with contextlib.suppress(OSError):
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    return True


class DesktopSession:
    """The program started by WebKitWebDriver in automation mode. `driver` is the Selenium driver of
    the window "main"; `pid` the program's process; `config_dir` its configuration directory
    (prepare(config_dir) fills it before the start). Ended with stop() or as a context manager."""

    def __init__(self, prepare=None, env=None, config_dir=None):
        assert EXECUTABLE, "no korvanet executable: run the test through ui_support.main()"
        self.tmp = tempfile.mkdtemp(prefix="korvanet-ui-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        if prepare:
            os.makedirs(self.config_dir, exist_ok=True)
            prepare(self.config_dir)
        self.env = app_env(self.home, self.config_dir, env)
        self.port = free_port()
        self.driver_log_path = os.path.join(self.tmp, "webdriver.log")
        self.driver = None
        self.pid = None
        with open(self.driver_log_path, "wb") as log:
            # A process group of its own: the program it starts, and any program that one starts
            # again, stay in it, so the session can tell its programs from any other on the machine.
            self.webdriver = subprocess.Popen([WEBDRIVER, "--port=%d" % self.port], env=self.env, stdout=log,
                                              stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_for(lambda: tcp_open(self.port), "WebKitWebDriver to listen", 20)
            options = Options()
            options.binary_location = EXECUTABLE
            # WebKitWebDriver starts a binary of its capabilities with exactly their arguments (only
            # its default browser gets "--automation" from it), so the flag is given here.
            options.add_argument("--automation")
            # The program's application information as the shell gives it to the automation session.
            options.set_capability("browserName", "Korvanet")
            self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % self.port, options=options)
            self.pid = wait_for(self._program_pid, "the program under WebKitWebDriver", 10)
            self.wait_for_page()
        except BaseException:
            self.stop()
            raise

    def _program_pid(self):
        for pid in children_of(self.webdriver.pid):
            if process_name(pid) == "korvanet":
                return pid
        return None

    def programs(self):
        """The korvanet processes of this session's process group (the first program and any it
        started again)."""
        found = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            with contextlib.suppress(OSError):
                if os.getpgid(int(entry)) == self.webdriver.pid and process_name(int(entry)) == "korvanet":
                    found.add(int(entry))
        return found

    def wait_for_page(self):
        wait_for(lambda: self.driver.current_url.startswith(PAGE_URL)
                 and self.driver.execute_script("return document.readyState") == "complete", "the page to load")

    def log(self):
        with open(self.driver_log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def running(self):
        return self.pid is not None and not process_ended(self.pid) and process_name(self.pid) == "korvanet"

    def stop(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        if self.pid is not None:
            # A program started while this one is still on its way out would hand its command line
            # over to it and exit: the next test starts one only once this one is gone.
            with contextlib.suppress(AssertionError):
                wait_for(lambda: not self.running(), "the program to end", 30)
            if self.running():
                os.kill(self.pid, signal.SIGKILL)
                wait_for(lambda: not self.running(), "the program to end after SIGKILL", 30)
        if self.webdriver.poll() is None:
            self.webdriver.terminate()
            try:
                self.webdriver.wait(10)
            except subprocess.TimeoutExpired:
                self.webdriver.kill()
                self.webdriver.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class AttachedDriver:
    """WebKitWebDriver attached to a program that is already running: one started here with
    "--automation" and `ProgramProcess(env=AttachedDriver.program_env(port))`, whose inspector
    server listens on `port`. Each session() is a new WebDriver session on the program's window, so
    one that the driver ended (it ends a session when the page's web process dies) can be followed
    by another while the program runs on."""

    def __init__(self, inspector_port, log_dir):
        self.inspector_port = inspector_port
        self.port = free_port()
        self.log_path = os.path.join(log_dir, "webdriver-attached.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([WEBDRIVER, "--port=%d" % self.port, "--target=127.0.0.1:%d" % inspector_port],
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_for(lambda: tcp_open(self.port), "WebKitWebDriver to listen", 20)

    @staticmethod
    def program_env(inspector_port):
        return {"WEBKIT_INSPECTOR_SERVER": "127.0.0.1:%d" % inspector_port}

    def session(self, limit=60):
        """A new session on the program's window; the program's inspector server may still be starting."""
        wait_for(lambda: tcp_open(self.inspector_port), "the program's inspector server", limit)
        options = Options()
        options.set_capability("browserName", "Korvanet")
        return webdriver.Remote(command_executor="http://127.0.0.1:%d" % self.port, options=options)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# The page's channel as the page calls it: {"value": answer, "text": its JSON text} or {"error": text}.
_INVOKE_SCRIPT = """
const [command, args, done] = arguments;
window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({command, args}))
  .then(reply => done({value: JSON.parse(reply), text: reply}), error => done({error: String(error && error.message || error)}));
"""


def invoke(driver, command, args=None, raw=None):
    """Calls one UI command over the page's channel; `raw` sends that message text instead."""
    if raw is not None:
        script = """
const [message, done] = arguments;
window.webkit.messageHandlers.invoke.postMessage(message)
  .then(reply => done({value: JSON.parse(reply), text: reply}), error => done({error: String(error && error.message || error)}));
"""
        return driver.execute_async_script(script, raw)
    return driver.execute_async_script(_INVOKE_SCRIPT, command, args or {})


def screenshot(driver, name):
    """Saves the web view's picture as <ui-screenshots>/<name>.png; the path."""
    path = os.path.join(SCREENSHOTS, name + ".png")
    driver.save_screenshot(path)
    return path


_WINDOW_LINE = re.compile(r'^\s*(0x[0-9a-f]+) "([^"]*)": \(("[^"]*") ("[^"]*")\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)')


def x_windows(title="Korvanet"):
    """The mapped top-level windows named `title`: [{"id", "width", "height", "x", "y"}]."""
    def root_children():
        listing = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True)
        return listing.stdout if listing.returncode == 0 else None

    # A window destroyed while xwininfo walks the tree makes it fail (BadWindow): look again.
    out = wait_for(root_children, "xwininfo to list the top-level windows", 5)
    found = []
    for line in out.splitlines():
        m = _WINDOW_LINE.match(line)
        if not m or m.group(2) != title:
            continue
        wid = int(m.group(1), 16)
        info = subprocess.run(["xwininfo", "-id", hex(wid)], capture_output=True, text=True)
        # A window gone since the listing is no longer mapped.
        if info.returncode != 0 or "Map State: IsViewable" not in info.stdout:
            continue
        found.append({"id": wid, "width": int(m.group(5)), "height": int(m.group(6)),
                      "x": int(m.group(7)), "y": int(m.group(8))})
    return found


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window_id):
    """Asks the window to close as a window manager does when its close button is pressed."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def x_pixel(window_id, x, y):
    """The (r, g, b) the window system shows at (x, y) of the window: what a person sees there."""
    return x_pixels(window_id, [(x, y)])[0]


def x_pixels(window_id, points):
    """The (r, g, b) the window system shows at each (x, y) of `points`, from one picture of the window."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                              ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    points = [(int(x), int(y)) for x, y in points]
    left, top = min(x for x, _ in points), min(y for _, y in points)
    width, height = max(x for x, _ in points) - left + 1, max(y for _, y in points) - top + 1
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        image = x11.XGetImage(display, window_id, left, top, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "no picture of window %#x at (%d, %d) %dx%d" % (window_id, left, top, width, height)
        pixels = [x11.XGetPixel(image, x - left, y - top) for x, y in points]
        x11.XDestroyImage(image)
    finally:
        x11.XCloseDisplay(display)
    return [(p >> 16 & 255, p >> 8 & 255, p & 255) for p in pixels]


class ProgramProcess:
    """The program started directly (no WebDriver), in the same hermetic environment; standard
    output and error go to files. `args`: its arguments; `env`: more variables."""

    def __init__(self, args=(), env=None, home=None, config_dir=None):
        assert EXECUTABLE, "no korvanet executable: run the test through ui_support.main()"
        self.tmp = tempfile.mkdtemp(prefix="korvanet-ui-")
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        self.env = app_env(self.home, self.config_dir, env)
        self.stdout_path = os.path.join(self.tmp, "stdout.txt")
        self.stderr_path = os.path.join(self.tmp, "stderr.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([EXECUTABLE] + list(args), env=self.env, stdout=out, stderr=err)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, limit=30):
        return self.proc.wait(limit)

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

