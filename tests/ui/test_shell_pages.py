"""The desktop application's page set as a person meets it: the page titled "Korvanet Desktop" in the
window "Korvanet", the logo where the brand shows, the font's licence and the version module served
from app://localhost/; a web process that dies is replaced by a new one showing the page live again,
on the screen it showed; where GL is software, WebKit's processor renderer draws the page; a signal
to end the program ends it as closing its window does."""
import contextlib
import os
import re
import signal
import subprocess
import unittest

import ui_support
from selenium.common.exceptions import WebDriverException
from ui_support import (PAGE_URL, AttachedDriver, By, DesktopSession, ProgramProcess, children_of, free_port, invoke,
                        screenshot, tcp_open, wait_for, x_pixel, x_pixels, x_windows)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE_FILES = {
    "/index.html": "text/html; charset=utf-8",
    "/app.js": "text/javascript; charset=utf-8",
    "/app.css": "text/css; charset=utf-8",
    "/version.js": "text/javascript; charset=utf-8",
    "/fonts/Inter-Regular.otf": "font/otf",
    "/fonts/Inter-Medium.otf": "font/otf",
    "/fonts/Inter-SemiBold.otf": "font/otf",
    "/fonts/Inter-Bold.otf": "font/otf",
    "/korvanet-logo.png": "image/png",
    "/korvanet-logo-clean.png": "image/png",
    "/licenses/Inter-OFL.txt": "text/plain; charset=utf-8",
}


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(korvanet VERSION ([0-9.]+)", f.read()).group(1)


def web_processes(pid):
    """The page's web processes of the program `pid`: its own children, never any other program's."""
    # The kernel keeps 15 characters of a process's name.
    return [p for p in children_of(pid) if ui_support.process_name(p).startswith("WebKitWebProces")]


def quit_quietly(driver):
    with contextlib.suppress(WebDriverException):
        driver.quit()


def link_text(driver):
    return driver.execute_script("const e = document.getElementById('link-status'); return e ? e.innerText.trim() : null")


def fresh_and_live(driver):
    """The page shown anew (none of the old page's marks) with its live link open; false while it is
    still on its way, as a driver attached before it loaded sees it."""
    try:
        return driver.current_url.startswith(PAGE_URL) and driver.execute_script(
            "return document.readyState === 'complete' && window.__beforeTheEnd === undefined") \
            and link_text(driver) == "Live"
    except WebDriverException:
        return False


class PageSetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = DesktopSession()
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def test_title_files_licence_and_version(self):
        self.assertEqual(self.driver.title, "Korvanet Desktop")
        self.assertEqual(len(wait_for(x_windows, "the window titled Korvanet")), 1)
        served = self.driver.execute_async_script("""
            const [paths, done] = arguments;
            Promise.all(paths.map(p => fetch(p).then(async r => [p, r.status, r.headers.get('content-type'),
                                                                  (await r.text()).split('\\n')[0]])))
              .then(done, e => done(String(e)));""", sorted(PAGE_FILES))
        got = {path: (status, ctype) for path, status, ctype, _ in served}
        self.assertEqual(got, {path: (200, ctype) for path, ctype in PAGE_FILES.items()})
        first_lines = {path: line for path, _, _, line in served}
        self.assertEqual(first_lines["/licenses/Inter-OFL.txt"],
                         "Copyright 2016-2022 The Inter Project Authors <rasmus@notion.se>")
        version = self.driver.execute_async_script("""
            const done = arguments[0];
            import('/version.js').then(m => m.appVersion()).then(done, e => done('error: ' + e));""")
        self.assertEqual(version, project_version())
        self.assertEqual(invoke(self.driver, "app_version")["value"], project_version())

    def test_logo_shows_where_the_brand_shows(self):
        logo = wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, '.brand [data-testid="brand-logo"]'),
                        "the logo in the brand")[0]
        wait_for(lambda: self.driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth", logo),
                 "the logo to load")
        self.assertEqual(self.driver.execute_script(
            "const i = arguments[0]; return [i.naturalWidth, i.naturalHeight, i.width, i.height,"
            " new URL(i.src).pathname]", logo), [256, 256, 30, 30, "/korvanet-logo.png"])
        # Beside the product name, above the first section.
        brand = self.driver.find_element(By.CSS_SELECTOR, ".brand")
        self.assertEqual(brand.text.strip(), "Korvanet")
        name = brand.find_element(By.CSS_SELECTOR, ".brand-name")
        self.assertLess(logo.rect["x"] + logo.rect["width"], name.rect["x"] + 1)
        self.assertLess(abs((logo.rect["y"] + logo.rect["height"] / 2) - (name.rect["y"] + name.rect["height"] / 2)), 4)
        # What a person sees there: the logo's own square, not the sidebar behind it.
        screenshot(self.driver, "shell-brand-logo")
        png = self.driver.get_screenshot_as_png()
        x, y = int(logo.rect["x"] + 6), int(logo.rect["y"] + 6)
        red, green, blue = pixel_at(png, x, y)
        self.assertTrue(blue > 150 and green < 200 and red < 160, (red, green, blue))


    def test_the_window_shows_each_change_where_it_happens(self):
        # The window is composited from what each frame changed: a small change reaches the window
        # where it happened, and after a change of screen no part of the window shows the old one.
        window = wait_for(x_windows, "the window titled Korvanet")[0]
        dot = wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#link-status .dot-open"), "the live dot")[0]
        centre = (dot.rect["x"] + dot.rect["width"] / 2, dot.rect["y"] + dot.rect["height"] / 2)
        for colour in [(255, 0, 0), (0, 0, 255), (255, 255, 0)]:
            self.driver.execute_script("arguments[0].style.background = arguments[1]", dot, "rgb(%d, %d, %d)" % colour)
            wait_for(lambda: near(x_pixel(window["id"], *centre), colour), "the dot in %s in the window" % (colour,))
        self.driver.execute_script("arguments[0].style.background = ''", dot)
        width, height = self.driver.execute_script("return [innerWidth, innerHeight]")
        grid = [(x, y) for y in range(4, height - 4, 23) for x in range(4, width - 4, 31)]
        for screen in ["pairing", "deck", "devices"]:
            self.driver.find_element(By.CSS_SELECTOR, '[data-nav="%s"]' % screen).click()
            wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, '[data-screen="%s"]' % screen), screen)
            differing = []

            def window_matches_page():
                page = png_pixels(self.driver.get_screenshot_as_png(), grid)
                shown = x_pixels(window["id"], grid)
                differing[:] = [point for point, a, b in zip(grid, page, shown) if not near(a, b)]
                return not differing

            try:
                wait_for(window_matches_page, "the window to show the %s screen" % screen, 20)
            except AssertionError:
                self.fail("the window differs from the %s screen at %d of %d points: %s" %
                          (screen, len(differing), len(grid), differing[:20]))
        screenshot(self.driver, "shell-after-small-changes")


class WebProcessTest(unittest.TestCase):
    def test_a_dead_web_process_is_replaced_and_the_page_is_live_again_where_it_was(self):
        inspector = free_port()
        app = ProgramProcess(["--automation"], env=AttachedDriver.program_env(inspector))
        self.addCleanup(app.close)
        attached = AttachedDriver(inspector, app.tmp)
        self.addCleanup(attached.stop)
        driver = attached.session()
        self.addCleanup(lambda: quit_quietly(driver))
        wait_for(lambda: fresh_and_live(driver), "the page to be live", 120)
        # A state a fresh page does not have: another screen and a mark of this page's own.
        driver.find_element(By.CSS_SELECTOR, '[data-nav="pairing"]').click()
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '[data-screen="pairing"]'), "the pairing screen")
        driver.execute_script("window.__beforeTheEnd = true;")
        window = wait_for(x_windows, "the window")

        # Only the web process of this test's own program: a child of its process.
        killed = wait_for(lambda: web_processes(app.proc.pid), "the web process")
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # A kill is a crash to WebKit: the line says that the process ended and the reason WebKit gives.
        line = "[korvanet] the page's web process ended (WebKit's reason: crashed); loading the page again"
        wait_for(lambda: line in app.stderr(), "the line on standard error", 60)
        # The driver ends its session with the page's process: the page is seen through a new one.
        quit_quietly(driver)
        driver = attached.session()
        wait_for(lambda: fresh_and_live(driver), "the page to load again and be live", 120)
        # Back on the screen the user was on, its item marked, not on the start screen.
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '[data-screen="pairing"]'), "the pairing screen again")
        self.assertEqual(driver.current_url, PAGE_URL + "#pairing")
        self.assertEqual([e.get_attribute("data-nav") for e in driver.find_elements(By.CSS_SELECTOR, ".nav-item.active")],
                         ["pairing"])
        fresh = web_processes(app.proc.pid)
        self.assertTrue(fresh and set(fresh).isdisjoint(killed), (fresh, killed))
        # A click does what it did before, and the window shows it: the item is marked there.
        driver.find_element(By.CSS_SELECTOR, '[data-nav="devices"]').click()
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, '[data-screen="devices"]'), "the devices screen")
        self.assertEqual([w["id"] for w in x_windows()], [w["id"] for w in window])
        item = driver.find_element(By.CSS_SELECTOR, '[data-nav="devices"]').rect
        left = driver.find_element(By.CSS_SELECTOR, '[data-nav="pairing"]').rect
        dot = driver.find_element(By.CSS_SELECTOR, "#link-status .dot-open").rect
        # (what, where in the window, the colour shown there: the active item's edge, the sidebar at the
        # edge of the item active before the end, the open link's dot)
        for what, x, y, colour in [
                ("the active item's edge", item["x"] + 1, item["y"] + item["height"] / 2, (0x81, 0x8C, 0xF8)),
                ("the item left", left["x"] + 1, left["y"] + left["height"] / 2, (0x0F, 0x17, 0x2A)),
                ("the live dot", dot["x"] + dot["width"] / 2, dot["y"] + dot["height"] / 2, (0x22, 0xC5, 0x5E))]:
            wait_for(lambda: near(x_pixel(window[0]["id"], x, y), colour),
                     "%s in the window" % what, 60)
        self.assertEqual(app.stderr().count(line), 1, app.stderr())
        screenshot(driver, "shell-after-web-process")


def environment_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = f.read().decode("utf-8", "replace").split("\0")
    return dict(entry.split("=", 1) for entry in entries if "=" in entry)


class RendererTest(unittest.TestCase):
    def test_the_page_is_drawn_by_the_processor_where_gl_is_software(self):
        # GL is software here (the tests tell Mesa so): WebKit's processor renderer, unless the
        # user's environment picks one. (the variable as given, as the web process has it)
        for given, expected in [(None, "1"), ("0", "0")]:
            with self.subTest(given=given):
                env = {} if given is None else {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": given}
                with ProgramProcess(env=env) as app:
                    web = wait_for(lambda: web_processes(app.proc.pid), "the web process", 60)
                    self.assertEqual(environment_of(web[0]).get("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), expected)
                    wait_for(x_windows, "the window", 60)


class SignalTest(unittest.TestCase):
    def test_a_signal_ends_the_program_as_closing_its_window_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), ProgramProcess() as app:
                # A program that ends first (one that handed its command line to another) says why.
                try:
                    wait_for(lambda: x_windows() or app.proc.poll() is not None, "the window", 60)
                except AssertionError:
                    self.fail("no window in 60 s; the top-level windows: %s; the program's standard error:\n%s" %
                              (subprocess.run(["xwininfo", "-root", "-children"], capture_output=True,
                                              text=True).stdout, app.stderr()))
                self.assertIsNone(app.proc.poll(), app.stderr())
                wait_for(lambda: tcp_open(4177), "the companion server on 4177", 60)
                app.proc.send_signal(sig)
                self.assertEqual(app.wait(60), 0, app.stderr())
                self.assertEqual(x_windows(), [])
                self.assertFalse(tcp_open(4177))
                self.assertNotIn("[korvanet]", app.stderr())


def near(a, b):
    return all(abs(p - q) <= 24 for p, q in zip(a, b))


def pixel_at(png, x, y):
    """The (r, g, b) of one pixel of an 8-bit RGB or RGBA PNG without interlacing."""
    return png_pixels(png, [(x, y)])[0]


def png_pixels(png, points):
    """The (r, g, b) of each (x, y) of `points` in an 8-bit RGB or RGBA PNG without interlacing."""
    import struct
    import zlib
    pos, chunks = 8, []
    width = height = colour = None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", data[:10])
            assert depth == 8 and colour in (2, 6) and data[12] == 0, data
        elif kind == b"IDAT":
            chunks.append(data)
        pos += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    last = max(int(y) for _, y in points)
    rows, previous = [], bytearray(stride)
    for row in range(last + 1):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            upper_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else upper_left)) & 255
        rows.append(line)
        previous = line
    return [tuple(rows[int(y)][int(x) * channels:int(x) * channels + 3]) for x, y in points]


if __name__ == "__main__":
    ui_support.main()
