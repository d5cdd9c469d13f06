"""The desktop application's shell as a person meets it: one window "main" of 1180 x 820 titled
"Korvanet" with its own icon, showing the page from app://localhost/, the page's command channel, the content
security policy, a single instance, headless mode beside it, and closing the window."""
import json
import os
import re
import signal
import struct
import subprocess
import time
import unittest
import zlib

import ui_support
from ui_support import (DesktopSession, ProgramProcess, close_window, invoke, screenshot, tcp_open, wait_for,
                        x_windows)


class ShellWithDriverTest(unittest.TestCase):
    """One program for the cases that only look at it (it starts in seconds, not milliseconds)."""

    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession()
        cls.driver = cls.session.driver
        # The window as it first shows, before any case changes it; the page has painted by then.
        wait_for(lambda: cls.driver.execute_script("return document.fonts.status") == "loaded", "the fonts")
        time.sleep(0.5)
        screenshot(cls.driver, "shell-main")

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def test_window_title_size_and_page(self):
        windows = wait_for(x_windows, "the window")
        self.assertEqual(len(windows), 1, windows)
        self.assertEqual((windows[0]["width"], windows[0]["height"]), (1180, 820))
        rect = self.driver.get_window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1180, 820))
        # The page the window opens, its address naming the screen shown.
        self.assertEqual(self.driver.current_url, "app://localhost/index.html#overview")
        self.assertTrue(self.driver.execute_script("return document.getElementById('app') !== null"))

    def test_window_shows_its_own_icon_at_every_size(self):
        window = wait_for(x_windows, "the window")[0]
        out = subprocess.run(["xprop", "-id", str(window["id"]), "-len", "16000000", "-notype", "-f", "_NET_WM_ICON",
                              "32c", "_NET_WM_ICON"], check=True, capture_output=True, text=True).stdout
        values = [int(v) for v in out.split("=", 1)[1].split(",")]
        icons = {}
        while values:
            width, height = values[0], values[1]
            icons[(width, height)] = values[2:2 + width * height]
            self.assertEqual(len(icons[(width, height)]), width * height)
            values = values[2 + width * height:]
        self.assertEqual(sorted(icons), [(n, n) for n in (16, 24, 32, 48, 64, 128, 256)])
        for (size, _), pixels in icons.items():
            with self.subTest(size=size):
                alpha = [p >> 24 for p in pixels]
                # A drawn picture: rounded corners left clear, the middle covered.
                self.assertEqual(alpha[0], 0)
                self.assertEqual(alpha[(size // 2) * size + size // 2], 255)
        write_png(os.path.join(ui_support.SCREENSHOTS, "shell-icon-256.png"), 256, icons[(256, 256)])

    def test_fonts_never_hide_the_text_and_every_weight_loads(self):
        # Text shows in the fallback face until a face has loaded, bold texts included.
        faces = self.driver.execute_script(
            "return Array.from(document.fonts).map(f => [f.family, f.weight, f.display, f.status])")
        self.assertEqual(sorted(faces), [["Inter", w, "swap", "loaded"] for w in ("400", "500", "600", "700")])

    def test_window_cannot_be_made_smaller_than_its_minimum(self):
        try:
            self.driver.set_window_rect(width=600, height=400)
            rect = wait_for(lambda: (lambda r: r if r["width"] != 1180 else None)(self.driver.get_window_rect()),
                            "the window to be resized", 5)
            self.assertEqual((rect["width"], rect["height"]), (900, 640))
            self.driver.set_window_rect(width=1400, height=900)
            rect = wait_for(lambda: (lambda r: r if r["width"] == 1400 else None)(self.driver.get_window_rect()),
                            "the window to grow", 5)
            self.assertEqual(rect["height"], 900)
        finally:
            self.driver.set_window_rect(width=1180, height=820)
            wait_for(lambda: self.driver.get_window_rect()["width"] == 1180, "the window's first size", 5)

    def test_page_files_come_from_the_page_set(self):
        # The style sheet is served with its media type (a sheet without it would have no rules).
        sheets = self.driver.execute_script(
            "return Array.from(document.styleSheets).map(s => [s.href, s.cssRules.length])")
        self.assertTrue(any(href.startswith("app://localhost/") and rules > 0 for href, rules in sheets), sheets)
        served = self.driver.execute_async_script("""
            const done = arguments[0];
            fetch('/index.html').then(r => done([r.headers.get('content-type'),
                                                 r.headers.get('content-security-policy')]));""")
        self.assertEqual(served[0], "text/html; charset=utf-8")
        self.assertEqual(len(served[1]), 256)
        status = self.driver.execute_async_script("""
            const done = arguments[0];
            Promise.all(['/index.html', '/Index.html', '/missing.js'].map(p => fetch(p).then(r => r.status, () => 0)))
              .then(done);""")
        self.assertEqual(status, [200, 404, 404])

    def test_commands_over_the_invoke_channel(self):
        endpoint = invoke(self.driver, "server_endpoint")
        self.assertNotIn("error", endpoint)
        value = endpoint["value"]
        self.assertEqual([k for k in re.findall(r'"(\w+)":', endpoint["text"]) if k in value],
                         ["baseUrl", "wsUrl", "desktopName", "authToken", "lanAddresses"])
        self.assertEqual(value["baseUrl"], "http://127.0.0.1:4177")
        self.assertEqual(value["wsUrl"], "ws://127.0.0.1:4177/ws")
        self.assertRegex(value["authToken"], "^[0-9a-f]{64}$")
        cases = [
            ({"command": "no_such_command", "args": {}}, "no_such_command"),
            ({"command": "set_autostart_enabled", "args": {}}, "enabled"),
            ({"args": {}}, "invalid UI command message: missing field `command`"),
            ({"command": "server_endpoint", "args": []}, "invalid UI command message: `args` must be an object"),
        ]
        for message, text in cases:
            with self.subTest(message=message):
                got = invoke(self.driver, None, raw=json.dumps(message))
                self.assertIn("error", got, got)
                self.assertIn(text, got["error"])
        got = invoke(self.driver, None, raw="{not json")
        self.assertTrue(got["error"].startswith("invalid UI command message: "), got)

    def test_commands_answered_from_other_threads(self):
        # A task command (on the runtime's threads) and an inline one, several in flight at once.
        results = self.driver.execute_async_script("""
            const done = arguments[0];
            const call = c => window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({command: c, args: {}}))
              .then(r => JSON.parse(r), e => ({error: String(e.message || e)}));
            Promise.all([call('startup_preflight_status'), call('pairing_status'), call('startup_preflight_status')])
              .then(done);""")
        self.assertEqual(len(results), 3)
        for status in (results[0], results[2]):
            self.assertNotIn("error", status, status)
            self.assertEqual([c["id"] for c in status["checks"]],
                             ["installation", "input", "network", "usb", "drivers", "webcam", "connections"])

    def test_inline_script_is_refused_and_inline_style_applied(self):
        got = self.driver.execute_async_script("""
            const done = arguments[0];
            let violation = null;
            document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
            const script = document.createElement('script');
            script.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(script);
            const box = document.createElement('div');
            box.setAttribute('style', 'color: rgb(1, 2, 3)');
            document.body.appendChild(box);
            setTimeout(() => done({ran: window.__inlineRan === true, violation,
                                   color: getComputedStyle(box).color}), 200);""")
        self.assertFalse(got["ran"])
        self.assertTrue(got["violation"] and got["violation"].startswith("script-src"), got)
        self.assertEqual(got["color"], "rgb(1, 2, 3)")

    def test_services_start_with_the_window(self):
        wait_for(lambda: tcp_open(4177), "the companion server on 4177")
        status = invoke(self.driver, "start_companion_services")
        self.assertNotIn("error", status, status)
        self.assertTrue(status["value"]["servicesStarted"])

    def test_second_launch_hands_over_and_exits(self):
        before = wait_for(x_windows, "the window")
        with ProgramProcess(env={"KORVANET_CONFIG_DIR": self.session.config_dir}, home=self.session.home) as second:
            self.assertEqual(second.wait(60), 0, second.stderr())
            self.assertEqual(second.stdout(), "")
        time.sleep(0.5)
        self.assertTrue(self.session.running())
        after = x_windows()
        self.assertEqual([w["id"] for w in after], [w["id"] for w in before])
        self.assertNotIn("error", invoke(self.driver, "server_endpoint"))

    def test_headless_beside_the_desktop(self):
        with ProgramProcess(["--headless"], env={"KORVANET_PORT": "4300"}) as headless:
            wait_for(lambda: "Press Ctrl+C to terminate" in headless.stdout(), "the headless banner")
            self.assertIn("  Listening on http://0.0.0.0:4300\n", headless.stdout())
            wait_for(lambda: tcp_open(4300), "headless mode's listener")
            self.assertTrue(tcp_open(4177))
            headless.proc.send_signal(2)
            self.assertEqual(headless.wait(30), 0, headless.stderr())
        self.assertTrue(self.session.running())
        self.assertEqual(len(x_windows()), 1)


def write_png(path, size, argb):
    """The window system's ARGB pixels as an RGBA PNG picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"".join(struct.pack("BBBB", p >> 16 & 255, p >> 8 & 255, p & 255, p >> 24 & 255)
                                        for p in argb[y * size:(y + 1) * size]) for y in range(size))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ShellRestartTest(unittest.TestCase):
    def test_restart_starts_the_program_again(self):
        session = DesktopSession()
        self.addCleanup(session.stop)
        first = session.pid
        wait_for(lambda: tcp_open(4177), "the companion server on 4177")
        # The command is never answered: the window closes and the program starts anew.
        session.driver.execute_script("""setTimeout(() => window.webkit.messageHandlers.invoke.postMessage(
            JSON.stringify({command: 'restart_app', args: {}})), 100);""")
        wait_for(lambda: not session.running(), "the first program to end")
        # The new program is told from any other korvanet by the session's process group.
        again = wait_for(lambda: session.programs() - {first}, "the program to start again", 60)
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in session.programs() & again])
        # A bound only: under load the new program and its web process take a while to map a window.
        window = wait_for(lambda: (lambda w: w[0] if w else None)(x_windows()), "the new window", 180)
        self.assertEqual((window["width"], window["height"]), (1180, 820))
        wait_for(lambda: tcp_open(4177), "the new program's companion server", 60)
        close_window(window["id"])
        wait_for(lambda: not (session.programs() & again), "the new program to end after its window closed", 60)


class ShellCloseTest(unittest.TestCase):
    def test_closing_the_window_exits_0(self):
        with ProgramProcess() as app:
            window = wait_for(lambda: (lambda w: w[0] if w else None)(x_windows()), "the window", 60)
            self.assertEqual((window["width"], window["height"]), (1180, 820))
            wait_for(lambda: tcp_open(4177), "the companion server on 4177", 60)
            close_window(window["id"])
            self.assertEqual(app.wait(60), 0, app.stderr())
            self.assertEqual(x_windows(), [])
            self.assertFalse(tcp_open(4177))
            self.assertNotIn("[korvanet]", app.stderr())

    def test_desktop_start_without_a_display_is_fatal(self):
        with ProgramProcess(env={"DISPLAY": ":987"}) as app:
            self.assertEqual(app.wait(60), 101)
            lines = app.stderr().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("failed to build Korvanet desktop app: cannot open display"), lines)


if __name__ == "__main__":
    ui_support.main()
