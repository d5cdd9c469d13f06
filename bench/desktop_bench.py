"""Start time and idle memory of the desktop application, in the real web view.

Run inside a private network namespace, under a virtual display and a session bus:
  tests/e2e/isolated.sh tests/ui/run_ui.sh /usr/bin/python3 bench/desktop_bench.py [runs] build/release/src/korvanet

For each run the program is started by WebKitWebDriver; the figures are measured from the process's
own start time (/proc/<pid>/stat) on the wall clock:
- page loaded: the page's load event (its navigation timing);
- first call answered: a UI command sent over the page's channel as soon as the driver holds the
  page, answered (an upper bound of the page's own first call: it includes the driver's start);
- first paint with text: the page's first contentful paint (its paint timing);
- resident memory at idle, 5 s after the page loaded: the program's own process, and the web
  view's processes (WebKitWebProcess, WebKitNetworkProcess) beside it;
- idle processor time of the web process on each screen (last run only): the screen is opened,
  left 6 s to settle (the first drawing of a long screen keeps the software renderer busy for up to
  5 s here), then the web process's user and system time over 10 s, as a share of one core.
  The companion server sends its "system" patch once a second meanwhile.
"""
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


def one_run(measure_screens=False):
    session = ui_support.DesktopSession()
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
        ours = rss_kib(session.pid)
        web = sum(rss_kib(p) for p in descendants(session.pid)
                  if ui_support.process_name(p).startswith("WebKit"))
        result = {"loaded": loaded - started, "answered": answered - started, "painted": painted - started,
                  "rss": ours, "web_rss": web}
        if measure_screens:
            result["screens"] = idle_cpu_per_screen(session)
        return result
    finally:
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

    print("desktop application, %d runs" % runs)
    print("  process start to page loaded:        " + figure("loaded", 1000, "ms"))
    print("  process start to first call answered: " + figure("answered", 1000, "ms"))
    print("  process start to first text painted:  " + figure("painted", 1000, "ms"))
    print("  resident memory at idle, korvanet:    " + figure("rss", 1 / 1024, "MiB"))
    print("  resident memory at idle, web view:    " + figure("web_rss", 1 / 1024, "MiB"))
    print("  web process at idle, share of one core, per screen:")
    for screen, share in results[-1]["screens"].items():
        print("    %-14s %5.1f%%" % (screen, share))


if __name__ == "__main__":
    main()
