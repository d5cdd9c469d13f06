"""Idle processor time of the desktop page's web process on each screen, in the real web view
(MiniBrowser through WebKitWebDriver, its web view set up as the shell sets up its own) with the test
stand-in of the shell (tests/ui/page_stub.js), while a "system" patch arrives once a second as the
companion server sends it.

Run under a virtual display and a session bus, inside a private network namespace:
  tests/e2e/isolated.sh tests/ui/run_ui.sh /usr/bin/python3 bench/page_idle_bench.py [seconds] [screen...]

For each screen: opened, left 6 s to settle (the first drawing of a long screen keeps the software
renderer busy for up to 5 s here), then the web process's user and system time over the window
(default 10 s), as a share of one core. Besides the screens of the sidebar:
- "pairing-pin": Pair a device with a PIN shown, its countdown running;
- "second-screen-no-camera": Screen & Camera with its camera part removed from the page, to tell
  the two parts' shares apart.
Screens named after the window's length measure only those. The renderer is the one the shell picks
(the processor's where GL is software); WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 or 1 in the environment
picks one.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ui"))
import page_stub_support  # noqa: E402
import ui_support  # noqa: E402
from desktop_bench import SCREENS, SETTLE_S, cpu_seconds, descendants  # noqa: E402

# A new figure every second, as the server's system sampler gives them.
PATCHES = """
let n = 0;
setInterval(() => window.__stub.patch({system: Object.assign({}, window.__stub.state.system, {
  cpuPercent: 10 + (n % 50), memoryUsedBytes: 9.6e9 + 1e6 * n, networkRxBytesPerSec: 1000 * (n % 97),
  networkTxBytesPerSec: 500 * (n++ % 89), updatedAt: new Date().toISOString()})}), 1000);
"""


def open_pairing_pin(page):
    page.nav("pairing")
    page.wait_for('[data-testid="start-pairing"]').click()
    page.wait_for('[data-testid="pairing-pin"]')


def open_second_screen_without_camera(page):
    page.nav("second-screen")
    page.wait_for('[data-screen="camera"]')
    # The camera part's timers stop with the screen only; here its nodes go, so its drawing stops.
    page.driver.execute_script("document.querySelector('[data-screen=\"camera\"]').replaceChildren()")


EXTRA = {"pairing-pin": open_pairing_pin, "second-screen-no-camera": open_second_screen_without_camera}


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    wanted = sys.argv[2:] or SCREENS + list(EXTRA)
    page = page_stub_support.StubbedPage(os.path.join(os.getcwd(), "page-idle-screens"))
    try:
        page.open()
        page.driver.execute_script(PATCHES)
        web = [p for p in descendants(page.driver_process.pid)
               if ui_support.process_name(p).startswith("WebKitWebProces")]
        print("desktop page, web process at idle with a system patch each second, share of one core:")
        for screen in wanted:
            # Through the overview, so that every screen is drawn afresh.
            page.nav("overview")
            if screen in EXTRA:
                EXTRA[screen](page)
            else:
                page.nav(screen)
            time.sleep(SETTLE_S)
            before = sum(cpu_seconds(p) for p in web)
            time.sleep(window)
            share = 100.0 * (sum(cpu_seconds(p) for p in web) - before) / window
            print("  %-24s %5.1f%%" % (screen, share), flush=True)
    finally:
        page.close()


if __name__ == "__main__":
    main()
