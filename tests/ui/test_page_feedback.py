"""What the desktop page tells a person while things take time or go wrong, in the real web view
(MiniBrowser through WebKitWebDriver) against the test-only stand-in of the shell: the start's
connection banner, the pairing countdown, a camera start that gets no picture, the Computer links
screen's badges, notices and nearby list, the Second Screen's empty state and OBS never set up.
A watcher loaded before the page records every banner ever drawn and answers chosen commands in
place of the stand-in. Screenshots go to the directory named last on the command line."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_stub_support import STUB_PAGE, StubbedPage  # noqa: E402

SCREENSHOTS = None

# Loaded after the stand-in and before the page: `__watch.banners` holds the text of every banner
# the page ever put in the document; `__watch.answer[command]` (a function of the arguments giving
# a value or a promise; a thrown text fails the call) answers in place of the stand-in.
WATCH_JS = r"""
(function () {
  "use strict";
  const banners = [];
  const answer = {};
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) {
      if (!(n instanceof Element)) continue;
      for (const b of [n, ...n.querySelectorAll(".banner")]) if (b.classList.contains("banner")) banners.push(b.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
  const invoke = window.webkit.messageHandlers.invoke;
  const original = invoke.postMessage.bind(invoke);
  invoke.postMessage = (text) => {
    const { command, args } = JSON.parse(text);
    if (!(command in answer)) return original(text);
    window.__stub.calls.push({ command, args });
    return new Promise((resolve, reject) => {
      try {
        Promise.resolve(answer[command](args || {})).then((v) => resolve(JSON.stringify(v === undefined ? null : v)),
          (e) => reject(new Error(String(e))));
      } catch (e) {
        reject(new Error(String(e)));
      }
    });
  };
  window.__watch = { banners, answer };
})();
"""

WATCH_PAGE = STUB_PAGE.replace('<script src="/page_stub.js"></script>',
                               '<script src="/page_stub.js"></script><script src="/watch.js"></script>')

# What the program answers an unlink that the other computer took no part in, byte for byte.
UNLINK_OFFLINE = ("The other computer is offline. Try again when it is online, or forget it locally and revoke this "
                  "computer there later")
UNLINK_REFUSED = "The other computer could not revoke the link. You can forget it locally and revoke this computer there later"

# A linked computer, OFFICE-PC, whose link is up while `__watch.online` is true. An unlink that is
# not a local one fails with `__watch.unlinkError` while it is set; one that succeeds forgets it.
COMPUTERS = r"""
const w = window.__watch;
w.online = false;
w.unlinkError = %s;
const office = {id: "desk-9", name: "OFFICE-PC", address: "192.168.1.31", fingerprint: "ab".repeat(32)};
w.links = [office];
w.answer.computer_capture_status = () => ({enabled: false, activeComputerId: null, inputReady: true, starting: false, backend: "emulated", error: null});
w.answer.computer_links = () => w.links.slice();
w.answer.computer_connection_status = () => ({"desk-9": w.online});
w.answer.computer_layout = () => ({computers: [{id: "desk-9", name: "OFFICE-PC", x: 1, y: 0, width: 1, height: 1, enabled: true}]});
w.answer.computer_display_topologies = () => ({local: {displays: [{}]}, peers: w.online ? {"desk-9": {displays: [{}, {}]}} : {}});
w.answer.save_computer_layout = (a) => a.next;
w.answer.unlink_computer = (a) => {
  if (!a.localOnly && w.unlinkError) throw w.unlinkError;
  w.links = w.links.filter((l) => l.id !== a.id);
  return null;
};
w.answer.discover_nearby_computers = () => [
  {id: "desk-9", name: "OFFICE-PC", address: "192.168.1.31", fingerprint: "AB".repeat(32)},
  {id: "desk-7", name: "LAB-PC", address: "192.168.1.40", fingerprint: "CD".repeat(32)}];
w.answer.pair_computer = () => new Promise((resolve) => { w.finishPairing = () => resolve({id: "desk-7", name: "LAB-PC", address: "192.168.1.40", fingerprint: "cd".repeat(32)}); });
""" % json.dumps(UNLINK_OFFLINE)

# A camera that the phone never starts: the program keeps it claimed until `__watch.camera` says otherwise.
CAMERA = r"""
const w = window.__watch;
w.camera = {isRunning: true, sourceActive: false, sourceDeviceId: null, connectedClients: 0, framesPublished: 0, decodeFailures: 0, lastResolution: null, lastError: null, systemCamera: {available: true, status: "ready", message: null}};
w.answer.camera_status = () => Object.assign({}, w.camera);
w.answer.configure_camera = (a) => { w.camera.sourceDeviceId = a.active ? a.deviceId : null; w.camera.sourceActive = false; return Object.assign({}, w.camera); };
"""


# A PIN that expires in two minutes; `__watch.later(s)` moves the page's clock s seconds on.
SHORT_PIN = r"""
const w = window.__watch;
const clock = Date.now;
let offset = 0;
Date.now = () => clock() + offset;
w.later = (s) => { offset += 1000 * s; };
let open = null;
w.answer.start_pairing = () => (open = {id: "pin-2min", pin: "130507", desktopId: "desk-1234", desktopName: "STUDIO-PC",
  pairUrl: "http://192.168.1.20:4177/pair", expiresAt: new Date(Date.now() + 120000).toISOString()});
w.answer.pairing_status = () => (open && Date.parse(open.expiresAt) > Date.now() ? open : null);
"""


class FeedbackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = StubbedPage(SCREENSHOTS)
        with open(os.path.join(cls.page.root, "watch.js"), "w", encoding="utf-8") as f:
            f.write(WATCH_JS)
        with open(os.path.join(cls.page.root, "watch.html"), "w", encoding="utf-8") as f:
            f.write(WATCH_PAGE)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()

    def tearDown(self):
        self.assertEqual(self.page.stub("errors"), [], "the page raised script errors")
        self.assertEqual(self.page.stub("violations"), [], "the page broke its content security policy")

    def open(self, query="", link="open", setup=""):
        driver = self.page.driver
        driver.get("about:blank")
        driver.get("http://127.0.0.1:%d/watch.html%s" % (self.page.http_port, query))
        if setup:
            driver.execute_script(setup)
        self.page.wait_for("#link-status .dot-" + link, limit=20)
        self.page.wait_until(lambda: driver.execute_script("return document.fonts.status") == "loaded", "the fonts")

    def text(self, css):
        return self.page.driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def js(self, script):
        return self.page.driver.execute_script(script)

    def shot(self, name, css):
        """A screenshot with `css` in the middle of the view."""
        self.page.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)
        return self.page.screenshot(name)

    def calls_of(self, command):
        return len(self.page.calls(command))

    def test_the_start_banner_shows_only_for_services_that_are_not_there(self):
        # (query, link state to reach, banner expected)
        for query, link, shown in [("", "open", False), ("?offline=1", "closed", True), ("?offline=hang", "connecting", True)]:
            with self.subTest(query=query):
                self.open(query, link)
                if shown:
                    self.page.wait_for('[data-screen="overview"] .banner', limit=20)
                    self.assertIn("Open setup", self.text('[data-screen="overview"] .banner'))
                else:
                    self.page.wait_for('[data-testid="system-figures"]')
                    self.assertEqual(self.js("return window.__watch.banners"), [])
                self.page.screenshot("feedback-start-banner" + query.replace("?", "-").replace("=", "-"))

    def test_the_pin_countdown_steps_without_animating(self):
        self.open()
        self.page.nav("pairing")
        self.page.wait_for('[data-testid="start-pairing"]').click()
        self.page.wait_for('[data-testid="pairing-pin"]')
        first = self.text('[data-testid="countdown"]')
        self.page.wait_until(lambda: self.text('[data-testid="countdown"]') != first, "the countdown to step")
        # A step of the bar is one change, not an animation that keeps the page drawing.
        self.assertEqual(self.js("return document.getAnimations().length"), 0)
        self.assertEqual(self.text('[data-testid="security-code"]'), "3FA9C04B17DE")
        self.page.screenshot("feedback-pairing-pin")

    def test_the_pin_countdown_follows_the_clock_to_the_expiry(self):
        self.open(setup=SHORT_PIN)
        self.page.nav("pairing")
        self.page.wait_for('[data-testid="start-pairing"]').click()
        self.page.wait_for('[data-testid="pairing-pin"]')
        shown = 'return [document.querySelector("[data-testid=countdown]").textContent, ' \
                'document.querySelector(".expiry-bar .bar-fill").classList.contains("low")]'
        # (seconds the clock moves on, the figure then shown, the bar in its last minute)
        for later, figure, low in [(0, r"^(2:00|1:5\d)$", False), (90, r"^0:[23]\d$", True)]:
            with self.subTest(later=later):
                self.js("window.__watch.later(%d)" % later)
                self.page.wait_until(lambda: re.match(figure, self.js(shown)[0]), "the countdown at " + figure)
                self.assertEqual(self.js(shown)[1], low)
        self.page.screenshot("feedback-pairing-pin-last-minute")
        self.js("window.__watch.later(60)")
        self.page.wait_until(lambda: "That pairing code has expired." in self.text('[data-screen="pairing"]'), "the expiry")
        self.page.wait_for('[data-testid="start-pairing"]')

    def test_screens_asked_again_draw_only_what_changed(self):
        # (screen, an element of what its repeated question draws, that question)
        cases = [("second-screen", '[data-screen="second-screen"] .empty', "second_screen_status"),
                 ("second-screen", '[data-testid="camera-status"] .kv', "camera_status"),
                 ("usb", '[data-screen="usb"] .kv', "usb_connection_status")]
        self.open()
        for screen, css, command in cases:
            with self.subTest(screen=screen, command=command):
                self.page.nav("overview")
                self.page.nav(screen)
                self.page.wait_for(css)
                self.page.driver.execute_script("window.__kept = document.querySelector(arguments[0])", css)
                asked = self.calls_of(command)
                self.page.wait_until(lambda: self.calls_of(command) >= asked + 2, "two more answers of " + command, 30)
                self.assertTrue(self.page.driver.execute_script(
                    "return window.__kept === document.querySelector(arguments[0]) && window.__kept.isConnected", css))

    def test_a_camera_that_never_starts_is_awaited_by_name_then_reported(self):
        self.open(setup=CAMERA)
        self.page.nav("second-screen")
        self.page.wait_for('[data-testid="camera-status"] .kv')
        self.page.wait_idle()
        # The status is asked again every few seconds; what did not change is not drawn again.
        self.js("window.__kept = [document.querySelector('[data-testid=camera-status] .kv'),"
                " [...document.querySelectorAll('[data-screen=camera] .switch input')].pop()]")
        asked = self.calls_of("camera_status")
        self.page.wait_until(lambda: self.calls_of("camera_status") >= asked + 2, "two more status answers", 20)
        self.assertTrue(self.js("return window.__kept[0] === document.querySelector('[data-testid=camera-status] .kv')"
                                " && window.__kept[1] === [...document.querySelectorAll('[data-screen=camera] .switch input')].pop()"
                                " && window.__kept[0].isConnected && window.__kept[1].isConnected"))

        self.page.find('[data-testid="camera-start"]').click()
        self.page.wait_until(lambda: "Waiting for Ada's iPhone" in self.text('[data-testid="camera-message"]'), "the waiting line")
        self.assertIn("Starting on Ada's iPhone", self.text('[data-testid="camera-status"]'))
        self.assertEqual(self.page.find_all('[data-testid="camera-message"].notice'), [])
        self.shot("feedback-camera-waiting", '[data-testid="camera-message"]')

        # The program frees a camera that sent no picture within its wait: the page says so and what to do.
        self.js("window.__watch.camera.sourceDeviceId = null; window.__watch.camera.isRunning = false")
        self.page.wait_for('[data-testid="camera-message"].error', limit=20)
        message = self.text('[data-testid="camera-message"]')
        self.assertIn("No picture came from Ada's iPhone within 15 seconds.", message)
        self.assertIn("then select Start camera again", message)
        self.assertIn("Stopped", self.text('[data-testid="camera-status"]'))
        self.shot("feedback-camera-no-picture", '[data-testid="camera-message"]')

    def test_computer_links_say_what_holds_now(self):
        self.open(setup=COMPUTERS)
        self.page.nav("computers")
        self.page.wait_for('[data-testid="computer-link"]')
        self.page.wait_idle()
        link = '[data-testid="computer-link"]'
        placement = '[data-testid="computer-placement"]'
        # Offline: its displays are unknown, not zero; the badge and the switch have names of their own.
        self.assertIn("Offline", self.text(link))
        self.assertEqual(self.text(placement + " [data-displays]"), "Displays unknown while offline")
        self.assertIn("Include in mouse sharing", self.text(placement))
        self.assertNotIn("Reachable", self.text('[data-screen="computers"]'))
        # One way of writing the security code, and instructions that name the button over there.
        self.page.wait_until(lambda: "3FA9C04B17DE" in self.text('[data-testid="link-instructions"]'), "this computer's code")
        self.assertIn("select Show pairing code", self.text('[data-testid="link-instructions"]'))
        self.assertEqual(len(self.page.find_all('input[placeholder="ABCDEF123456"]')), 1)

        # Unlinking fails while it is offline, and the arrangement is saved; once it is back, both lines go.
        self.press(link, "Unlink")
        self.press(link, "Confirm unlink")
        self.page.wait_for(link + " .message.error")
        self.press('[data-screen="computers"]', "Save arrangement")
        self.page.wait_for('[data-testid="layout-message"].notice')
        self.shot("feedback-computers-offline", '[data-testid="layout-message"]')
        self.js("window.__watch.online = true")
        self.page.wait_until(lambda: "Online" in self.text(link), "the link to come up", 20)
        self.page.wait_until(lambda: not self.page.find_all(link + " .message.error, [data-testid=layout-message].notice"),
                             "the old lines to go")
        self.page.wait_until(lambda: self.text(placement + " [data-displays]") == "2 displays", "its displays")

        # Nearby: the linked computer is left out.
        self.press('[data-screen="computers"]', "Find nearby")
        self.page.wait_for('[data-testid="nearby-computer"]')
        self.assertEqual(self.js("return [...document.querySelectorAll('[data-testid=nearby-computer] .device-name')].map(e => e.textContent)"),
                         ["LAB-PC"])

        # Linking says what it waits for while the other computer answers.
        self.press('[data-testid="nearby-computer"]', "Use")
        self.page.find('input[placeholder="123456"]').send_keys("482913")
        self.page.find('input[placeholder="ABCDEF123456"]').send_keys("CDCDCDCDCDCD")
        self.press('[data-screen="computers"] form', "Link computer")
        self.page.wait_until(lambda: "Reaching 192.168.1.40" in self.text('[data-screen="computers"] form .message'), "the waiting line")
        self.shot("feedback-computers-linking", '[data-screen="computers"] form')
        self.js("window.__watch.answer.computer_links = () => [{id: 'desk-9', name: 'OFFICE-PC', address: '192.168.1.31', fingerprint: 'ab'.repeat(32)},"
                " {id: 'desk-7', name: 'LAB-PC', address: '192.168.1.40', fingerprint: 'cd'.repeat(32)}]; window.__watch.finishPairing()")
        self.page.wait_until(lambda: "Linked with LAB-PC." in self.text('[data-screen="computers"] form .message'), "the linked line")
        # The form is empty again for the next computer.
        self.assertEqual(self.js("return [...document.querySelectorAll('[data-screen=computers] form input')].map(e => e.value)"),
                         ["", "", ""])
        self.shot("feedback-computers-linked", '[data-screen="computers"] form')
        self.page.wait_until(lambda: not self.page.find_all('[data-testid="nearby-computer"]'), "the nearby list to drop LAB-PC")
        self.assertEqual(self.page.find_all('[data-screen="computers"] .message.error'), [])
        self.assertEqual(self.page.find_all('[data-screen="computers"] .message.waiting'), [])
        # The list is asked again while it is shown: a computer that went away leaves it.
        self.assertIn("linked already", self.text('[data-screen="computers"]'))
        self.js("window.__watch.answer.discover_nearby_computers = () => []")
        self.page.wait_until(lambda: "No other computer found" in self.text('[data-screen="computers"]'),
                             "the nearby list to be asked again", 60)

    def test_forget_here_only_is_offered_once_an_unlink_could_not_reach_the_other(self):
        link = '[data-testid="computer-link"]'
        labels = "return [...document.querySelectorAll(arguments[0])].map(e => e.innerText.trim())"
        # (the other computer online, what the unlink answers, the red notice, forgetting here offered)
        cases = [
            (False, UNLINK_OFFLINE, UNLINK_OFFLINE + ".", True),
            (True, UNLINK_REFUSED, UNLINK_REFUSED + ".", True),
            (True, "Linked computer not found", "Linked computer not found.", False),
            (True, "Saved computer links contain invalid records.", "Saved computer links contain invalid records.", False),
        ]
        for online, answer, notice, offered in cases:
            with self.subTest(answer=answer):
                self.open(setup=COMPUTERS + "w.online = %s; w.unlinkError = %s;" % (json.dumps(online), json.dumps(answer)))
                self.page.nav("computers")
                self.page.wait_for(link)
                self.page.wait_idle()
                self.page.wait_until(lambda: ("Online" if online else "Offline") in self.text(link), "the badge")
                self.assertEqual(self.page.driver.execute_script(labels, link + " button"), ["Unlink"])
                self.press(link, "Unlink")
                self.press(link, "Confirm unlink")
                self.page.wait_for(link + " .message.error")
                self.page.wait_idle()
                self.assertEqual(self.page.driver.execute_script(
                    "return document.querySelector(arguments[0]).textContent", link + " .message.error"), notice)
                self.assertEqual(self.page.driver.execute_script(labels, link + " button"),
                                 ["Unlink", "Forget here only"] if offered else ["Unlink"])
                if not online:
                    self.shot("feedback-computers-forget-here", link)
        self.assertEqual([c["args"] for c in self.page.calls("unlink_computer")], [{"id": "desk-9", "localOnly": False}])

        # Once the other computer is back, what was said of it goes, and so does the way out.
        self.open(setup=COMPUTERS)
        self.page.nav("computers")
        self.page.wait_for(link)
        self.page.wait_idle()
        self.press(link, "Unlink")
        self.press(link, "Confirm unlink")
        self.page.wait_for(link + ' [data-testid="forget-here"]')
        self.js("window.__watch.online = true")
        self.page.wait_until(lambda: not self.page.find_all(link + " .message.error"), "the notice to go", 20)
        self.assertEqual(self.page.driver.execute_script(labels, link + " button"), ["Unlink"])

        # Forgetting here removes the link on this side only.
        self.js("window.__watch.online = false")
        self.page.wait_until(lambda: "Offline" in self.text(link), "the link to go down", 20)
        self.press(link, "Unlink")
        self.press(link, "Confirm unlink")
        self.page.wait_for(link + ' [data-testid="forget-here"]')
        self.press(link, "Forget here only")
        self.press(link, "Confirm")
        self.page.wait_until(lambda: "No linked computers" in self.text('[data-screen="computers"]'), "the link to be forgotten")
        self.assertEqual([c["args"] for c in self.page.calls("unlink_computer")][-1], {"id": "desk-9", "localOnly": True})

    def press(self, css, label, within=None):
        for button in self.page.find_all((within or css) + " button"):
            if button.text.strip() == label:
                button.click()
                return
        raise AssertionError("no button %r in %s" % (label, within or css))

    def test_second_screen_says_it_needs_a_cable_and_obs_unset_is_no_fault(self):
        self.open(setup="window.__watch.answer.get_obs_config = () => ({host: '127.0.0.1', port: 4455, hasPassword: false})")
        # The OBS client runs with its default settings: not connected, and never set up.
        self.page.stub('patch({obs: {isConfigured: true, isConnected: false, isRecording: false, isStreaming: false}})')
        self.page.nav("devices")
        self.page.nav("overview")
        self.page.wait_until(lambda: "Not set up" in self.text('[data-screen="overview"]'), "OBS to show as not set up")
        self.assertEqual(self.page.find_all('[data-screen="overview"] .badge-warn'), [])
        self.page.screenshot("feedback-obs-not-set-up")
        # Saved settings of its own: not connecting to it is worth a warning.
        self.js("window.__watch.answer.get_obs_config = () => ({host: '192.168.1.50', port: 4455, hasPassword: true})")
        self.page.nav("devices")
        self.page.nav("overview")
        self.page.wait_until(lambda: "Not connected" in self.text('[data-screen="overview"] .badge-warn'), "OBS to show as not connected")

        self.page.nav("second-screen")
        self.page.wait_until(lambda: "No Second Screen running" in self.text('[data-screen="second-screen"]'), "the empty state")
        self.assertIn("with a USB cable", self.text('[data-screen="second-screen"] .empty'))
        self.assertIn("does not work over Wi-Fi", self.text('[data-screen="second-screen"] .empty'))
        self.page.screenshot("feedback-second-screen-empty")


if __name__ == "__main__":
    # Run as the other desktop UI tests are: <screenshot directory> [korvanet executable]; the
    # program itself is not needed here.
    if len(sys.argv) < 2:
        sys.exit("usage: %s [unittest options] <screenshot directory> [korvanet executable]" % sys.argv[0])
    if len(sys.argv) >= 3 and os.path.isfile(sys.argv[-1]):
        sys.argv.pop()
    SCREENSHOTS = sys.argv.pop()
    unittest.main(verbosity=2)
