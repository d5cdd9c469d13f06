"""The Second Screen screen inside the running program with a real session: a scripted iPhone on
the scripted Apple USB service starts a session on the emulated desktop's virtual monitor, the
screen lists it, its mode is switched from the list and its Stop button ends it, which the phone
hears as "stopped_from_desktop". Screenshots go under the build tree's ui-screenshots folder."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import ui_support  # noqa: E402
from test_second_screen_sessions import Phone, desk  # noqa: E402
from test_usb_cables import FakeUsbmux, usb_device  # noqa: E402


class SecondScreenPageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvanet-ui-second-screen-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        description = os.path.join(self.dir, "desktop.json")
        with open(description, "w") as f:
            json.dump(desk({"task": True}), f)
        controller = os.path.join(self.dir, "KorvanetIddController.exe")
        open(controller, "w").close()
        self.mux = FakeUsbmux([usb_device("U1", 7)], [0])
        self.addCleanup(self.mux.close)
        self.session = ui_support.DesktopSession(env={"KORVANET_EMULATED_DESKTOP": description,
                                                      "KORVANET_DISPLAY_CONTROLLER": controller})
        self.addCleanup(self.session.stop)
        self.driver = self.session.driver

    def settled(self, action):
        """Runs a WebDriver action again when its element was drawn anew between its calls."""
        for _ in range(20):
            try:
                return action()
            except StaleElementReferenceException:
                time.sleep(0.1)
        return action()

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';",
                                          css)

    def capture(self, name):
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        return ui_support.screenshot(self.driver, name)

    def test_a_running_session_is_listed_switched_and_stopped(self):
        ui_support.invoke(self.driver, "start_pairing")
        ui_support.wait_for(lambda: self.mux.phones, "the phone's stream", 60)
        phone = Phone(self.mux.phones[0], "Studio iPad")
        phone.send({"type": "client.hello", "deviceName": phone.name, "cableHeartbeat": False})
        phone.next(lambda m: m["type"] == "usb.pair", 60)
        phone.send({"type": "display.control", "action": "start", "width": 2388, "height": 1668, "framerate": 60})
        self.assertEqual(phone.display_status(active=True, limit=60)["state"]["displayId"], 101)

        self.driver.find_element(By.CSS_SELECTOR, '[data-nav="second-screen"]').click()
        ui_support.wait_for(lambda: "Studio iPad" in self.text('[data-screen="second-screen"] .device-list'),
                            "the session in the list")
        listed = self.text('[data-screen="second-screen"] .device-list')
        self.assertIn("2388 × 1668", listed)
        self.assertIn("Showing", listed)
        self.capture("second-screen-session")

        self.settled(lambda: Select(self.driver.find_element(By.CSS_SELECTOR, '[aria-label="Display mode"]'))
                     .select_by_value("mirror"))
        self.assertEqual(phone.display_status(active=True, limit=60)["state"]["displayMode"], "mirror")
        # Read in one script: the list may be drawn again between two WebDriver calls.
        selected = ui_support.wait_for(lambda: self.driver.execute_script(
            "const e = document.querySelector('[aria-label=\"Display mode\"]'); return e && !e.disabled ? e.value : '';"),
            "the list drawn again")
        self.assertEqual(selected, "mirror")
        self.capture("second-screen-mirror")

        self.settled(lambda: self.driver.find_element(
            By.CSS_SELECTOR, '[data-screen="second-screen"] .device .btn-danger-ghost').click())
        self.assertEqual(phone.display_status(active=False, limit=60)["reason"], "stopped_from_desktop")
        ui_support.wait_for(lambda: "No Second Screen running" in self.text('[data-screen="second-screen"]'),
                            "the empty list")
        self.capture("second-screen-stopped")


if __name__ == "__main__":
    ui_support.main()
