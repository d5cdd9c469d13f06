"""The Computer links screen as a person uses it, against a real second desktop in a network namespace
of its own joined by a veth pair: first `korvanet --headless` (found nearby over mDNS, paired with its PIN
and grouped security code, sharing switched off and on, unlinked on both sides), then the desktop start
(paired again, its placement moved, switched off and shared, then every computer pairing reset). Each state is
captured under the build tree's ui-screenshots folder."""
import hashlib
import json
import os
import sys
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import e2e_support  # noqa: E402
import ui_support  # noqa: E402
from linked_desks import Desk, read_bytes  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402

HERE_ADDRESS = "10.77.0.1"
OTHER = "10.77.0.2"
OTHER_NAME = "Other Desk"


def grouped_code(fingerprint):
    """The security code as the other screen shows it and a person types it: upper case, in groups."""
    code = fingerprint[:12].upper()
    return "%s-%s %s" % (code[:4], code[4:8], code[8:])


def paired_computers(config_dir):
    data = read_bytes(os.path.join(config_dir, "paired-devices.json"))
    return [e["device"]["name"] for e in json.loads(data) if e["device"]["platform"] == "computer"] if data else []


def placement_in(placements, name):
    """Where the computer `name` is placed in an arrangement; None when it is not."""
    return next(((p["x"], p["y"]) for p in placements if p["name"] == name), None)


def installed_hooks(journal_path):
    """The kinds of the emulated desktop's low-level hooks installed now, and how many were ever installed."""
    kinds, ever = {}, 0
    for entry in e2e_support.read_journal(journal_path):
        if entry.get("effect") == "input_hook_installed":
            kinds[entry["hook"]] = entry["kind"]
            ever += 1
        elif entry.get("effect") == "input_hook_removed":
            kinds.pop(entry["hook"], None)
    return sorted(kinds.values()), ever


class ComputersScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        e2e_support.EXECUTABLE = ui_support.EXECUTABLE
        cls.session = ui_support.DesktopSession(env={"COMPUTERNAME": "Desk Here"})
        cls.driver = cls.session.driver
        cls.journal = cls.session.env["KORVANET_EMULATION_JOURNAL"]

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    # The page as a person sees it
    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        """The text of every element `css` matches, one per line."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.innerText).join('\\n');", css)

    def wait_for(self, css, limit=30):
        return ui_support.wait_for(lambda: self.find_all(css) and self.find_all(css)[0], "the page to show " + css, limit)

    def wait_text(self, css, text, limit=30):
        ui_support.wait_for(lambda: text in self.text(css), "%r in %s (it shows %r)" % (text, css, self.text(css)), limit)

    def button(self, label, within='[data-screen="computers"]'):
        for button in self.find_all(within + " button"):
            if button.text.strip() == label:
                return button
        raise AssertionError("no button %r; the screen shows %r" % (label, self.text(within)))

    def press_twice(self, label, confirm, within='[data-screen="computers"]'):
        self.button(label, within).click()
        self.button(confirm, within).click()

    def capture(self, name):
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        return ui_support.screenshot(self.driver, name)

    def open_screen(self):
        self.driver.find_element(By.CSS_SELECTOR, '[data-nav="overview"]').click()
        self.driver.find_element(By.CSS_SELECTOR, '[data-nav="computers"]').click()
        self.wait_for('[data-testid="computer-sharing"] input', 60)
        ui_support.wait_for(lambda: not self.find_all('[data-screen="computers"] .loading'), "the screen to load")

    def type_into(self, placeholder, value):
        field = self.driver.find_element(By.CSS_SELECTOR, 'input[placeholder="%s"]' % placeholder)
        field.clear()
        field.send_keys(value)

    def link_with(self, pin, fingerprint, name):
        self.type_into("123456", pin)
        self.type_into("ABCDEF123456", grouped_code(fingerprint))
        self.button("Link computer").click()
        self.wait_text('[data-screen="computers"] .message.notice', "Linked with %s." % name, 90)
        row = '[data-testid="computer-link"]'
        # The page asks for the states again every 2 s: the link comes up, then its displays arrive.
        self.wait_text(row, "Online", 30)
        self.assertNotIn("Offline", self.text(row))
        self.wait_text('[data-testid="computer-placement"] [data-displays]', "1 display", 30)

    def sharing_switch(self):
        return self.driver.find_element(By.CSS_SELECTOR, '[data-testid="computer-sharing"] input')

    def flip_sharing(self, on):
        self.driver.find_element(By.CSS_SELECTOR, '[data-testid="computer-sharing"] label').click()
        ui_support.wait_for(lambda: self.sharing_switch().is_selected() == on and self.sharing_switch().is_enabled(),
                            "the sharing switch to answer")

    def test_linking_sharing_unlinking_and_resetting(self):
        lan = LinkedNamespace(near=HERE_ADDRESS + "/24", far=(OTHER + "/24",))
        other = e2e_support.KorvanetProcess(["--headless"], env={"COMPUTERNAME": OTHER_NAME}, launcher=lan.launcher)
        try:
            lan.join(other.proc.pid)
            pin = other.pin()
            other.wait_until(lambda: lan.run("sh", "-c", "ss -ltn | grep -c ':4180 ' || true").strip() != "0",
                             "the other desktop's secure port")
            fingerprint = hashlib.sha256(read_bytes(os.path.join(other.config_dir, "transport-identity.der"))).hexdigest()
            self.open_screen()
            self.assertFalse(self.sharing_switch().is_selected())

            # Found nearby over mDNS across the veth; "Use" fills in its address.
            self.button("Find nearby").click()
            self.wait_text('[data-testid="nearby-computer"]', OTHER_NAME, 30)
            self.assertIn(OTHER, self.text('[data-testid="nearby-computer"]'))
            self.capture("app-computers-nearby")
            self.button("Use", '[data-testid="nearby-computer"]').click()
            self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, 'input[placeholder="192.168.1.20"]')
                             .get_attribute("value"), OTHER)

            # Paired with its PIN and the grouped code: reachable, its display counted, and sharing
            # started by itself once it was reachable.
            self.link_with(pin, fingerprint, OTHER_NAME)
            self.assertEqual(paired_computers(other.config_dir), ["Desk Here"])
            ui_support.wait_for(lambda: self.sharing_switch().is_selected(), "sharing to start by itself", 30)
            self.capture("app-computers-linked")

            # The switch turns sharing off and on; the emulated desktop's hooks follow.
            self.assertEqual(installed_hooks(self.journal), (["keyboard", "mouse"], 2))
            self.flip_sharing(False)
            ui_support.wait_for(lambda: installed_hooks(self.journal) == ([], 2), "the hooks to be removed")
            self.capture("app-computers-sharing-off")
            self.flip_sharing(True)
            ui_support.wait_for(lambda: installed_hooks(self.journal) == (["keyboard", "mouse"], 4),
                                "the hooks to be installed again")
            self.assertIn("Move the pointer across a screen edge", self.text('[data-testid="computer-sharing"]'))

            # Unlinked here and there.
            self.press_twice("Unlink", "Confirm unlink", '[data-testid="computer-link"]')
            self.wait_text('[data-screen="computers"]', "No linked computers", 30)
            ui_support.wait_for(lambda: paired_computers(other.config_dir) == [], "the other desktop to forget this one")
            self.wait_text('[data-screen="computers"]', "Linked computers are placed here as you link them.")
            self.assertEqual(self.find_all('[data-screen="computers"] .message.error'), [])
            self.capture("app-computers-unlinked")
        finally:
            other.close()
            lan.close()

        # The desktop start on the other side, paired again from this screen.
        desk = Desk("b", OTHER)
        lan = LinkedNamespace(near=HERE_ADDRESS + "/24", far=(OTHER + "/24",))
        harness = desk.harness(launcher=lan.launcher)
        try:
            lan.join(harness.process.pid)
            e2e_support.wait_for(lambda: lan.run("sh", "-c", "ss -ltn | grep -c ':4180 ' || true").strip() != "0",
                                 "the other desktop's secure port", 60)
            window = harness.value("start_pairing")
            self.open_screen()
            self.type_into("192.168.1.20", OTHER)
            self.link_with(window["pin"], desk.fingerprint, desk.name)
            e2e_support.wait_for(lambda: [p["name"] for p in desk.layout()] == ["Desk Here"],
                                 "the other desktop to place this one", 60)

            # Moved to the left and switched off, then saved: the arrangement is shared, and the other
            # desktop's file holds this one on its right.
            placement = '[data-testid="computer-placement"]'
            self.assertEqual(placement_in(desk.layout(), "Desk Here"), (-1.0, 0.0))
            Select(self.driver.find_element(By.CSS_SELECTOR, placement + " select")).select_by_visible_text(
                "Left of this computer")
            self.driver.find_element(By.CSS_SELECTOR, placement + " label").click()
            self.button("Save arrangement").click()
            self.wait_text('[data-screen="computers"] .message.notice', "Arrangement saved and shared")
            here_layout = json.loads(read_bytes(os.path.join(self.session.config_dir, "computer-layout.json")))
            self.assertEqual([(p["name"], p["x"], p["y"], p["enabled"]) for p in here_layout["computers"]],
                             [(desk.name, -1.0, 0.0, False)])
            e2e_support.wait_for(lambda: placement_in(desk.layout(), "Desk Here") == (1.0, 0.0),
                                 "the other desktop's arrangement to follow", 30)
            self.capture("app-computers-arrangement")

            # The reset forgets every computer here: both files are emptied and the screen says so.
            self.press_twice("Reset computer links", "Confirm reset")
            self.wait_text('[data-screen="computers"] .message.notice', "All computer links were removed.")
            self.wait_text('[data-screen="computers"]', "No linked computers")
            self.assertEqual(json.loads(read_bytes(os.path.join(self.session.config_dir, "computer-links.json"))), [])
            self.assertEqual(json.loads(read_bytes(os.path.join(self.session.config_dir, "computer-layout.json"))),
                             {"computers": []})
            self.assertFalse(self.sharing_switch().is_selected())
            self.capture("app-computers-reset")
        finally:
            harness.close()
            lan.close()
            desk.close()


if __name__ == "__main__":
    ui_support.main()
