"""Start time and idle memory of the desktop application, in the real web view.

Run inside a private network namespace, under a virtual display and a session bus:
  tests/e2e/isolated.sh tests/ui/run_ui.sh /usr/bin/python3 bench/desktop_bench.py [runs] build/release/src/korvanet

For each run the program is started by WebKitWebDriver; the figures are measured from the process's
own start time (/proc/<pid>/stat) on the wall clock:
- page loaded: the page's load event (its navigation timing);
- first call answered: a UI command sent over the page's channel as soon as the driver holds the
  page, answered (an upper bound of the page's own first call: it includes the driver's start);
- first paint with text: the page's first contentful paint (its paint timing);
- window mapped, and first picture in the window: what the window system shows, sampled every
  25 ms from before the start: the window mapped, then the first sample of the window in which at
  least 90% of a grid of points show what the window shows at idle (5 s after the page loaded);
- resident memory at idle, 5 s after the page loaded: the program's own process, and the web
  view's processes (WebKitWebProcess, WebKitNetworkProcess) beside it;
- idle processor time of the web process on each screen (last run only): the screen is opened,
  left 6 s to settle (the first drawing of a long screen keeps the software renderer busy for up to
  5 s here), then the web process's user and system time over 10 s, as a share of one core.
  The companion server sends its "system" patch once a second meanwhile.

The shell picks WebKit's renderer (the processor's where GL is software); to measure one of them,
set WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 (processor) or 0 (GL) in the environment of the command.
"""
import ctypes
import threading
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import ui_support  # noqa: E402


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime in /proc/stat")


def process_start_epoch(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[19])  # starttime, field 22 of stat
    return boot_time() + ticks / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    found = []
    for child in ui_support.children_of(pid):
        found.append(child)
        found += descendants(child)
    return found


SCREENS = ["overview", "pairing", "devices", "deck", "second-screen", "usb", "computers", "setup", "settings",
           "updates"]


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def web_processes(pid):
    return [p for p in descendants(pid) if ui_support.process_name(p).startswith("WebKitWebProces")]


SETTLE_S = 6.0


class WindowWatch:
    """Samples the window titled Korvanet as the window system shows it, on a thread of its own,
    from before the program starts: when it was first mapped, and its picture at a grid of points
    every `period` seconds (wall clock), until stop()."""

    def __init__(self, period=0.025):
        self.period = period
        self.mapped = None
        self.samples = []  # (wall-clock time, [(r, g, b) per grid point])
        self.window = None
        self.grid = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set() and self.window is None:
            found = ui_support.x_windows()
            if found:
                self.mapped = time.time()
                self.window = found[0]
                break
            self._stop.wait(self.period)
        if self.window is None:
            return
        width, height = self.window["width"], self.window["height"]
        self.grid = [(x, y) for y in range(8, height - 8, 40) for x in range(8, width - 8, 40)]
        x11 = ctypes.CDLL("libX11.so.6")
        # A picture asked for while the window is not yet viewable is an X error, which would end
        # the process: ignored, the sample is skipped.
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._handler = handler_type(lambda display, event: 0)
        x11.XSetErrorHandler.argtypes = [handler_type]
        x11.XSetErrorHandler(self._handler)
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetPixel.restype = ctypes.c_ulong
        x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(None)
        try:
            while not self._stop.is_set():
                at = time.time()
                image = x11.XGetImage(display, self.window["id"], 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
                if image:
                    pixels = [x11.XGetPixel(image, x, y) for x, y in self.grid]
                    x11.XDestroyImage(image)
                    self.samples.append((at, [(p >> 16 & 255, p >> 8 & 255, p & 255) for p in pixels]))
                self._stop.wait(self.period)
        finally:
            x11.XCloseDisplay(display)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def first_picture(self, share=0.9):
        """When the window first showed (at `share` of the grid) what its last sample shows."""
        if not self.samples:
            return None
        final = self.samples[-1][1]

        def near(a, b):
            return all(abs(p - q) <= 24 for p, q in zip(a, b))

        for at, pixels in self.samples:
            if sum(near(a, b) for a, b in zip(pixels, final)) >= share * len(final):
                return at
        return None


def idle_cpu_per_screen(session, settle=SETTLE_S, window=10.0):
    driver = session.driver
    ui_support.wait_for(lambda: driver.execute_script(
        "return !!document.querySelector('#link-status .dot-open')"), "the live link", 60)
    shares = {}
    for screen in SCREENS:
        driver.execute_script("document.querySelector(arguments[0]).click()", '[data-nav="%s"]' % screen)
        time.sleep(settle)
        before = {p: cpu_seconds(p) for p in web_processes(session.pid)}
        time.sleep(window)
        after = {p: cpu_seconds(p) for p in web_processes(session.pid)}
        if set(after) != set(before):
            sys.exit("the web processes changed while %s was measured: %s, then %s" % (screen, sorted(before), sorted(after)))
        shares[screen] = 100.0 * sum(after[p] - before[p] for p in before) / window
    return shares


def renderer_env():
    """The renderer asked for in this command's environment, for the program."""
    name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING"
    return {name: os.environ[name]} if name in os.environ else {}


def one_run(measure_screens=False):
    watch = WindowWatch()
    try:
        session = ui_support.DesktopSession(env=renderer_env())
    except BaseException:
        watch.stop()
        raise
    try:
        driver = session.driver
        started = process_start_epoch(session.pid)
        answered = driver.execute_async_script("""
            const done = arguments[0];
            window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({command: 'server_endpoint', args: {}}))
              .then(() => done(Date.now()), () => done(null));""") / 1000.0
        loaded = driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return performance.timeOrigin + n.loadEventEnd;") / 1000.0
        painted = ui_support.wait_for(lambda: driver.execute_script(
            "const p = performance.getEntriesByName('first-contentful-paint')[0];"
            "return p ? performance.timeOrigin + p.startTime : null;"), "the first contentful paint") / 1000.0
        time.sleep(5)
        watch.stop()
        if watch.mapped is None or watch.first_picture() is None:
            sys.exit("the window was never seen (%d samples)" % len(watch.samples))
        ours = rss_kib(session.pid)
        web = sum(rss_kib(p) for p in descendants(session.pid)
                  if ui_support.process_name(p).startswith("WebKit"))
        result = {"loaded": loaded - started, "answered": answered - started, "painted": painted - started,
                  "mapped": watch.mapped - started, "picture": watch.first_picture() - started,
                  "rss": ours, "web_rss": web}
        if measure_screens:
            result["screens"] = idle_cpu_per_screen(session)
        return result
    finally:
        watch.stop()
        session.stop()


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    ui_support.EXECUTABLE = args[-1]
    runs = int(args[0]) if len(args) > 1 else 5
    results = [one_run(measure_screens=(i == runs - 1)) for i in range(runs)]

    def figure(key, scale, unit):
        values = sorted(r[key] * scale for r in results)
        return "median %.0f %s (min %.0f, max %.0f)" % (statistics.median(values), unit, values[0], values[-1])

    renderer = os.environ.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")
    print("desktop application, %d runs, renderer %s" % (
        runs, "as the shell picks it" if renderer is None else "WEBKIT_SKIA_ENABLE_CPU_RENDERING=" + renderer))
    print("  process start to page loaded:        " + figure("loaded", 1000, "ms"))
    print("  process start to first call answered: " + figure("answered", 1000, "ms"))
    print("  process start to first text painted:  " + figure("painted", 1000, "ms"))
    print("  process start to window mapped:       " + figure("mapped", 1000, "ms"))
    print("  process start to first picture shown: " + figure("picture", 1000, "ms"))
    print("  resident memory at idle, korvanet:    " + figure("rss", 1 / 1024, "MiB"))
    print("  resident memory at idle, web view:    " + figure("web_rss", 1 / 1024, "MiB"))
    print("  web process at idle, share of one core, per screen:")
    for screen, share in results[-1]["screens"].items():
        print("    %-14s %5.1f%%" % (screen, share))


if __name__ == "__main__":
    main()
