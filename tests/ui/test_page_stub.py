"""The desktop page in the real web view (MiniBrowser through WebKitWebDriver) against the
test-only stand-in of the shell: every screen renders, shows its loading and error states where
they happen, and sends the commands a person's clicks mean. Screenshots of every screen go to
the directory named last on the command line."""
import os
import re
import shutil
import subprocess
import sys
import struct
import tempfile
import time
import unittest
import zlib

from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_stub_support import SOURCE, StubbedPage  # noqa: E402

SCREENSHOTS = None
# The guide and download links that the page leaves to the program's other surfaces.
UNUSED_COMMANDS = {"open_usb_setup_guide", "open_windows_setup_guide", "open_windows_second_screen_guide",
                   "open_vigembus_download"}

# Each screen, and what shows once its content is there.
SCREENS = [
    ("overview", '[data-testid="system-figures"]'),
    ("pairing", '[data-testid="start-pairing"]'),
    ("devices", '[data-testid="device-table"]'),
    ("deck", '[data-testid="deck-grid"]'),
    ("second-screen", 'input[name="start-mode"]'),
    ("usb", ".kv"),
    ("computers", '[data-testid="computer-sharing"] input'),
    ("setup", '[data-check="connections"]'),
    ("settings", '[data-testid="obs-host"]'),
    ("updates", ".update-head"),
]

# The program's window: its first size and its smallest, as the web view's size.
WINDOW_SIZES = [(1180, 820), (900, 640)]

# Scrolls every pane that scrolls to its end, then the document itself as far as a wheel would go
# once the pane under it has reached its end; answers the document's scroll height and position.
SCROLL_TO_ENDS = """
for (const e of document.querySelectorAll("*")) {
  if (e.scrollHeight > e.clientHeight) e.scrollTop = e.scrollHeight;
}
document.scrollingElement.scrollBy(0, document.scrollingElement.scrollHeight);
return [document.scrollingElement.scrollHeight, document.scrollingElement.scrollTop,
        document.getElementById("link-status").getBoundingClientRect().bottom, innerHeight];
"""


def tiny_png(path):
    """A 2 x 2 red PNG picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * 2 for _ in range(2))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = StubbedPage(SCREENSHOTS)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()

    def setUp(self):
        self.page.open()

    def tearDown(self):
        self.assertEqual(self.page.stub("errors"), [], "the page raised script errors")
        self.assertEqual(self.page.stub("violations"), [], "the page broke its content security policy")

    def text(self, css):
        """The text of the first match, read in one step (screens redraw while they are read)."""
        return self.page.driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def test_page_calls_every_command_but_the_guide_links(self):
        with open(os.path.join(SOURCE, "src", "bridge", "command_table.cpp"), encoding="utf-8") as f:
            commands = set(re.findall(r'^\s*\{"([a-z_]+)",\s*(?:\{|$)', f.read(), re.M))
        self.assertEqual(len(commands), 62)
        with open(os.path.join(self.page.root, "app.js"), encoding="utf-8") as f:
            script = f.read()
        used = {c for c in commands if '"%s"' % c in script}
        self.assertEqual(commands - used, UNUSED_COMMANDS)

    def test_every_screen_renders_and_is_captured(self):
        for screen, marker in SCREENS:
            with self.subTest(screen=screen):
                self.page.nav(screen)
                self.page.wait_for(marker)
                self.page.wait_idle()
                self.assertEqual([e.text for e in self.page.find_all(".message.error")], [])
                self.page.screenshot("stub-" + screen)

    def test_the_window_never_scrolls_away(self):
        try:
            for width, height in WINDOW_SIZES:
                self.page.view_size(width, height)
                for screen, marker in SCREENS:
                    with self.subTest(size=(width, height), screen=screen):
                        self.page.nav(screen)
                        self.page.wait_for(marker)
                        self.page.wait_idle()
                        scroll_height, scrolled, foot, view = self.page.driver.execute_script(SCROLL_TO_ENDS)
                        self.assertEqual(view, height)
                        self.assertEqual((scroll_height, scrolled), (height, 0))
                        # The sidebar's foot, with the live state, stays in the window.
                        self.assertLessEqual(foot, height)
                        if screen == "second-screen":
                            self.page.screenshot("stub-second-screen-scrolled-to-end-%dx%d" % (width, height))
        finally:
            self.page.driver.set_window_size(1180, 820)  # as the other cases have it

    def test_the_programs_texts_name_buttons_and_screens_the_page_has(self):
        # Sentences of the program that tell a person what to select, and the screen that has it.
        cases = [
            ("Select Finish Windows setup to prepare USB, webcam and controller support, then approve Windows.",
             "setup"),
            ("Your connected Android device needs USB setup. Select Set up Android USB and approve Windows; no "
             "separate driver download is needed.", "setup"),
            ("The connected Android USB accessory is ready. Select Show pairing code to pair a new phone or tablet.",
             "pairing"),
            ("Windows could not register Korvanet Camera. Use Enable webcam in Korvanet to retry.", "second-screen"),
            ("Extended mode needs the Windows display driver, which is not installed. On the desktop, open Screen & "
             "Camera for the experimental setup guide, or choose Mirror as the start mode to share your existing "
             "display without a driver.", "second-screen"),
        ]
        named = re.compile(r"(?:[Ss]elect|Use|open|choose) ((?:[A-Z&][\w&]*)(?: [\w&]+?)*?) (?:to|and|in|for|as)\b")
        labels = ("return Array.from(document.querySelectorAll('button, .segment-title'))"
                  ".map(e => e.innerText.trim())")
        for text, screen in cases:
            with self.subTest(text=text):
                names = named.findall(text)
                self.assertTrue(names, text)
                self.page.nav(screen)
                self.page.wait_idle()
                shown = self.page.driver.execute_script(labels)
                for name in names:
                    self.assertIn(name, shown)

    def test_states_a_person_understands(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(korvanet VERSION ([0-9.]+)", f.read()).group(1)
        # (query, screen, what to press first, what shows, texts that must not show)
        cases = [
            # The socket to a port nobody answers on never opens.
            ("?offline=hang", "deck", None, '[data-screen="deck"] .empty', ["Loading the deck"]),
            ("?offline=1", "deck", None, '[data-screen="deck"] .empty', ["Loading the deck"]),
            ("?failOne=check_for_update:could%20not%20reach%20the%20update%20server", "updates", None,
             '[data-testid="installed-version"]', []),
            ("", "usb", None, '[data-testid="apple-service-missing"]', ["device socket io failed"]),
            ("?lan=none", "pairing", '[data-testid="start-pairing"]', '[data-testid="no-network-address"]',
             ["127.0.0.1"]),
        ]
        for query, screen, press, shows, hidden in cases:
            with self.subTest(query=query, screen=screen):
                self.page.open(query, link="connecting" if "hang" in query else "closed" if "offline" in query else "open")
                self.page.nav(screen)
                if press:
                    self.page.wait_for(press).click()
                self.page.wait_for(shows, limit=20)
                self.page.wait_idle()
                text = self.text('[data-screen="%s"]' % screen)
                for word in hidden:
                    self.assertNotIn(word, text)
                if screen == "updates":
                    self.assertEqual(self.text('[data-testid="installed-version"]'), version)
                    self.assertEqual(self.text(".message.error"), "could not reach the update server")
                else:
                    self.assertEqual(self.page.find_all('[data-screen="%s"] .message.error' % screen), [])
                if screen == "pairing":
                    self.assertEqual(self.page.find_all(".qr"), [])
                    self.assertEqual(len(self.text('[data-testid="pairing-pin"]').replace("\n", "")), 6)
                self.page.screenshot("stub-state-%s%s" % (screen, "-hang" if "hang" in query else ""))

    def test_failed_commands_show_their_text_where_they_happened(self):
        self.page.open("?fail=The%20desktop%20is%20busy&offline=1", link="closed")
        for screen, _ in SCREENS:
            with self.subTest(screen=screen):
                self.page.nav(screen)
                if screen in ("overview", "devices", "deck"):
                    # These show the live state; without the connection services they say so.
                    self.page.wait_until(lambda: "connection services" in self.text('[data-screen="%s"]' % screen).lower(),
                                         "the offline note on " + screen)
                else:
                    self.page.wait_for(".message.error")
                    self.page.wait_idle()
                    texts = [e.text for e in self.page.find_all(".message.error")]
                    self.assertTrue(texts and all(t == "The desktop is busy" for t in texts), texts)
        self.page.nav("setup")
        self.page.wait_idle()
        self.page.screenshot("stub-setup-failed")

    def test_overview_shows_the_live_state_and_follows_its_patches(self):
        self.page.wait_for('[data-testid="system-figures"]')
        self.assertEqual(self.page.stub("sockets()")[0], "ws://127.0.0.1:4177/ws?token=stub-token")
        self.assertIn("Ada's iPhone", self.text('[data-testid="connected-devices"]'))
        self.assertIn("Night Drive", self.text('[data-testid="now-playing"]'))
        self.assertEqual(self.text('[data-testid="lyric"]'), "\u201cCity fading in the mirror\u201d")
        self.assertIn("24%", self.text('[data-testid="system-figures"]'))
        # A patch changes the figures in place: the card and its unchanged parts stay as they are.
        self.page.driver.execute_script(
            "window.__kept = [document.querySelector('[data-testid=\"system-figures\"]'),"
            " document.querySelectorAll('[data-testid=\"system-figures\"] .meter-detail')[1]]")
        self.page.stub('patch({music: {isAvailable: true, isPlaying: false, title: "Second Song", artist: "B"}, '
                       'system: Object.assign({}, window.__stub.state.system, {cpuPercent: 91})})')
        self.page.wait_until(lambda: "Second Song" in self.text('[data-testid="now-playing"]'), "the music patch")
        self.page.wait_until(lambda: "91%" in self.text('[data-testid="system-figures"]'), "the system patch")
        self.assertTrue(self.page.driver.execute_script(
            "return window.__kept[0] === document.querySelector('[data-testid=\"system-figures\"]') &&"
            " window.__kept[1] === document.querySelectorAll('[data-testid=\"system-figures\"] .meter-detail')[1]"
            " && window.__kept[0].isConnected"))
        self.assertIn("Paused", self.text('[data-testid="now-playing"]'))

    def test_pairing_shows_pin_countdown_addresses_and_a_readable_code(self):
        self.page.nav("pairing")
        self.page.wait_for('[data-testid="start-pairing"]').click()
        pin = self.page.wait_for('[data-testid="pairing-pin"]')
        self.assertEqual(pin.text.replace("\n", "").replace(" ", ""), "482913")
        self.assertRegex(self.text('[data-testid="countdown"]'), r"^[45]:[0-5]\d$")
        self.assertEqual(self.text('[data-testid="pair-url"]'), "http://192.168.1.20:4177/pair")
        self.page.wait_for('[data-testid="lan-addresses"]')
        self.assertEqual([e.text for e in self.page.find_all('[data-testid="lan-addresses"] li')], ["192.168.1.20:4177", "10.0.0.7:4177"])
        self.assertEqual(self.text('[data-testid="security-code"]'), "3FA9C04B17DE")
        shot = self.page.screenshot("stub-pairing-pin")
        decoded = subprocess.run([shutil.which("zbarimg") or "zbarimg", "-q", "--raw", shot], capture_output=True, text=True)
        self.assertEqual(decoded.stdout.strip(), "http://192.168.1.20:4177/pair")
        self.page.find('[data-testid="cancel-pairing"]').click()
        self.page.wait_for('[data-testid="start-pairing"]')
        self.assertEqual(len(self.page.calls("cancel_pairing")), 1)

    def test_pairing_reports_a_new_device_from_the_live_state(self):
        self.page.nav("pairing")
        self.page.wait_for('[data-testid="start-pairing"]').click()
        self.page.wait_for('[data-testid="pairing-pin"]')
        self.page.stub('patch({devices: window.__stub.state.devices.concat([{id: "dev-new", name: "New Phone", '
                       'platform: "android", pairedAt: "2026-12-16T00:00:00.000Z", isConnected: true}])})')
        self.page.wait_until(lambda: "Paired with New Phone" in self.text("#toast"), "the paired note")
        self.assertEqual(self.text('[data-screen="pairing"] .message.notice').strip(), "New Phone is paired and can connect now.")

    def test_revoke_asks_once_more_then_removes_the_device(self):
        self.page.nav("devices")
        row = '[data-testid="device-table"] tr[data-device-id="dev-phone"]'
        self.page.wait_for(row)
        self.assertEqual(len(self.page.find_all('[data-testid="device-table"] tbody tr')), 2, "the desktop's own entry is not listed")
        button = self.page.find(row + ' [data-testid="revoke"]')
        button.click()
        self.assertEqual(button.text, "Confirm revoke")
        self.assertEqual(self.page.calls("revoke_device"), [])
        button.click()
        self.page.wait_until(lambda: not self.page.find_all(row), "the revoked device to leave the list")
        self.assertEqual([c["args"] for c in self.page.calls("revoke_device")], [{"deviceId": "dev-phone"}])
        self.page.screenshot("stub-devices-revoked")

    def test_deck_editor_saves_the_changed_deck_and_keeps_a_refused_one(self):
        self.page.nav("deck")
        self.page.wait_for('.tile[data-button-id="play"]').click()
        label = self.page.wait_for('[data-testid="button-label"]')
        label.send_keys(Keys.CONTROL, "a")
        label.send_keys("Pause all")
        self.page.find('[data-testid="add-button"]').click()
        self.page.wait_until(lambda: len(self.page.find_all(".tile[data-button-id]")) == 5, "the new button")
        kind = self.page.find('[data-testid="action-type"]')
        kind.find_element("css selector", 'option[value="open_url"]').click()
        url = self.page.wait_for('[data-field="url"]')
        url.send_keys(Keys.CONTROL, "a")
        url.send_keys("https://korvanet.test/help")
        with tempfile.TemporaryDirectory() as folder:
            picture = os.path.join(folder, "icon.png")
            tiny_png(picture)
            self.page.find('[data-testid="icon-file"]').send_keys(picture)
            self.page.wait_until(lambda: self.page.calls("store_custom_deck_icon"), "the icon to be stored")
        sent = self.page.calls("store_custom_deck_icon")[0]["args"]["base64Png"]
        self.assertTrue(sent.startswith("data:image/png;base64,iVBORw0KGgo"), sent[:40])
        icon_choice = "return document.querySelector('.inspector select[aria-label=\"Built-in icon\"]').value"
        self.page.wait_until(lambda: self.page.driver.execute_script(icon_choice) == "app-icon-0123456789abcdef01234567.png",
                             "the button to use the stored picture")
        self.page.find('[data-testid="test-action"]').click()
        self.page.wait_until(lambda: self.page.calls("test_deck_action"), "the test of the action")
        self.assertEqual(self.page.calls("test_deck_action")[0]["args"], {"action": {"type": "open_url", "url": "https://korvanet.test/help"}})
        self.page.screenshot("stub-deck-editing")
        self.page.find('[data-testid="deck-save"]').click()
        self.page.wait_until(lambda: self.page.calls("save_deck_config"), "the save")
        args = self.page.calls("save_deck_config")[0]["args"]
        self.assertEqual(args["activeProfileId"], "default")
        buttons = args["profiles"][0]["pages"][0]["buttons"]
        self.assertEqual([b["label"] for b in buttons], ["Mute", "Pause all", "Browser", "Copy", "New button"])
        self.assertEqual(buttons[4]["actions"], [{"type": "open_url", "url": "https://korvanet.test/help"}])
        self.assertEqual(buttons[4]["iconAssetId"], "app-icon-0123456789abcdef01234567.png")
        self.assertEqual(buttons[3]["actions"], [{"keys": ["primary", "c"], "type": "hotkey"}], "untouched actions go back unchanged")
        self.page.wait_until(lambda: self.page.find('[data-testid="deck-save"]').get_attribute("disabled") is not None, "the saved state")
        self.page.wait_until(lambda: self.page.stub("state.profiles[0].pages[0].buttons.length") == 5, "the deck patch")

        # A deck the program refuses stays in the editor with the program's reason.
        self.page.wait_for('.tile[data-button-id="mute"]').click()
        label = self.page.wait_for('[data-testid="button-label"]')
        label.send_keys(Keys.CONTROL, "a")
        label.send_keys(Keys.BACKSPACE)
        self.page.find('[data-testid="deck-save"]').click()
        message = self.page.wait_for('[data-screen="deck"] > .message.error')
        self.assertEqual(message.text, "Buttons must have unique IDs, labels, and at least one action")
        self.assertIsNone(self.page.find('[data-testid="deck-save"]').get_attribute("disabled"))
        self.page.screenshot("stub-deck-refused")

    def test_obs_password_is_never_shown_and_must_be_typed_again(self):
        self.page.nav("settings")
        password = self.page.wait_for('[data-testid="obs-password"]')
        self.assertEqual(password.get_attribute("value"), "")
        self.assertEqual(password.get_attribute("type"), "password")
        self.assertNotIn("s3cret-obs", self.page.driver.page_source)
        save = self.page.find('[data-testid="obs-save"]')
        cases = [
            ("", "4455", "Type the OBS password again to keep it, or turn the password off."),
            ("", "70000", "The port must be a whole number from 1 to 65535."),
        ]
        port = self.page.find('[data-testid="obs-port"]')
        for typed, port_text, expected in cases:
            with self.subTest(port=port_text):
                port.send_keys(Keys.CONTROL, "a")
                port.send_keys(port_text)
                password.clear()
                if typed:
                    password.send_keys(typed)
                save.click()
                self.page.wait_until(lambda: expected in self.text('[data-screen="settings"] .card .message.error'), expected)
        self.assertEqual(self.page.calls("save_obs_config"), [])
        port.send_keys(Keys.CONTROL, "a")
        port.send_keys("4456")
        password.send_keys("new pass")
        save.click()
        self.page.wait_for('[data-screen="settings"] .message.notice')
        self.assertEqual([c["args"] for c in self.page.calls("save_obs_config")], [{"host": "127.0.0.1", "port": 4456, "password": "new pass"}])
        self.assertEqual(self.page.find('[data-testid="obs-password"]').get_attribute("value"), "")

    def test_switches_send_their_commands_and_show_the_answered_state(self):
        cases = [
            ("settings", '[data-testid="autostart"]', "set_autostart_enabled", {"enabled": True}),
            ("settings", '[data-testid="clipboard-sharing"]', "set_clipboard_sharing_enabled", {"enabled": False}),
            ("second-screen", 'input[name="start-mode"][value="mirror"]', "set_second_screen_start_mode", {"mode": "mirror"}),
        ]
        for screen, control, command, args in cases:
            with self.subTest(command=command):
                self.page.nav(screen)
                self.page.wait_for(control)
                self.page.wait_idle()
                # The switch's input is hidden behind its drawn track; a person clicks the label.
                self.page.find(control).find_element("xpath", "./ancestor::label").click()
                self.page.wait_until(lambda: self.page.calls(command), command)
                self.assertEqual(self.page.calls(command)[-1]["args"], args)
                expected = args.get("enabled", True)
                self.page.wait_until(lambda: self.page.driver.execute_script(
                    "const e = document.querySelector(arguments[0]); return e && e.checked;", control) == expected,
                    "the answered state")

    def test_setup_starts_the_connection_services(self):
        self.page.nav("setup")
        self.page.wait_for('[data-testid="start-services"]').click()
        self.page.wait_until(lambda: "Ready" in self.text('[data-check="connections"]'), "the connections row to be ready")
        self.assertEqual(len(self.page.calls("start_companion_services")), 1)
        self.assertFalse(self.page.find_all('[data-testid="start-services"]'))


if __name__ == "__main__":
    # Run as the other desktop UI tests are: <screenshot directory> <korvanet executable>; the
    # program itself is not needed here.
    if len(sys.argv) < 2:
        sys.exit("usage: %s [unittest options] <screenshot directory> [korvanet executable]" % sys.argv[0])
    if len(sys.argv) >= 3 and os.path.isfile(sys.argv[-1]):
        sys.argv.pop()
    SCREENSHOTS = sys.argv.pop()
    unittest.main(verbosity=2)
