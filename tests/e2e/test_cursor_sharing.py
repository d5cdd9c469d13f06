"""Cursor sharing between linked desktops: each desktop is the bridge harness (running the desktop's
start) with an emulated desktop of its own, whose local mouse and keyboard are a FIFO of JSON lines the
test writes, and whose journal shows what the hooks let through and what was injected. A runs in a far
network namespace joined to this one by a veth pair, B here; each links to the other, and B is placed
right of A."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import main, wait_for  # noqa: E402
from linked_desks import Desk, RecordedLink  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402

A_SIZE = (1920, 1080)
B_SIZE = (1280, 800)
# How far inside the crossed edge the local pointer is held while it drives another desktop.
ANCHOR_MARGIN = 24
# Each step's deadline: CI may run on two slow cores under AddressSanitizer.
STEP = 15.0


def read_lines(path):
    """The complete lines of a journal so far (a line being written is left for the next read)."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    except FileNotFoundError:
        return []


def thread_names(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return names


def mouse_inputs(entries, flags=None):
    return [e for e in entries if e.get("effect") == "mouse_input" and (flags is None or e["flags"] == flags)]


def pixel(coordinate, size):
    """A 0..65535 absolute coordinate as the pixel it lands on."""
    return coordinate * size // 65536


class EmulatedDesk:
    """A desk's harness on an emulated desktop of one monitor of `size`, whose local input is a FIFO held
    open for reading and writing (so neither end waits for the other); `hooks` scripts the input hooks;
    `journal` a journal path of the caller's (a FIFO it reads, say) in place of the harness's file."""

    def __init__(self, desk, size, launcher=None, hooks=None, journal=None):
        self.desk = desk
        self.size = size
        self.fifo = os.path.join(desk.dir, "local-input")
        os.mkfifo(self.fifo)
        self.fd = os.open(self.fifo, os.O_RDWR)
        description = {"monitors": [{"x": 0, "y": 0, "width": size[0], "height": size[1], "primary": True}],
                       "localInput": self.fifo}
        if hooks:
            description["inputHooks"] = hooks
        path = os.path.join(desk.dir, "desktop.json")
        with open(path, "w") as f:
            json.dump(description, f)
        env = {"KORVANET_EMULATED_DESKTOP": path}
        if journal:
            env["KORVANET_EMULATION_JOURNAL"] = journal
        self.harness = desk.harness(launcher=launcher, env=env)
        self.journal_path = journal or os.path.join(self.harness.dir, "journal.jsonl")
        self.stamps = 0

    def journal(self):
        return read_lines(self.journal_path)

    def feed(self, **event):
        """Writes one local event, stamped; the stamp its journal line echoes."""
        self.stamps += 1
        event["stamp"] = self.stamps
        os.write(self.fd, (json.dumps(event) + "\n").encode())
        return self.stamps

    def verdict(self, stamp):
        """The journal line of the local event `stamp`, once it was decided; its index as "index"."""
        found = []

        def decided():
            for index, e in enumerate(self.journal()):
                if e.get("effect") == "local_input" and e.get("input", {}).get("stamp") == stamp:
                    found.append(dict(e, index=index))
                    return True
            return False

        wait_for(decided, "the verdict on local event %d of %s" % (stamp, self.desk.name), limit=STEP)
        return found[0]

    def close(self):
        try:
            self.harness.close()
        finally:
            os.close(self.fd)


def hooks_installed(side):
    kinds = sorted(e["kind"] for e in side.journal() if e.get("effect") == "input_hook_installed")
    return kinds == ["keyboard", "mouse"]


def start_a_beside_b(test):
    """Sets up `test` (a TestCase with a start(desk, size, launcher) method) with desk_a, desk_b, lan, a
    and b: A in a far namespace, B here, linked both ways, B placed at x 1 of A. Cleanups run last-added
    first, and also when the set-up fails part way."""
    test.desk_b = Desk("b", "10.77.0.1")
    test.addCleanup(test.desk_b.close)
    test.desk_a = Desk("a", "10.77.0.2")
    test.addCleanup(test.desk_a.close)
    test.desk_a.link_to(test.desk_b, "linktoken-" + "a" * 30)
    test.desk_b.link_to(test.desk_a, "linktoken-" + "b" * 30)
    test.desk_a.set_layout([test.desk_a.place(test.desk_b, 1.0)])
    test.desk_b.set_layout([test.desk_b.place(test.desk_a, -1.0)])
    test.lan = LinkedNamespace(near="10.77.0.1/24", far=("10.77.0.2/24",))
    test.addCleanup(test.lan.close)
    test.a = test.start(test.desk_a, A_SIZE, launcher=test.lan.launcher)
    test.lan.join(test.a.harness.process.pid)
    test.b = test.start(test.desk_b, B_SIZE)


class SharedCursorTest(unittest.TestCase):
    """A (far namespace, 1920x1080) and B (here, 1280x800), linked both ways, B placed at x 1 of A."""

    def setUp(self):
        start_a_beside_b(self)

    def start(self, desk, size, launcher=None):
        side = EmulatedDesk(desk, size, launcher=launcher)
        self.addCleanup(side.close)
        return side

    def b_after(self, mark):
        return self.b.journal()[mark:]

    def wait_b(self, mark, condition, what):
        wait_for(lambda: condition(self.b_after(mark)), "B: " + what, limit=STEP)
        return self.b_after(mark)

    def assert_swallowed(self, stamps, before):
        """Each of A's events `stamps` was swallowed, A's pointer left as `before` left it."""
        for stamp in stamps:
            seen = self.a.verdict(stamp)
            self.assertFalse(seen["passed"], seen)
            self.assertEqual([seen[k] for k in ("cursorX", "cursorY", "leftDown", "rightDown")],
                             [before[k] for k in ("cursorX", "cursorY", "leftDown", "rightDown")])

    def cross_to_b(self):
        """A move onto A's right edge: swallowed, A's pointer held at the anchor, B's entered at its left
        edge; A's verdict and B's entry move."""
        mark_a, mark_b = len(self.a.journal()), len(self.b.journal())
        crossing = self.a.verdict(self.a.feed(type="move", dx=3000, dy=0))
        self.assertFalse(crossing["passed"], crossing)
        anchors = mouse_inputs(self.a.journal()[mark_a:crossing["index"]], "0xC001")
        self.assertEqual(len(anchors), 1, anchors)
        self.assertIn("extraInfo", anchors[0])
        anchor_x = A_SIZE[0] - 1 - ANCHOR_MARGIN
        self.assertLessEqual(abs(pixel(anchors[0]["dx"], A_SIZE[0]) - anchor_x), 1, anchors[0])
        self.assertLessEqual(abs(crossing["cursorX"] - anchor_x), 1, crossing)
        entered = mouse_inputs(self.wait_b(mark_b, lambda e: mouse_inputs(e, "0xC001"), "the entry move"), "0xC001")
        entry = entered[0]
        self.assertLessEqual(entry["dx"], 2 * 65535 // B_SIZE[0], entry)
        self.assertLessEqual(entry["cursorX"], 2, entry)
        return crossing, entry

    def test_the_pointer_and_keys_go_to_b_and_come_back(self):
        a, b = self.a, self.b
        # 1. The links up, each desktop shares its cursor by itself: both hooks, on the hook thread.
        wait_for(lambda: a.harness.value("computer_connection_status").get(self.desk_b.id) is True, "A reaching B",
                 limit=60)
        wait_for(lambda: b.harness.value("computer_connection_status").get(self.desk_a.id) is True, "B reaching A",
                 limit=60)
        for side in (a, b):
            wait_for(lambda: hooks_installed(side), "both hooks of " + side.desk.name, limit=STEP)
            self.assertIn("korvanet-comput", thread_names(side.harness.process.pid))

        # 2. Toward A's right edge from the centre: the first move only shows where the pointer is.
        start = a.verdict(a.feed(type="move", dx=10, dy=0))
        self.assertTrue(start["passed"], start)
        self.assertEqual((start["cursorX"], start["cursorY"]), (A_SIZE[0] // 2 + 10, A_SIZE[1] // 2))
        held, entry = self.cross_to_b()
        self.assertLessEqual(abs(entry["dy"] - 32768), 200, entry)

        # 3. Further moves drive B's pointer right and down (paced: not one message per move).
        mark = len(b.journal())
        self.assert_swallowed([a.feed(type="move", dx=8, dy=4) for _ in range(5)], held)
        self.wait_b(mark, lambda e: any(m["dx"] > entry["dx"] and m["dy"] > entry["dy"]
                                        for m in mouse_inputs(e, "0xC001")), "a move right and down")

        # 4. A left click: pressed and released on B, A's pointer untouched.
        mark = len(b.journal())
        self.assert_swallowed([a.feed(type="button", button="left", down=down) for down in (True, False)], held)
        clicked = self.wait_b(mark, lambda e: [m["flags"] for m in mouse_inputs(e) if m["flags"] != "0xC001"] ==
                              ["0x0002", "0x0004"], "the left button down and up")
        self.assertEqual([m["leftDown"] for m in mouse_inputs(clicked) if m["flags"] != "0xC001"], [True, False])

        # 5. A wheel notch forward: B's wheel turns one notch forward, its horizontal wheel not at all.
        mark = len(b.journal())
        self.assert_swallowed([a.feed(type="wheel", delta=120)], held)
        wheeled = self.wait_b(mark, lambda e: len([m for m in mouse_inputs(e) if m["flags"] != "0xC001"]) >= 2,
                              "the wheel records")
        self.assertEqual([(m["flags"], m["mouseData"]) for m in mouse_inputs(wheeled) if m["flags"] != "0xC001"],
                         [("0x0800", 120), ("0x1000", 0)])

        # 6. The A key, down then up, typed on B.
        mark = len(b.journal())
        self.assert_swallowed([a.feed(type="key", vk=65, down=down) for down in (True, False)], held)
        typed = self.wait_b(mark, lambda e: len([k for k in e if k.get("effect") == "key_input"]) >= 2, "the key")
        self.assertEqual([(k["virtualKey"], k["keyUp"]) for k in typed if k.get("effect") == "key_input"],
                         [(65, False), (65, True)])

        # 7. The middle button and a double click act on A; B hears nothing of them before the next move.
        mark = len(b.journal())
        for event in ({"type": "button", "button": "middle", "down": True},
                      {"type": "button", "button": "middle", "down": False},
                      {"type": "doubleClick", "button": "left"}):
            seen = a.verdict(a.feed(**event))
            self.assertTrue(seen["passed"], seen)
        self.assert_swallowed([a.feed(type="move", dx=0, dy=8)], held)
        moved = self.wait_b(mark, lambda e: mouse_inputs(e, "0xC001"), "the move after them")
        self.assertEqual([m["flags"] for m in mouse_inputs(moved)], ["0xC001"])

        # 8. Back left: off B's left edge, A's pointer enters A near its right edge, and A's pointer is A's again.
        mark_a = len(a.journal())
        back = a.verdict(a.feed(type="move", dx=-150, dy=0))
        self.assertFalse(back["passed"], back)
        returned = mouse_inputs(a.journal()[mark_a:back["index"]], "0xC001")
        self.assertEqual(len(returned), 1, returned)
        self.assertGreater(returned[0]["dx"], 65535 * 0.85, returned[0])
        self.assertGreater(back["cursorX"], A_SIZE[0] * 0.85, back)
        self.assertLess(back["cursorX"], A_SIZE[0] - 1, back)
        after = a.verdict(a.feed(type="move", dx=-10, dy=0))
        self.assertTrue(after["passed"], after)
        self.assertEqual((after["cursorX"], after["cursorY"]), (back["cursorX"] - 10, back["cursorY"]))

        # 9. Across again, then B's own mouse moves: B takes control back, and A's capture ends.
        self.cross_to_b()
        on_b = b.verdict(b.feed(type="move", dx=5, dy=5))
        self.assertTrue(on_b["passed"], on_b)
        # B's takeover reaches A on its own time: A's moves are swallowed until then, then pass again.
        wait_for(lambda: a.verdict(a.feed(type="move", dx=-1, dy=0))["passed"], "A's capture ending", limit=STEP)
        self.assertIn("korvanet-comput", thread_names(a.harness.process.pid))


class SharingStartFailureTest(unittest.TestCase):
    """A alone (here) linked to a stand-in listener (a far namespace) holding its linked desktop's
    certificate, on a desktop whose mouse hook cannot be installed."""

    def test_a_mouse_monitor_that_cannot_be_installed(self):
        desk = Desk("a", "10.77.0.1")
        recorded = RecordedLink(desk, "linktoken-" + "r" * 30)
        side = None
        try:
            side = EmulatedDesk(desk, A_SIZE, hooks={"mouseInstallError": "Access is denied."})
            line = "[korvanet] automatic cursor sharing unavailable: Windows mouse monitor unavailable: " \
                   "Access is denied."

            def failures():
                return [entry for entry in side.harness.stderr_lines if "automatic cursor sharing" in entry]

            wait_for(failures, "the unavailable line", limit=60)
            # Two more display requests (3 s apart) span a whole sharing period: no second attempt in it.
            def requests():
                return sum("computer.displays.get" in e.get("text", "") for e in recorded.events())

            seen = requests()
            wait_for(lambda: requests() >= seen + 2, "two more display requests", limit=STEP)
            self.assertEqual(failures(), [line])
            journal = side.journal()
            self.assertEqual([(e["effect"], e["kind"], e.get("error")) for e in journal
                              if e.get("effect", "").startswith("input_hook_install")],
                             [("input_hook_install_failed", "mouse", "Access is denied.")])
            self.assertNotIn("korvanet-comput", thread_names(side.harness.process.pid))
            # The switch on the page gets the hook's text as it is.
            self.assertEqual(side.harness.call("start_computer_capture", limit=10),
                             ("error", "Windows mouse monitor unavailable: Access is denied."))
        finally:
            if side:
                side.close()
            recorded.close()
            desk.close()


if __name__ == "__main__":
    main()
