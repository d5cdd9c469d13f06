"""The page under the real web view without the program: the built page served from a local HTTP
server behind a test-only stand-in of the shell (page_stub.js), driven by WebKitWebDriver with
MiniBrowser. Needs an X display (the tests run under xvfb-run)."""
import contextlib
import functools
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
# The policy the shell serves the page with; the stand-in page carries it too, so the page is
# exercised under the same rules.
POLICY = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data: blob: http: https:; font-src 'self' data:; "
          "connect-src 'self' app: http: https: ws: wss:; object-src 'none'; base-uri 'none'; "
          "frame-src 'none'; form-action 'none'")

STUB_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="%s">
<title>Korvanet</title>
<link rel="stylesheet" href="/app.css">
<script src="/page_stub.js"></script>
<script type="module" src="/app.js"></script>
</head><body><div id="app"></div></body></html>
""" % POLICY


def shell_renderer_env(environ):
    """`environ` with WebKit's renderer as the shell picks it for its own web view: the processor's
    where GL is software (Mesa is told to, or there is no GPU render node), unless one is set."""
    env = dict(environ)
    software = env.get("LIBGL_ALWAYS_SOFTWARE", "").lower() in ("1", "true", "y", "yes")
    if not software:
        try:
            software = not any(name.startswith("renderD") for name in os.listdir("/dev/dri"))
        except OSError:
            software = True
    if software:
        env.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StubbedPage:
    """One page build, one HTTP server and one browser session for a test class."""

    def __init__(self, screenshot_dir):
        self.screenshot_dir = screenshot_dir
        self.root = tempfile.mkdtemp(prefix="korvanet-page-")
        subprocess.run(["bash", os.path.join(SOURCE, "web", "build.sh"), self.root], check=True)
        shutil.copy(os.path.join(HERE, "page_stub.js"), self.root)
        with open(os.path.join(self.root, "stub.html"), "w", encoding="utf-8") as f:
            f.write(STUB_PAGE)
        self.http_port = free_port()
        handler = functools.partial(_Quiet, directory=self.root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.http_port), handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.driver_port = free_port()
        # MiniBrowser and its web process inherit the driver's environment.
        self.driver_process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.driver_port],
                                               env=shell_renderer_env(os.environ),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options = Options()
        options.binary_location = MINIBROWSER
        options.add_argument("--automation")
        # The web view as the shell sets it up: each frame composites only what it changed.
        options.add_argument("--features=+UseDamagingInformationForCompositing")
        deadline = time.monotonic() + 20
        while True:
            try:
                self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % self.driver_port, options=options)
                break
            except Exception:  # the driver is still starting
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.driver.set_window_size(1180, 820)
        # The driver runs on this machine: file inputs take a local path as it is.
        self.driver.file_detector = UselessFileDetector()

    def close(self):
        with contextlib.suppress(Exception):
            self.driver.quit()
        self.driver_process.terminate()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.driver_process.wait(10)
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.root, ignore_errors=True)

    def view_size(self, width, height):
        """Sizes the window so that its web view (the page's window) is `width` x `height`."""
        def sized():
            # The window's toolbar and borders are what its size has beyond the view's.
            outer_w, outer_h, inner_w, inner_h = self.driver.execute_script(
                "return [outerWidth, outerHeight, innerWidth, innerHeight]")
            if [inner_w, inner_h] == [width, height]:
                return True
            self.driver.set_window_size(width + outer_w - inner_w, height + outer_h - inner_h)
            return False
        self.wait_until(sized, "the view to be %d x %d" % (width, height))

    # Browsing
    def open(self, query="", link="open"):
        """Loads the page afresh and waits until its live link is `link` ("open" or "closed")."""
        self.driver.get("about:blank")
        self.driver.get("http://127.0.0.1:%d/stub.html%s" % (self.http_port, query))
        self.wait_for("#link-status .dot-" + link)
        self.wait_until(lambda: self.driver.execute_script("return document.fonts.status") == "loaded", "the fonts")

    def nav(self, screen_id):
        self.find('[data-nav="%s"]' % screen_id).click()
        self.wait_for('[data-screen="%s"]' % screen_id)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait_for(self, css, limit=10):
        try:
            return WebDriverWait(self.driver, limit, poll_frequency=0.05, ignored_exceptions=[StaleElementReferenceException]).until(
                lambda d: d.find_elements(By.CSS_SELECTOR, css) and d.find_element(By.CSS_SELECTOR, css))
        except TimeoutException:
            raise AssertionError("the page never showed " + css) from None

    def wait_until(self, condition, what, limit=10):
        try:
            return WebDriverWait(self.driver, limit, poll_frequency=0.05, ignored_exceptions=[StaleElementReferenceException]).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError("gave up waiting for " + what) from None

    def wait_idle(self):
        """Until no spinner is left on the screen."""
        self.wait_until(lambda: not self.find_all(".loading, .btn.busy"), "the screen to finish loading")

    def stub(self, expression):
        return self.driver.execute_script("return window.__stub." + expression)

    def calls(self, command=None):
        calls = self.stub("calls")
        return [c for c in calls if command is None or c["command"] == command]

    def screenshot(self, name):
        os.makedirs(self.screenshot_dir, exist_ok=True)
        path = os.path.join(self.screenshot_dir, name + ".png")
        # The picture is taken of what was last painted: let the latest changes reach the screen.
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        self.driver.save_screenshot(path)
        return path
