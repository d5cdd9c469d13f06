"""Live links between desktops, each in a network namespace of its own: the linking desktop is the bridge
harness (running the desktop's start) in a far namespace joined by a veth pair, the linked one the
`korvanet` desktop application under a virtual display, or another harness. Links are seeded: desktop
ids, transport identities made with openssl (so the fingerprints are known beforehand), the links file
of the linking desktop and the paired computer of the linked one."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support  # noqa: E402
from e2e_support import main, process_env, wait_for  # noqa: E402
from linked_desks import Desk, RecordedLink, ThreeDesks, layout_text, make_identity  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402

TOKEN_A = "linktoken-" + "a" * 30


class DesktopApp:
    """The `korvanet` desktop application under a virtual display and a session bus of its own, in a
    process group of its own: stopping it ends that group only."""

    def __init__(self, desk):
        self.desk = desk
        self.stderr_path = os.path.join(desk.dir, "desktop-stderr.txt")
        env = process_env(desk.dir, desk.config, os.path.join(desk.dir, "journal.jsonl"), {"COMPUTERNAME": desk.name})
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp -noreset",
                 e2e_support.EXECUTABLE], env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def unavailable_lines(harness, name):
    prefix = "[korvanet] computer link %s unavailable: " % name
    return [line for line in harness.stderr_lines if line.startswith(prefix)]


def status(harness):
    return harness.value("computer_connection_status")


def wait_stable(test, desks, seconds=10.0):
    """The wave has ended: no layout file of `desks` changes for `seconds`."""
    before = [(d.layout_bytes(), os.stat(os.path.join(d.config, "computer-layout.json")).st_mtime_ns) for d in desks]
    time.sleep(seconds)
    after = [(d.layout_bytes(), os.stat(os.path.join(d.config, "computer-layout.json")).st_mtime_ns) for d in desks]
    test.assertEqual(before, after)


class TwoDesktopsTest(unittest.TestCase):
    """A (harness, far namespace) holds a link to B (the desktop application, this namespace)."""

    def setUp(self):
        self.b = Desk("b", "10.77.0.1")
        self.a = Desk("a", "10.77.0.2")
        self.a.link_to(self.b, TOKEN_A)
        self.a.set_layout([self.a.place(self.b, 1.0)])
        self.lan = LinkedNamespace(near="10.77.0.1/24", far=("10.77.0.2/24",))
        self.app = DesktopApp(self.b)
        self.here = self.a.harness(launcher=self.lan.launcher)
        self.lan.join(self.here.process.pid)

    def tearDown(self):
        self.here.close()
        self.app.stop()
        self.lan.close()
        self.a.close()
        self.b.close()

    def test_the_arrangement_is_shared_and_the_link_comes_back(self):
        a, b = self.a, self.b
        expected_b = layout_text([b.place(a, -1.0)])
        wait_for(lambda: b.layout_bytes() == expected_b, "B's arrangement holding A to its left", limit=60)
        self.assertEqual(a.layout_bytes(), layout_text([a.place(b, 1.0)]))
        wait_stable(self, [a, b])
        self.assertEqual(status(self.here), {b.id: True})

        # B stopped: A says so about every 2 s, without the token or the address it dials.
        b.set_layout([])
        self.app.stop()
        wait_for(lambda: len(unavailable_lines(self.here, b.name)) >= 2, "two unavailable lines", limit=30)
        for line in unavailable_lines(self.here, b.name):
            self.assertNotIn(TOKEN_A, line)
            self.assertNotIn("wss://", line)
            self.assertNotIn("token=", line)
        wait_for(lambda: status(self.here) == {b.id: False}, "B unreachable")

        # B again: A's new session registers A anew, which places it again.
        self.app = DesktopApp(b)
        wait_for(lambda: b.layout_bytes() == expected_b, "B placing A again", limit=60)
        wait_for(lambda: status(self.here) == {b.id: True}, "B reachable again")

        # B with a new identity: the pinned fingerprint refuses it, and B hears no hello.
        self.app.stop()
        b.set_layout([])
        make_identity(b.config)
        seen = len(self.here.stderr_lines)
        self.app = DesktopApp(b)
        # Two refused attempts: the second comes after a whole pause, so a hello would have been heard.
        prefix = "[korvanet] computer link %s unavailable: " % b.name
        wait_for(lambda: sum(line.startswith(prefix) and "Korvanet certificate fingerprint changed" in line
                             for line in self.here.stderr_lines[seen:]) >= 2, "the refused identity", limit=60)
        self.assertEqual(b.layout_bytes(), layout_text([]))
        self.assertEqual(status(self.here), {b.id: False})


class ThreeDesktopsTest(unittest.TestCase):
    """A and C (harnesses, far namespaces of their own) hold links to B (a harness here); then B links to
    A as well."""

    def setUp(self):
        self.desks = ThreeDesks()
        self.a, self.b, self.c = self.desks.a, self.desks.b, self.desks.c

    def tearDown(self):
        self.desks.close()

    def frames_agree(self):
        """Every desktop's arrangement, moved into B's frame, names the same places."""
        a, b, c = self.a, self.b, self.c
        in_b = {p["id"]: (p["x"], p["y"]) for p in b.layout()}
        if set(in_b) != {a.id, c.id}:
            return False
        for desk in (a, c):
            own = {p["id"]: (p["x"], p["y"]) for p in desk.layout()}
            if b.id not in own:
                return False
            bx, by = own[b.id]
            moved = {i: (x - bx, y - by) for i, (x, y) in own.items() if i != b.id}
            moved[desk.id] = (-bx, -by)
            if any(abs(moved.get(i, (1e9, 1e9))[0] - x) > 1e-6 or abs(moved[i][1] - y) > 1e-6
                   for i, (x, y) in in_b.items()):
                return False
        return True

    def test_computers_reached_through_a_neighbour(self):
        a, b, c = self.a, self.b, self.c
        here_a = self.desks.there[a.id]
        wait_for(lambda: status(here_a) == {b.id: True, c.id: True}, "A reaching C through B", limit=60)
        wait_for(lambda: status(self.desks.b_harness) == {a.id: True, c.id: True}, "B holding both")
        wait_for(self.frames_agree, "the three arrangements agreeing", limit=60)
        wait_stable(self, [a, b, c])

        # C gone: A no longer reaches it.
        self.desks.there.pop(c.id).close()
        wait_for(lambda: status(here_a).get(c.id) is not True, "C dropped from A", limit=10)

        # B links to A too: both directions of that pair serve at once.
        self.desks.b_harness.close()
        b.link_to(a, "linktoken-" + "b" * 30)
        self.desks.there[a.id].close()
        self.desks.there[a.id] = None
        self.desks.lans[0].close()
        self.desks.lans.pop(0)
        self.desks.b_harness = b.harness()
        here_a = self.desks.start_far(a, "10.77.1.1/24", "lan1")
        wait_for(lambda: status(here_a).get(b.id) is True, "A reaching B", limit=60)
        wait_for(lambda: status(self.desks.b_harness).get(a.id) is True, "B reaching A", limit=60)


class WireFormTest(unittest.TestCase):
    """A's session to a recorder holding B's certificate: the request and the first messages as sent."""

    def test_the_opening_messages_and_the_display_requests(self):
        a = Desk("a", "10.77.0.1")
        token = "tok#en&with space/?=" + "x" * 20
        recorded = RecordedLink(a, token)
        b = recorded.link
        harness = None
        try:
            harness = a.harness()
            wait_for(lambda: sum("computer.displays.get" in e.get("text", "") for e in recorded.events()) >= 4,
                     "four display requests", limit=60)
            events = recorded.events()
            paths = [e["path"] for e in events if "path" in e]
            self.assertEqual(paths[0], "/ws?token=tok%23en%26with%20space%2F%3F%3D" + "x" * 20)
            texts = [(e["t"], json.loads(e["text"], object_pairs_hook=list)) for e in events if "text" in e]
            hello = dict(texts[0][1])
            self.assertEqual([k for k, _ in texts[0][1]],
                             ["computerId", "computerName", "layout", "platform", "topology", "type"])
            self.assertEqual((hello["type"], hello["platform"], hello["computerId"], hello["computerName"]),
                             ("client.hello", "computer", a.id, a.name))
            self.assertEqual(dict(texts[1][1])["type"], "computer.layout")
            gets = [t for t, message in texts if dict(message)["type"] == "computer.displays.get"]
            self.assertEqual(dict(texts[2][1])["type"], "computer.displays.get")
            gaps = [later - earlier for earlier, later in zip(gets, gets[1:])]
            # Every 3 s: never sooner, and a loaded machine may only make one later, not skip one.
            self.assertTrue(all(2.7 <= gap < 6 for gap in gaps), gaps)
            self.assertEqual(status(harness), {b["id"]: True})
            self.assertFalse(any(token in line for line in harness.stderr_lines))
        finally:
            if harness:
                harness.close()
            recorded.close()
            a.close()


class HeadlessAnswersTest(unittest.TestCase):
    """Headless mode builds no links, yet a paired computer's hello and display request get this desktop's
    displays; a phone's get nothing."""

    def test_hello_and_display_request(self):
        import asyncio

        phone = "p" * 40
        paired = [{"token": TOKEN_A, "device": {"id": "desk-a", "name": "Desk A", "platform": "computer",
                                                "pairedAt": "2026-12-01T00:00:00.000Z"}},
                  {"token": phone, "device": {"id": "phone", "name": "Phone", "platform": "ios",
                                              "pairedAt": "2026-12-01T00:00:00.000Z"}}]

        def prepare(config):
            Desk.write(config, "paired-devices.json", json.dumps(paired).encode(), 0o600)

        async def displays_answers(socket, messages, wait):
            for message in messages:
                await socket.send(message)
            # Everything for `wait` seconds (other broadcasts keep coming meanwhile).
            seen, deadline = [], time.monotonic() + wait
            try:
                while (left := deadline - time.monotonic()) > 0:
                    seen.append(await socket.recv(limit=left))
            except asyncio.TimeoutError:
                pass
            return [m for m in seen if m.get("type") == "computer.displays"]

        async def scenario():
            hello = {"type": "client.hello", "platform": "computer", "computerId": "desk-a", "computerName": "Desk A",
                     "topology": {"width": 1.0}}
            async with e2e_support.ws_json(4180, TOKEN_A, secure=True) as computer:
                answers = await displays_answers(computer, [hello, {"type": "computer.displays.get"},
                                                            {"type": "computer.displays.get", "topology": 5}], 3)
            async with e2e_support.ws_json(4177, phone) as other:
                refused = await displays_answers(other, [hello, {"type": "computer.displays.get"}], 2)
            return answers, refused

        with e2e_support.KorvanetProcess(["--headless"], prepare=prepare) as desktop:
            desktop.wait_listening(4177, 4180)
            answers, refused = asyncio.run(scenario())
        self.assertEqual(len(answers), 3, answers)
        for answer in answers:
            self.assertEqual(sorted(answer), ["targetToken", "topology", "type"])
            self.assertEqual(answer["targetToken"], TOKEN_A)
            self.assertGreaterEqual(len(answer["topology"]["monitors"]), 1)
        self.assertEqual(refused, [])


class BadLinkAddressTest(unittest.TestCase):
    def test_an_address_with_a_port_is_a_load_error_and_dials_nothing(self):
        desk, other = Desk("a", "10.77.0.2"), Desk("b", "10.77.0.1")
        try:
            desk.link_to(other, TOKEN_A, address="127.0.0.1:4180")
            harness = desk.harness()
            try:
                # No session was made for the refused link, so nothing can dial.
                self.assertEqual(status(harness), {})
                self.assertEqual([line for line in harness.stderr_lines if "computer link" in line], [])
            finally:
                harness.close()
        finally:
            desk.close()
            other.close()


if __name__ == "__main__":
    main()
