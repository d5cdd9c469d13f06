"""Cursor sharing when the driven desktop goes away and when control changes hands: each desktop is the
bridge harness on an emulated desktop of its own (test_cursor_sharing.EmulatedDesk), its local input a
FIFO of JSON lines and its journal what the hooks let through and what was injected."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import main, wait_for  # noqa: E402
from linked_desks import Desk  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402
from test_cursor_sharing import (A_SIZE, ANCHOR_MARGIN, B_SIZE, STEP, EmulatedDesk, hooks_installed,  # noqa: E402
                                 mouse_inputs, start_a_beside_b)

C_SIZE = (1600, 900)
# How long a displaced controller's input is dropped by the desktop it drove.
COOLDOWN = 2.0
# The most a displaced controller's input may take, from the takeover's start, to fall surely inside
# the cool-down: the rest is left to its delivery.
COOLDOWN_BUDGET = 1.5


def reaches(side, desk):
    return side.harness.value("computer_connection_status").get(desk.id) is True


def keys(entries):
    return [(k["virtualKey"], k["keyUp"]) for k in entries if k.get("effect") == "key_input"]


def marked_moves(entries):
    return mouse_inputs(entries, "0xC001")


def from_a(move):
    """A enters B at its left edge and C at its right: the half B's pointer is in says whose it is."""
    return move["cursorX"] < B_SIZE[0] // 2


class LinkedSidesTest(unittest.TestCase):
    """The steps the stories share, over EmulatedDesk sides."""

    def start(self, desk, size, launcher=None):
        side = EmulatedDesk(desk, size, launcher=launcher)
        self.addCleanup(side.close)
        return side

    def wait_up(self, *pairs):
        """Each side reaching its desk, then the hooks of every side installed."""
        for side, desk in pairs:
            wait_for(lambda: reaches(side, desk), "%s reaching %s" % (side.desk.name, desk.name), limit=60)
        for side in {id(side): side for side, _ in pairs}.values():
            wait_for(lambda: hooks_installed(side), "both hooks of " + side.desk.name, limit=STEP)

    def moved(self, side, dx, passed=True, dy=0):
        """A local move of `side` and its verdict, which passed (or was swallowed) as `passed` says."""
        seen = side.verdict(side.feed(type="move", dx=dx, dy=dy))
        self.assertEqual(seen["passed"], passed, seen)
        return seen

    def after(self, side, mark, condition, what):
        """`side`'s journal from `mark`, once `condition` holds for it."""
        wait_for(lambda: condition(side.journal()[mark:]), side.desk.name + ": " + what, limit=STEP)
        return side.journal()[mark:]

    def cross(self, side, dx, target):
        """A move of `side` off its right (dx > 0) or left edge into `target`: swallowed, `side`'s pointer
        held ANCHOR_MARGIN inside that edge; the verdict and `target`'s entry move at its facing edge."""
        mark = len(target.journal())
        crossing = self.moved(side, dx, passed=False)
        anchor = side.size[0] - 1 - ANCHOR_MARGIN if dx > 0 else ANCHOR_MARGIN
        self.assertLessEqual(abs(crossing["cursorX"] - anchor), 1, crossing)
        entry = marked_moves(self.after(target, mark, marked_moves, "the entry move"))[0]
        facing = 0 if dx > 0 else target.size[0] - 1
        self.assertLessEqual(abs(entry["cursorX"] - facing), 2, entry)
        return crossing, entry


class LostTargetTest(LinkedSidesTest):
    """A (far namespace, 1920x1080) and B (here, 1280x800), linked both ways, B placed at x 1 of A."""

    def setUp(self):
        start_a_beside_b(self)

    def test_a_lost_target_ends_the_capture_and_crossing_again_waits_for_the_pointer_inside(self):
        a, b = self.a, self.b
        self.wait_up((a, self.desk_b), (b, self.desk_a))
        self.moved(a, 10)
        held, _ = self.cross(a, 3000, b)

        # 1. B killed: A notices, its capture ends, and its moves pass and move its pointer again.
        b.harness.process.kill()
        b.harness.process.wait()
        wait_for(lambda: not reaches(a, self.desk_b), "A losing B", limit=STEP)
        x = held["cursorX"]
        for step in (5, 5):
            seen = self.moved(a, step)
            x += step
            self.assertEqual((seen["cursorX"], seen["cursorY"]), (x, held["cursorY"]), seen)
        self.assertLess(A_SIZE[0] - 1 - x, ANCHOR_MARGIN)

        # 2. B again, a new harness on the same configuration (its FIFO made anew at the same path).
        os.unlink(b.fifo)
        self.b = b = self.start(self.desk_b, B_SIZE)
        self.wait_up((a, self.desk_b), (b, self.desk_a))

        # 3. Pushed against the edge from less than the margin inside: the pointer stops at the edge, and
        # nothing crosses, since the pointer has not been well inside since the capture ended.
        pushed = self.moved(a, 3000)
        self.assertEqual(pushed["cursorX"], A_SIZE[0] - 1, pushed)

        # 4. Well inside (the move that starts there re-arms), then out again: now it crosses.
        self.assertEqual(self.moved(a, -100)["cursorX"], A_SIZE[0] - 101)
        self.assertEqual(self.moved(a, -10)["cursorX"], A_SIZE[0] - 111)
        _, entry = self.cross(a, 3000, b)
        # The entry is the only marked move of B's new run: the push sent B nothing.
        self.assertEqual(marked_moves(b.journal()), [entry])


class HandOverTest(LinkedSidesTest):
    """A (1920x1080) and C (1600x900), each in a far namespace of its own, placed either side of B (here,
    1280x800): A at x -1 of B and C at x 1; each of A and C linked to B and B to both."""

    def setUp(self):
        self.desk_b = Desk("b", None)
        self.desk_a = Desk("a", "10.77.1.2")
        self.desk_c = Desk("c", "10.77.2.2")
        for desk in (self.desk_a, self.desk_b, self.desk_c):
            self.addCleanup(desk.close)
        self.desk_a.link_to(self.desk_b, "linktoken-" + "a" * 30, address="10.77.1.1")
        self.desk_c.link_to(self.desk_b, "linktoken-" + "c" * 30, address="10.77.2.1")
        self.desk_b.link_to(self.desk_a, "linktoken-" + "b" * 30)
        self.desk_b.link_to(self.desk_c, "linktoken-" + "d" * 30)
        self.desk_a.set_layout([self.desk_a.place(self.desk_b, 1.0)])
        self.desk_c.set_layout([self.desk_c.place(self.desk_b, -1.0)])
        self.desk_b.set_layout([self.desk_b.place(self.desk_a, -1.0), self.desk_b.place(self.desk_c, 1.0)])
        self.b = self.start(self.desk_b, B_SIZE)
        self.a = self.start_far(self.desk_a, A_SIZE, "10.77.1.1/24", "lan1")
        self.c = self.start_far(self.desk_c, C_SIZE, "10.77.2.1/24", "lan2")

    def start_far(self, desk, size, near, link):
        lan = LinkedNamespace(near=near, far=(desk.address + "/24",), near_link=link)
        self.addCleanup(lan.close)
        side = self.start(desk, size, launcher=lan.launcher)
        lan.join(side.harness.process.pid)
        return side

    def test_control_of_b_changes_hands_and_the_displaced_input_is_dropped_for_a_while(self):
        a, b, c = self.a, self.b, self.c
        self.wait_up((a, self.desk_b), (c, self.desk_b), (b, self.desk_a), (b, self.desk_c))

        # 1. A drives B and holds the A key down there.
        self.moved(a, 10)
        self.cross(a, 3000, b)
        mark = len(b.journal())
        self.assertFalse(a.verdict(a.feed(type="key", vk=65, down=True))["passed"])
        self.after(b, mark, lambda e: keys(e) == [(65, False)], "A's key down")

        # 2. C crosses into B: its input takes B over. B releases what A held, and A's capture ends.
        self.moved(c, -10)
        mark = len(b.journal())
        takeover_fed = time.monotonic()
        self.cross(c, -3000, b)
        # B's cool-down of A started between the feed and now.
        takeover_seen = time.monotonic()
        self.after(b, mark, lambda e: (65, True) in keys(e), "A's key released")
        wait_for(lambda: a.verdict(a.feed(type="move", dx=-1, dy=0))["passed"], "A's capture ending", limit=STEP)

        # 3. Right away, A goes well inside (re-arming), crosses into B again and moves: all swallowed on A,
        # all sent to B inside its cool-down.
        self.moved(a, -100)
        self.moved(a, -10)
        self.moved(a, 3000, passed=False)
        self.moved(a, 2, passed=False, dy=2)
        self.assertLess(time.monotonic() - takeover_fed, COOLDOWN_BUDGET, "A's input too late for the cool-down")

        # 4. C keeps moving until the cool-down is surely over: each of its moves reaches B, and none of A's
        # does, though all of A's were sent well before the cool-down's end.
        while time.monotonic() < takeover_seen + COOLDOWN + 0.2:
            count = len(marked_moves(b.journal()[mark:]))
            # A move within 4 ms of C's last sent one is only kept as the newest, not sent: pace them.
            time.sleep(0.005)
            self.moved(c, -2, passed=False, dy=2)
            self.after(b, mark, lambda e: len(marked_moves(e)) > count, "C's move")
        driven = marked_moves(b.journal()[mark:])
        self.assertGreater(len(driven), 2, driven)
        self.assertEqual([m for m in driven if from_a(m)], [], driven)

        # 5. A's input now takes B back: B shows A's pointer again, and C's capture ends. The moves C swallowed
        # until then were dropped by B: A's next move is the next one B shows.
        mark = len(b.journal())
        self.moved(a, 2, passed=False, dy=2)
        self.after(b, mark, marked_moves, "A's move")
        wait_for(lambda: c.verdict(c.feed(type="move", dx=1, dy=0))["passed"], "C's capture ending", limit=STEP)
        self.moved(a, 2, passed=False, dy=2)
        driven = marked_moves(self.after(b, mark, lambda e: len(marked_moves(e)) >= 2, "A's next move"))
        self.assertEqual([m for m in driven if not from_a(m)], [], driven)
        # A's own release of the key, sent when its capture ended, was dropped with the rest.
        self.assertEqual(keys(b.journal()), [(65, False), (65, True)])


if __name__ == "__main__":
    main()
