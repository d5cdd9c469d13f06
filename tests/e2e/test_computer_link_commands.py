"""The page's computer-link commands through the bridge harness, between two seeded desktops: A (a
harness in a far namespace joined by a veth pair) holds links to B (a harness here) and to C (an
address where nobody answers); B holds A as a paired computer."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import main, wait_for  # noqa: E402
from linked_desks import Desk, layout_text, read_bytes  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402
from test_cursor_sharing import STEP, EmulatedDesk, hooks_installed  # noqa: E402

TOKEN_B = "linktoken-" + "b" * 30
TOKEN_C = "linktoken-" + "c" * 30
UNPAIRED = "The layout contains an unpaired computer"
OFFLINE = ("The other computer is offline. Try again when it is online, or forget it locally and revoke this "
           "computer there later")
REFUSED = "The other computer could not revoke the link. You can forget it locally and revoke this computer there later"


def summary(desk, address=None):
    return {"id": desk.id, "name": desk.name, "address": address or desk.address, "fingerprint": desk.fingerprint}


def paired_platforms(desk):
    data = read_bytes(os.path.join(desk.config, "paired-devices.json"))
    return [entry["device"]["platform"] for entry in json.loads(data)] if data else []


class LinkCommandsTest(unittest.TestCase):
    def setUp(self):
        self.b = Desk("b", "10.77.1.1")
        self.a = Desk("a", "10.77.1.2")
        self.c = Desk("c", "10.77.1.9")
        for desk in (self.a, self.b, self.c):
            self.addCleanup(desk.close)
        self.a.link_to(self.b, TOKEN_B)
        self.a.link_to(self.c, TOKEN_C)
        self.a.set_layout([self.a.place(self.b, 1.0), self.a.place(self.c, -1.0)])
        self.here_b = self.b.harness()
        self.addCleanup(self.here_b.close)
        self.lan = LinkedNamespace(near="10.77.1.1/24", far=(self.a.address + "/24",))
        self.addCleanup(self.lan.close)

    def start_a(self, emulated=False):
        """A in the far namespace: the plain harness, or one on an emulated desktop whose local input the
        test feeds."""
        if emulated:
            side = EmulatedDesk(self.a, (1920, 1080), launcher=self.lan.launcher)
            self.addCleanup(side.close)
            self.here_a = side.harness
        else:
            side = self.here_a = self.a.harness(launcher=self.lan.launcher)
            self.addCleanup(side.close)
        self.lan.join(self.here_a.process.pid)
        return side

    def test_unlinking_ends_only_a_capture_toward_the_unlinked_computer(self):
        side = self.start_a(emulated=True)
        a, b, c, here = self.a, self.b, self.c, self.here_a
        wait_for(lambda: here.value("computer_connection_status").get(b.id) is True, "A reaching B", limit=60)
        wait_for(lambda: hooks_installed(side), "sharing started by itself", limit=STEP)
        wait_for(lambda: here.value("computer_display_topologies")["peers"], "B's displays", limit=20)
        # A move past A's right edge hands the pointer to B (the first move only shows where it is).
        self.assertTrue(side.verdict(side.feed(type="move", dx=10, dy=0))["passed"])
        crossing = side.verdict(side.feed(type="move", dx=3000, dy=0))
        self.assertFalse(crossing["passed"], crossing)
        self.assertEqual(here.value("computer_capture_status")["activeComputerId"], b.id)

        # Unlinking another computer leaves the capture toward B going on.
        self.assertIsNone(here.value("unlink_computer", {"id": c.id, "localOnly": True}))
        self.assertEqual(here.value("computer_links"), [summary(b)])
        self.assertEqual(here.value("computer_capture_status")["activeComputerId"], b.id)
        self.assertFalse(side.verdict(side.feed(type="move", dx=5, dy=0))["passed"])

        # Unlinking B ends it: sharing stays on and A's own pointer moves again.
        self.assertIsNone(here.value("unlink_computer", {"id": b.id, "localOnly": True}))
        status = here.value("computer_capture_status")
        self.assertEqual((status["enabled"], status["activeComputerId"]), (True, None))
        self.assertTrue(side.verdict(side.feed(type="move", dx=-5, dy=0))["passed"])
        self.assertEqual(a.layout(), [])

    def test_the_link_commands_between_two_desktops(self):
        self.start_a()
        a, b, c, here = self.a, self.b, self.c, self.here_a
        wait_for(lambda: here.value("computer_connection_status").get(b.id) is True, "A reaching B", limit=60)

        # The list: stored links in store order, never a token; the displays of the reachable one.
        links = here.value("computer_links")
        self.assertEqual(links, [summary(b), summary(c)])
        self.assertNotIn("linktoken-", json.dumps(links))
        wait_for(lambda: here.value("computer_display_topologies")["peers"], "B's displays", limit=20)
        topologies = here.value("computer_display_topologies")
        self.assertEqual(list(topologies), ["local", "peers"])
        self.assertEqual(list(topologies["peers"]), [b.id])
        self.assertGreaterEqual(len(topologies["local"]["monitors"]), 1)

        # The arrangement: an unknown computer and a bad "next" store nothing; a valid one is stored.
        before = a.layout_bytes()
        unknown = {"computers": [a.place(b, 1.0), {**a.place(c, -1.0), "id": "desk-unknown"}]}
        self.assertEqual(here.call("save_computer_layout", {"next": unknown}), ("error", UNPAIRED))
        kind, text = here.call("save_computer_layout", {"next": {"computers": 5}})
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("invalid args `next` for command `save_computer_layout`: "), text)
        self.assertEqual(a.layout_bytes(), before)
        kept = [a.place(b, 1.0), {**a.place(c, -1.0), "enabled": False}]
        self.assertEqual(here.value("save_computer_layout", {"next": {"computers": kept}}), {"computers": kept})
        self.assertEqual(a.layout_bytes(), layout_text(kept))

        # The sharing switch: a start while on answers the same state; a stop drives nothing.
        started = here.value("start_computer_capture", limit=10)
        self.assertTrue(started["enabled"], started)
        self.assertEqual(here.value("start_computer_capture", limit=10)["enabled"], True)
        off = {"enabled": False, "activeComputerId": None, "inputReady": True, "starting": False, "backend": None,
               "error": None}
        self.assertEqual(here.value("stop_computer_capture", limit=10), off)
        self.assertEqual(list(here.value("computer_capture_status")), list(off))

        # C is offline: the offline text within the 6 s limit, nothing changed.
        began = time.monotonic()
        self.assertEqual(here.call("unlink_computer", {"id": c.id, "localOnly": False}, limit=20), ("error", OFFLINE))
        self.assertLess(time.monotonic() - began, 8)
        self.assertEqual(here.value("computer_links"), [summary(b), summary(c)])

        # B forgets every computer: its file loses A, and A's session to B is refused from then on.
        self.assertEqual(paired_platforms(b), ["computer"])
        seen = len(here.stderr_lines)
        self.assertEqual(self.here_b.value("reset_computer_pairings"), None)
        self.assertEqual(paired_platforms(b), [])
        prefix = "[korvanet] computer link %s unavailable: " % b.name
        wait_for(lambda: any(line.startswith(prefix) for line in here.stderr_lines[seen:]), "B refusing A", limit=30)

        # B no longer holds the pairing: the revoke is refused and nothing changes here.
        self.assertEqual(here.call("unlink_computer", {"id": b.id, "localOnly": False}, limit=20), ("error", REFUSED))
        self.assertEqual(here.value("computer_links"), [summary(b), summary(c)])
        self.assertEqual(a.layout_bytes(), layout_text(kept))

        # Local removals: an id not stored is refused after the unchanged layout is saved again.
        self.assertEqual(here.call("unlink_computer", {"id": "desk-none", "localOnly": True}),
                         ("error", "Linked computer not found"))
        self.assertEqual(a.layout_bytes(), layout_text(kept))
        self.assertIsNone(here.value("unlink_computer", {"id": b.id, "localOnly": True}))
        self.assertEqual(here.value("computer_links"), [summary(c)])
        self.assertNotIn(b.id, [p["id"] for p in a.layout()])

        # The reset here empties both files.
        self.assertIsNone(here.value("reset_computer_pairings"))
        self.assertEqual(here.value("computer_links"), [])
        self.assertEqual(a.layout(), [])
        self.assertEqual(json.loads(read_bytes(os.path.join(a.config, "computer-links.json"))), [])


class DamagedLinksFileTest(unittest.TestCase):
    def test_the_list_answers_the_load_error_and_keeps_the_file(self):
        desk = Desk("a", "10.77.1.2")
        self.addCleanup(desk.close)
        Desk.write(desk.config, "computer-links.json", b"[{not json", 0o600)
        here = desk.harness()
        self.addCleanup(here.close)
        kind, text = here.call("computer_links")
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("Saved computer links cannot be read: "), text)
        self.assertEqual(read_bytes(os.path.join(desk.config, "computer-links.json")), b"[{not json")


if __name__ == "__main__":
    main()
