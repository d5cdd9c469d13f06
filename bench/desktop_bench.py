"""Start time and idle memory of the desktop application, in the real web view.

Run inside a private network namespace, under a virtual display and a session bus:
  tests/e2e/isolated.sh tests/ui/run_ui.sh /usr/bin/python3 bench/desktop_bench.py [runs] build/release/src/korvanet

For each run the program is started by WebKitWebDriver; the figures are measured from the process's
own start time (/proc/<pid>/stat) on the wall clock:
- page loaded: the page's load event (its navigation timing);
- first call answered: a UI command sent over the page's channel as soon as the driver holds the
  page, answered (an upper bound of the page's own first call: it includes the driver's start);
- resident memory at idle, 5 s after the page loaded: the program's own process, and the web
  view's processes (WebKitWebProcess, WebKitNetworkProcess) beside it.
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


def one_run():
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
        time.sleep(5)
        ours = rss_kib(session.pid)
        web = sum(rss_kib(p) for p in descendants(session.pid)
                  if ui_support.process_name(p).startswith("WebKit"))
        return {"loaded": loaded - started, "answered": answered - started, "rss": ours, "web_rss": web}
    finally:
        session.stop()


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    ui_support.EXECUTABLE = args[-1]
    runs = int(args[0]) if len(args) > 1 else 5
    results = [one_run() for _ in range(runs)]

    def figure(key, scale, unit):
        values = sorted(r[key] * scale for r in results)
        return "median %.0f %s (min %.0f, max %.0f)" % (statistics.median(values), unit, values[0], values[-1])

    print("desktop application, %d runs" % runs)
    print("  process start to page loaded:        " + figure("loaded", 1000, "ms"))
    print("  process start to first call answered: " + figure("answered", 1000, "ms"))
    print("  resident memory at idle, korvanet:    " + figure("rss", 1 / 1024, "MiB"))
    print("  resident memory at idle, web view:    " + figure("web_rss", 1 / 1024, "MiB"))


if __name__ == "__main__":
    main()
