"""The desktop page inside the running program, as a person uses it: the pairing screen shows a
PIN, a phone pairs over HTTP with it and shows up in the devices list, revoking it there ends its
WebSocket with "device.revoked", and a page saved in the deck editor reaches deck-profiles.json.
Each main screen is captured under the build tree's ui-screenshots folder."""
import asyncio
import json
import os
import re
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import ui_support  # noqa: E402
from e2e_support import http, ws_json  # noqa: E402

PORT = 4177  # the desktop application's main port

MAIN_SCREENS = ["overview", "pairing", "devices", "deck", "second-screen", "usb", "computers", "setup",
                "settings", "updates"]


class PageInTheProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = ui_support.DesktopSession()
        cls.driver = cls.session.driver

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    # The page as a person sees it
    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def wait_for(self, css, limit=30):
        return ui_support.wait_for(lambda: self.find_all(css) and self.find(css), "the page to show " + css, limit)

    def nav(self, screen):
        self.find('[data-nav="%s"]' % screen).click()
        return self.wait_for('[data-screen="%s"]' % screen)

    def wait_idle(self):
        ui_support.wait_for(lambda: not self.find_all(".loading, .btn.busy"), "the screen to finish loading")

    def live(self):
        self.wait_for("#link-status .dot-open")

    def capture(self, name):
        """A screenshot once the latest changes are painted (the picture is of the last paint)."""
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        return ui_support.screenshot(self.driver, name)

    def deck_file(self):
        with open(os.path.join(self.session.config_dir, "deck-profiles.json"), encoding="utf-8") as f:
            return json.load(f)

    def pair_phone(self, name):
        self.nav("pairing")
        self.wait_for('[data-testid="start-pairing"]').click()
        pin = self.wait_for('[data-testid="pairing-pin"]').text.replace("\n", "").replace(" ", "")
        self.assertRegex(pin, r"^\d{6}$")
        body = {"pin": pin, "name": name, "platform": "android", "requestId": "request-0000000019"}
        status, data = http(PORT, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        return json.loads(data)["token"]

    def test_a_every_main_screen_renders_in_the_program(self):
        self.live()
        for screen in MAIN_SCREENS:
            with self.subTest(screen=screen):
                self.nav(screen)
                self.wait_idle()
                self.capture("app-" + screen)

    def test_screens_whose_parts_are_missing_say_so_plainly(self):
        # Here the Apple device service is absent and the update server out of reach.
        with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(korvanet VERSION ([0-9.]+)", f.read()).group(1)
        cases = [
            ("usb", '[data-testid="apple-service-missing"]', None),
            ("updates", '[data-testid="installed-version"]', version),
        ]
        for screen, shows, text in cases:
            with self.subTest(screen=screen):
                self.nav(screen)
                self.wait_for(shows, 60)
                self.wait_idle()
                if text is not None:
                    self.assertEqual(self.text(shows), text)
                if screen != "updates":
                    self.assertEqual(self.find_all('[data-screen="%s"] .message.error' % screen), [])
                self.assertNotIn("not managed", self.text('[data-screen="%s"]' % screen))
                self.capture("app-state-" + screen)

    def test_the_computers_screen_without_links(self):
        # Sharing is off, no computer is linked, and this desktop's one display is counted; the
        # security code field takes the grouped form.
        self.nav("computers")
        toggle = self.wait_for('[data-testid="computer-sharing"] input', 60)
        self.wait_idle()
        self.assertFalse(toggle.is_selected())
        text = self.text('[data-screen="computers"]')
        self.assertIn("No linked computers", text)
        self.assertIn("This computer has 1 display.", text)
        self.assertNotIn("not available", text)
        self.assertEqual(self.find_all('[data-screen="computers"] .message.error'), [])
        self.assertEqual(self.find('input[placeholder="ABCDEF123456"]').get_attribute("maxlength"), "20")
        self.capture("app-computers-no-links")

    def test_pair_list_and_revoke_a_phone(self):
        self.live()
        token = self.pair_phone("UI Phone")
        ui_support.wait_for(lambda: "UI Phone is paired" in self.text('[data-screen="pairing"] .message.notice'),
                            "the pairing screen to tell of the new phone")
        self.capture("app-pairing-pin")

        async def revoke_while_connected():
            async with ws_json(PORT, token) as phone:
                await phone.next_of_type("state.snapshot")
                self.nav("devices")
                row = '[data-testid="device-table"] tr[data-device-name="UI Phone"]'
                self.wait_for(row)
                ui_support.wait_for(lambda: "Connected" in self.text(row), "the phone to show as connected")
                self.capture("app-devices")
                button = self.find(row + ' [data-testid="revoke"]')
                button.click()
                button.click()
                revoked = await phone.next_of_type("device.revoked")
                ui_support.wait_for(lambda: not self.find_all(row), "the revoked phone to leave the list")
                return revoked

        self.assertEqual(asyncio.run(revoke_while_connected()), {"type": "device.revoked"})
        status, _ = http(PORT, "GET", "/device/status?token=" + token)
        self.assertEqual(status, 401)

    def test_deck_editor_saves_a_page_to_the_deck_file(self):
        self.live()
        self.nav("deck")
        self.wait_for('[data-testid="deck-grid"]')
        before = self.deck_file() if os.path.exists(os.path.join(self.session.config_dir, "deck-profiles.json")) else None
        name = self.find('[data-testid="page-name"]')
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Studio")
        self.find('[data-testid="add-button"]').click()
        label = self.wait_for('[data-testid="button-label"]')
        label.send_keys(Keys.CONTROL, "a")
        label.send_keys("Record")
        self.capture("app-deck")
        self.find('[data-testid="deck-save"]').click()
        self.wait_for('[data-screen="deck"] > .message.notice')

        stored = ui_support.wait_for(lambda: self.deck_file() != before and self.deck_file(), "deck-profiles.json to change")
        page = next(p for p in stored["profiles"][0]["pages"] if p["name"] == "Studio")
        self.assertEqual(page["buttons"][-1]["label"], "Record")
        self.assertEqual(page["buttons"][-1]["actions"], [{"type": "media_play_pause"}])


if __name__ == "__main__":
    ui_support.main()
