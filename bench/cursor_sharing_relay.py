"""Load driver for cursor sharing between two linked desktops, on the release build, inside
tests/e2e/isolated.sh (all traffic stays on the veth pair and loopback of the private namespaces):

    tests/e2e/isolated.sh /usr/bin/python3 bench/cursor_sharing_relay.py \\
        build/release/tests/korvanet_bridge_harness [--literal] [--peer <beast_wss_peer>] [--rounds <n>] \\
        [--parts <1,2,3,4>] [--stall-runs <n>]

A (a far network namespace joined by a veth pair) and B (here) are the bridge harness
(KORVANET_HARNESS_SERVE=1) on emulated desktops of one 1920x1080 monitor each, linked both ways, B right
of A. A's local mouse is a FIFO of JSON moves; each journal is a FIFO the driver reads. It measures, in one
run, and prints a summary with the goals beside:
  1. hand-over: the local move that crosses A's right edge to B's first injected absolute move (the entry
     near B's left edge), p50/p99 over 200 crossings, each followed by the way back onto A and a move a
     little inside it (goal: p99 <= 10 ms);
  2. relay: local moves on A at 1 kHz for 10 s while A drives B, along a serpentine on B of +1/-1 px
     steps in x turning by a few +1 px steps in y (no point visited twice, rows further apart than the
     +-1 px of rounding): the age of every position B injects, since the local move it shows (the
     nearest path point within +-1 px among the moves already written), p50/p99 (goal: p99 <= 8 ms), and
     B's injected moves per second (the sender paces at most one per 4 ms, so at most 250); split into
     A's own lag (its verdict on each move) and the relay after it;
  3. B stopped (SIGSTOP) for 1 s, then SIGCONT, while A's moves go on (at 250/s, a rate A's local input
     keeps up with, so the stop is what is measured): the staleness of B's pointer before the stop (the
     age of its last position then) and after it (the age of its first position after the resume, which
     should show about the newest move), how long until B's positions are fresh again, how many B
     injects in the first 100 ms after the resume, and A's VmRSS before and after; which connection
     carried the moves (bytes B received on each while stopped and after, from `ss`: A's connection to
     B's hub, or B's link session to A, whose texts A's hub writes), what waited in the sockets just
     after the stop and a few moves before the resume, which moves B showed last before the stop and
     first after it, and what either program wrote on standard error meanwhile. --stall-runs repeats
     it (a pause of STALL_PAUSE between runs), with min/median/max over the runs;
  4. the transport beside a peer, in the same run: A's verdict on each move to B's injection of it
     (part 2's "relay after A's verdict": A's route_computer_event, the link and B's injection),
     beside a minimal Beast secure WebSocket sender (in A's namespace) and receiver (here) over the same
     veth pair (bench/peers/beast_wss_peer, found beside the harness's build directory or given with
     --peer), sending pointer texts of the same shape at the 250/s that leave A (its sender paces one
     pointer per 4 ms, however fast the local moves come); each journals a line per text as the
     emulated desktop does, so both figures run from one journal line read here to another. In
     --rounds rounds (default 5) of ROUND_SECONDS each, ours (local moves at 1 kHz, as in part 2) and
     the peer alternate, which goes first swapping every round, so a change in the machine's load
     falls on both: per round the p50/p99 of both, the load average and the ratio of the p99s; then
     the rounds pooled, and min/median/max over the rounds (goal: median ratio <= 1.5).
--parts runs only the parts listed (the crossing onto B and the path's start always run); the
others are left out of the summary.
Stamps: time.monotonic_ns() just before each local event's write, and at the read of each journal line
(both programs run on this machine and share the clock). Each journal is read by a small process of
its own that stamps what it reads, so a stamp never waits for this driver's other threads (they share
one interpreter lock, and the driver is busier feeding moves during ours than during the peer's).
B's pointer follows (A's local x - the anchor x A measures from); when A holds its pointer off that anchor
(a rounding of the absolute move), the driver corrects its x steps by the difference so B still takes
+1/-1 px steps, and reports it; --literal feeds the uncorrected steps (B's positions then leave the path).
Bounded throughout: every wait has a deadline, and the driver ends by itself.
"""
import bisect
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_support import status_kib  # noqa: E402
from linked_desks import Desk  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402
from test_cursor_sharing import EmulatedDesk  # noqa: E402

A_SIZE = (1920, 1080)
B_SIZE = (1920, 1080)
MARKED_MOVE = "0xC001"
CROSSINGS = 200
RELAY_SECONDS = 10.0
RELAY_PERIOD_NS = 1_000_000  # 1 kHz
STOP_SECONDS = 1.0
# The serpentine on B: rows RUN_LENGTH px long from about x RUN_LEFT, one row lower at each turn.
RUN_LEFT, RUN_LENGTH = 300, 1300
# Each wait's deadline: generous, so a slow (sanitizer) build still gets through.
STEP = 15.0
PIPE_BYTES = 1 << 20
# The sockets are looked at this many moves before B resumes, while B is still stopped; the look
# only starts two short processes, and A's paced sender has made up for that by the resume.
LOOK_AHEAD_MOVES = 8
HAND_OVER_GOAL_MS = 10.0
RELAY_GOAL_MS = 8.0
# The staleness after the stop counts as caught up once B's positions are this fresh again.
FRESH_MS = 10.0
PEER_PORT = 4191
# What leaves A while its local moves come at 1 kHz: the sender paces one pointer per 4 ms.
PEER_RATE = 250
TRANSPORT_ROUNDS = 5
ROUND_SECONDS = 6.0
# A fresh peer connection's first texts (its first use of the TLS and socket paths) are left out;
# ours runs on a connection already warm.
PEER_WARMUP_TEXTS = 25
TRANSPORT_GOAL_RATIO = 1.5


def enlarge_pipe(fd):
    """A bigger pipe buffer, so neither side of a FIFO stalls on a short burst; best effort."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
    except (OSError, AttributeError):
        pass


# The stamping reader of one FIFO: holds it open for reading and writing (its writer never sees EOF
# nor blocks at the open), says "ready", then passes on each chunk it reads as "<monotonic ns> <size>\n"
# and the chunk's bytes.
STAMPER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, int(sys.argv[2]))
except OSError:
    pass
os.write(1, b"ready\n")
while True:
    chunk = os.read(fd, 1 << 16)
    now = time.monotonic_ns()
    os.write(1, b"%d %d\n" % (now, len(chunk)) + chunk)
"""


class JournalPipe:
    """An emulated desktop's journal as a FIFO, read by a stamping process of its own (STAMPER) that
    stamps each chunk with time.monotonic_ns() at its read; a thread here collects the stamped lines.
    Lines are parsed lazily, on the caller's thread, by sync()."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.raw = []  # (stamp_ns, bytes), appended by the collecting thread only
        self.entries = []  # (stamp_ns, dict), parsed from raw by sync()
        self.verdicts = {}  # local event stamp -> (index in entries, stamp_ns, entry)
        self.stamper = subprocess.Popen([sys.executable, "-c", STAMPER, path, str(PIPE_BYTES)],
                                        stdout=subprocess.PIPE)
        if self.stamper.stdout.readline() != b"ready\n":
            self.stamper.kill()
            self.stamper.wait()
            raise RuntimeError("the journal reader of %s did not start" % path)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        rest = b""
        out = self.stamper.stdout
        while True:
            header = out.readline()
            if not header:
                return
            now, size = (int(v) for v in header.split())
            chunk = out.read(size)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            self.raw.extend((now, line) for line in lines if line.strip())

    def sync(self):
        for k in range(len(self.entries), len(self.raw)):
            ns, line = self.raw[k]
            try:
                entry = json.loads(line)
            except ValueError:
                entry = {"unparsed": line.decode(errors="replace")}
            if entry.get("effect") == "local_input" and isinstance(entry.get("input"), dict):
                self.verdicts[entry["input"].get("stamp")] = (k, ns, entry)
            self.entries.append((ns, entry))
        return self.entries

    def mark(self):
        return len(self.sync())

    def since(self, mark):
        return self.sync()[mark:]

    def wait(self, find, what, limit=STEP):
        """Polls find() until it returns something other than None; that value."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.sync()
            found = find()
            if found is not None:
                return found
            time.sleep(0.001)
        raise TimeoutError("gave up waiting for " + what)

    def close(self):
        self.stamper.kill()
        self.stamper.wait()
        self.thread.join(2)
        self.stamper.stdout.close()


def marked_moves(entries):
    return [(ns, e) for ns, e in entries if e.get("effect") == "mouse_input" and e.get("flags") == MARKED_MOVE]


class Side:
    """One desk's harness on its emulated desktop, with its journal as a JournalPipe."""

    def __init__(self, desk, size, launcher=None):
        self.desk = desk
        self.size = size
        self.journal = JournalPipe(os.path.join(desk.dir, "journal-pipe"))
        self.emulated = EmulatedDesk(desk, size, launcher=launcher, journal=self.journal.path)
        enlarge_pipe(self.emulated.fd)
        self.harness = self.emulated.harness
        self.pid = self.harness.process.pid

    def move(self, dx, dy):
        """Writes one local move, stamped just before the write; the stamp."""
        stamp = time.monotonic_ns()
        os.write(self.emulated.fd, b'{"type":"move","dx":%d,"dy":%d,"stamp":%d}\n' % (dx, dy, stamp))
        return stamp

    def verdict(self, stamp, limit=STEP):
        """(read stamp, journal line) of the verdict on local event `stamp`."""
        found = self.journal.wait(lambda: self.journal.verdicts.get(stamp),
                                  "the verdict on a local event of " + self.desk.name, limit)
        return found[1], found[2]

    def hooks_installed(self):
        kinds = {e.get("kind") for _, e in self.journal.sync() if e.get("effect") == "input_hook_installed"}
        return {"mouse", "keyboard"} <= kinds

    def close(self):
        try:
            self.emulated.close()
        finally:
            self.journal.close()


def wait_until(condition, what, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise TimeoutError("gave up waiting for " + what)


class LinkedDesks:
    """A (far namespace, 10.77.0.2) and B (here, 10.77.0.1), linked both ways, B placed right of A; both
    linked and sharing (hooks installed) once constructed."""

    def __init__(self):
        self.closers = []
        try:
            self.desk_b = Desk("b", "10.77.0.1")
            self.closers.append(self.desk_b.close)
            self.desk_a = Desk("a", "10.77.0.2")
            self.closers.append(self.desk_a.close)
            self.desk_a.link_to(self.desk_b, "linktoken-" + "a" * 30)
            self.desk_b.link_to(self.desk_a, "linktoken-" + "b" * 30)
            self.desk_a.set_layout([self.desk_a.place(self.desk_b, 1.0)])
            self.desk_b.set_layout([self.desk_b.place(self.desk_a, -1.0)])
            self.lan = LinkedNamespace(near="10.77.0.1/24", far=("10.77.0.2/24",))
            self.closers.append(self.lan.close)
            self.a = Side(self.desk_a, A_SIZE, launcher=self.lan.launcher)
            self.closers.append(self.a.close)
            self.lan.join(self.a.pid)
            self.b = Side(self.desk_b, B_SIZE)
            self.closers.append(self.b.close)
            for side, other in ((self.a, self.desk_b), (self.b, self.desk_a)):
                wait_until(lambda: side.harness.value("computer_connection_status").get(other.id) is True,
                           "%s reaching %s" % (side.desk.name, other.name), 60)
            for side in (self.a, self.b):
                wait_until(side.hooks_installed, "both hooks of " + side.desk.name, STEP)
        except BaseException:
            self.close()
            raise

    def close(self):
        while self.closers:
            try:
                self.closers.pop()()
            except Exception as e:  # the others still close
                print("cleanup: %r" % e, file=sys.stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def cross(a, b):
    """A move far over A's right edge: (its stamp, read stamp of B's first marked move after it, that
    move, A's verdict, its read stamp); B's move and read stamp are None when A let the move pass."""
    mark = b.journal.mark()
    stamp = a.move(3000, 0)
    verdict_ns, verdict = a.verdict(stamp)
    if verdict["passed"]:
        return stamp, None, None, verdict, verdict_ns
    ns, entry = b.journal.wait(lambda: next(iter(marked_moves(b.journal.entries[mark:])), None),
                               "B's entry move")
    return stamp, ns, entry, verdict, verdict_ns


def come_back(a):
    """Far back over B's left edge, then a little inside A (which re-arms the crossing); A's verdicts."""
    _, back = a.verdict(a.move(-3000, 0))
    _, inside = a.verdict(a.move(-10, 0))
    return back, inside


def percentile(values, q):
    """Nearest-rank percentile of `values` (q in 0..1); None when empty."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(-(-q * len(ordered) // 1)) - 1))]


def ms(ns):
    return None if ns is None else ns / 1e6


def fmt_ms(value):
    return "n/a" if value is None else "%.2f ms" % value


def goal_text(value, goal):
    if value is None:
        return "goal p99 <= %g ms: not measured" % goal
    return "goal p99 <= %g ms: %s" % (goal, "met" if value <= goal else "NOT met")


def hand_over(pair, crossings=CROSSINGS):
    """Part 1: the crossing move's stamp to the read of B's first marked move, per crossing."""
    a, b = pair.a, pair.b
    latencies, at_a, missed = [], [], 0
    for _ in range(crossings):
        for _attempt in range(3):
            stamp, ns, _, _, verdict_ns = cross(a, b)
            if ns is not None:
                latencies.append(ns - stamp)
                at_a.append(verdict_ns - stamp)
                break
            missed += 1
            a.verdict(a.move(-100, 0))  # inside again: the crossing is re-armed once the pointer is well inside
        else:
            raise RuntimeError("A's pointer did not cross to B in 3 attempts")
        come_back(a)
    return {"latencies_ms": [ms(v) for v in latencies], "a_ms": [ms(v) for v in at_a], "missed": missed}


class Serpentine:
    """The path B's pointer is to follow, as offsets from its origin (index -1): rows of +1 / -1 px steps
    in x across 0..RUN_LENGTH, turning by TURN_STEPS steps of +1 px in y, so no point is visited twice and
    rows stay more than the ±1 px of rounding apart."""

    TURN_STEPS = 4

    def __init__(self, count):
        self.steps, self.points = [], []
        x, y, direction = 0, 0, 1
        while len(self.steps) < count:
            if 0 <= x + direction <= RUN_LENGTH:
                step = (direction, 0)
            else:
                for _ in range(self.TURN_STEPS):
                    self.steps.append((0, 1))
                    y += 1
                    self.points.append((x, y))
                direction = -direction
                continue
            self.steps.append(step)
            x += step[0]
            self.points.append((x, y))
        del self.steps[count:], self.points[count:]
        self.index = {}
        for k, point in enumerate(self.points):
            self.index.setdefault(point, []).append(k)

    def match(self, offset, latest):
        """The move index (at most `latest`) whose point is nearest `offset` within ±1 px; None if none."""
        best = None
        for ddx in (-1, 0, 1):
            for ddy in (-1, 0, 1):
                for k in self.index.get((offset[0] + ddx, offset[1] + ddy), ()):
                    if k <= latest:
                        key = (ddx * ddx + ddy * ddy, -k)
                        if best is None or key < best[0]:
                            best = (key, k)
        return None if best is None else best[1]


class Driver:
    """Drives B's pointer from A once across: local moves in B's pixels, corrected by how far A holds its
    pointer from the anchor the product measures moves from (see probe_gain)."""

    def __init__(self, pair, compensate=True):
        self.a, self.b = pair.a, pair.b
        self.correction = 0
        self.compensate = compensate
        self.held = None

    def enter(self):
        _, ns, entry, verdict, _ = cross(self.a, self.b)
        if ns is None:
            raise RuntimeError("A's pointer did not cross to B")
        self.held = verdict["cursorX"]
        anchor = A_SIZE[0] - 1 - 24  # the crossing lands on x 1919; the anchor is 24 px back inside
        self.hold_error = self.held - anchor
        if self.compensate:
            self.correction = -self.hold_error
        return entry

    def local_dx(self, b_dx):
        return b_dx + self.correction

    def shown(self, dx, dy, limit=STEP):
        """One move after a pause longer than the pacing, so B shows it; B's marked move."""
        time.sleep(0.02)
        mark = self.b.journal.mark()
        self.a.verdict(self.a.move(dx, dy))
        return self.b.journal.wait(lambda: next(iter(marked_moves(self.b.journal.entries[mark:])), None),
                                   "B showing a move", limit)[1]

    def probe_gain(self, moves=10):
        """How far B's pointer goes for `moves` local moves of +1 px (each shown on its own)."""
        first = self.shown(1, 0)["cursorX"]
        last = first
        for _ in range(moves):
            last = self.shown(1, 0)["cursorX"]
        return last - first

    def position(self, x, y_offset=0):
        """B's pointer to about x (steps of at most 20 px, shown), then the position B shows."""
        here = self.shown(self.local_dx(0), 0)
        cx = here["cursorX"]
        while abs(x - cx) > 20:
            step = 20 if x > cx else -20
            self.a.verdict(self.a.move(self.local_dx(step), 0))
            cx += step
        if y_offset:
            self.a.verdict(self.a.move(self.local_dx(0), y_offset))
        return self.shown(self.local_dx(0), 0)


def feed_path(driver, path, stamps, count, period_ns, at=None):
    """Feeds the next `count` path steps as local moves on A, one per period, appending their stamps to
    `stamps` (indexed like the path); at[i] is called just before the i-th of them."""
    a = driver.a
    first = len(stamps)
    start = time.monotonic_ns()
    for i in range(count):
        due = start + i * period_ns
        wait = due - time.monotonic_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        if at and i in at:
            at[i]()
        dx, dy = path.steps[first + i]
        stamps.append(a.move(driver.local_dx(dx), dy))
    return start


def map_positions(b_moves, path, origin, stamps):
    """B's marked moves as (read ns, move index or None, B's point)."""
    mapped = []
    for ns, e in b_moves:
        latest = bisect.bisect_right(stamps, ns) - 1
        offset = (e["cursorX"] - origin[0], e["cursorY"] - origin[1])
        mapped.append((ns, path.match(offset, latest) if latest >= 0 else None, (e["cursorX"], e["cursorY"])))
    return mapped


def wait_drained(side, stamp, limit):
    """Waits for A's verdict on its last fed move (its local input may lag behind the feed)."""
    return side.verdict(stamp, limit=limit)


def per_second(times_ns):
    """(mean rate over the span, max count in any 1 s window) of event times."""
    if len(times_ns) < 2:
        return len(times_ns), len(times_ns)
    span = (times_ns[-1] - times_ns[0]) / 1e9
    most, j = 0, 0
    for i, t in enumerate(times_ns):
        while times_ns[j] < t - 1_000_000_000:
            j += 1
        most = max(most, i - j + 1)
    return (len(times_ns) - 1) / span if span > 0 else float("inf"), most


def relay(pair, driver, path, origin, stamps, seconds=RELAY_SECONDS, period_ns=RELAY_PERIOD_NS):
    """Part 2: the path at 1 kHz for `seconds`; the age of every position B injects."""
    a, b = pair.a, pair.b
    mark_b = b.journal.mark()
    first = len(stamps)
    count = int(seconds * 1e9) // period_ns
    feed_path(driver, path, stamps, count, period_ns)
    fed = stamps[first:]
    wait_drained(a, fed[-1], 300)
    time.sleep(0.1)
    mapped = map_positions(marked_moves(b.journal.since(mark_b)), path, origin, stamps)
    a.journal.sync()
    verdict_ns = {k: a.journal.verdicts[stamps[k]][1] for k in range(first, len(stamps))}
    ages = [ms(ns - stamps[k]) for ns, k, _ in mapped if k is not None]
    relay_part = [ms(ns - verdict_ns[k]) for ns, k, _ in mapped if k is not None]
    lags = [ms(verdict_ns[k] - stamps[k]) for k in range(first, len(stamps))]
    return {
        "fed": count, "fed_rate": (count - 1) / ((fed[-1] - fed[0]) / 1e9),
        "a_rate": per_second(sorted(verdict_ns.values()))[0],
        "injected": len(mapped), "unmapped": sum(1 for _, k, _ in mapped if k is None),
        "ages_ms": ages, "relay_ms": relay_part, "a_lag_ms": lags,
        "b_rate": per_second([ns for ns, _, _ in mapped]),
        "unmapped_examples": [p for _, k, p in mapped if k is None][:5],
        "last_shown": max((k for _, k, _ in mapped if k is not None), default=None), "last_fed": len(stamps) - 1,
    }


LINK_PORT = 4180


class LinkSockets:
    """Which of the two connections between the desks carries what: snapshots of the TCP connections
    to or from port LINK_PORT as `ss -tinH` shows them (here, B's namespace; with `pid`, the namespace
    of that process, A's). Seen from B, the connection on its own port LINK_PORT is the one A opened
    (its texts reach B's hub) and the one to A's port LINK_PORT is B's own link session (texts A's hub
    sends reach it). take() starts ss without waiting; read() parses what it printed."""

    def __init__(self, pid=None):
        self.prefix = ["nsenter", "-t", str(pid), "-n"] if pid else []

    def take(self):
        return subprocess.Popen(self.prefix + ["ss", "-tinH", "state", "established"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)

    @staticmethod
    def read(process):
        """{(local, peer): {"path": "hub" | "link", "recv_q", "send_q", "bytes_received", "bytes_acked"}}"""
        out, _ = process.communicate(timeout=STEP)
        found, last = {}, None
        for line in out.splitlines():
            if not line.strip():
                continue
            if not line[0].isspace():
                fields = line.split()
                # With a state filter ss leaves the state column out.
                if fields[0] == "ESTAB":
                    fields = fields[1:]
                recv_q, send_q, local, peer = fields[:4]
                last = None
                if local.endswith(":%d" % LINK_PORT) or peer.endswith(":%d" % LINK_PORT):
                    last = (local, peer)
                    found[last] = {"path": "hub" if local.endswith(":%d" % LINK_PORT) else "link",
                                   "recv_q": int(recv_q), "send_q": int(send_q)}
                continue
            if last is None:
                continue
            for item in line.split():
                key, _, value = item.partition(":")
                if key in ("bytes_received", "bytes_acked") and value.isdigit():
                    found[last][key] = int(value)
        return found


def path_bytes(before, after):
    """Bytes received per path between two snapshots of one side (a connection that is new counts from
    0), and the connections that came or went."""
    per_path = {}
    for key, now in after.items():
        was = before.get(key, {}).get("bytes_received", 0)
        per_path[now["path"]] = per_path.get(now["path"], 0) + now.get("bytes_received", 0) - was
    changed = sorted(set(before) ^ set(after))
    return per_path, changed


def describe_paths(seen):
    """Text of what the snapshots of one stall run show: bytes B received per path while stopped and
    after, what waited in B's socket buffers at the stop and just before the resume, what A still held
    in its send buffers then."""
    b0, b1, b2, b3 = (seen["b_sockets"][k] for k in ("start", "stopped", "look", "end"))
    parts = []
    for name, (x, y) in (("before the stop", (b0, b1)), ("while stopped", (b1, b2)), ("from the look on", (b2, b3))):
        per_path, changed = path_bytes(x, y)
        text = ", ".join("%s %d B" % (k, v) for k, v in sorted(per_path.items())) or "nothing"
        if changed:
            text += " (connections changed: %s)" % "; ".join(
                "%s %s>%s" % ((("gone" if k in x else "new"),) + k) for k in changed)
        parts.append("%s: %s" % (name, text))
    stopped = ", ".join("%s recv-q %d" % (v["path"], v["recv_q"]) for v in b1.values())
    queued = ", ".join("%s recv-q %d" % (v["path"], v["recv_q"]) for v in b2.values())
    # Seen from A the names swap: its own port is where B's link session came in.
    held = ", ".join("%s send-q %d" % ("link" if v["path"] == "hub" else "hub", v["send_q"])
                     for v in seen["a_sockets"]["look"].values())
    return ("bytes B received by path (hub: A's connection to B's hub; link: B's link session to A): "
            + "; ".join(parts) + "; just after the stop, B: %s; %d moves before the resume, B: %s; A: %s"
            % (stopped or "none", LOOK_AHEAD_MOVES, queued or "none", held or "none"))


def stop_b(pair, driver, path, origin, stamps, period_ns=4_000_000):
    """Part 3: the path goes on at 1/period for 3 s; B is stopped from the first second to the second."""
    a, b = pair.a, pair.b
    per_second_moves = 1_000_000_000 // period_ns
    mark_b = b.journal.mark()
    first = len(stamps)
    seen = {}
    here, far = LinkSockets(), LinkSockets(pair.lan.pid)
    taken = {"b": {"start": here.take()}, "a": {}}
    errors = {side: len(side.harness.stderr_lines) for side in (a, b)}

    def stop():
        seen["rss_before"] = status_kib(a.pid, "VmRSS")
        os.kill(b.pid, signal.SIGSTOP)
        seen["stopped"] = time.monotonic_ns()
        taken["b"]["stopped"] = here.take()

    def look():
        # What waits at B and what A still holds a few moves before B reads again (not waited for).
        for side, snapshot in (("b", here), ("a", far)):
            taken[side]["look"] = snapshot.take()

    def resume():
        seen["rss_stopped"] = status_kib(a.pid, "VmRSS")
        os.kill(b.pid, signal.SIGCONT)
        seen["resumed"] = time.monotonic_ns()

    def later():
        seen["rss_after"] = status_kib(a.pid, "VmRSS")

    try:
        feed_path(driver, path, stamps, 3 * per_second_moves, period_ns,
                  {per_second_moves: stop, 2 * per_second_moves - LOOK_AHEAD_MOVES: look, 2 * per_second_moves: resume,
                   3 * per_second_moves - 1: later})
    finally:
        os.kill(b.pid, signal.SIGCONT)
    wait_drained(a, stamps[-1], 300)
    time.sleep(0.2)
    taken["b"]["end"] = here.take()
    seen["b_sockets"] = {k: LinkSockets.read(v) for k, v in taken["b"].items()}
    seen["a_sockets"] = {k: LinkSockets.read(v) for k, v in taken["a"].items()}
    seen["stderr"] = {side.desk.name: side.harness.stderr_lines[errors[side]:] for side in (a, b)}
    seen["rss_end"] = status_kib(a.pid, "VmRSS")
    seen["hwm"] = status_kib(a.pid, "VmHWM")
    mapped = map_positions(marked_moves(b.journal.since(mark_b)), path, origin, stamps)
    before = [(ns, k) for ns, k, _ in mapped if ns < seen["stopped"]]
    # Moves by their index from the first one written while B was stopped.
    stop_move = first + per_second_moves
    seen["last_before_move"] = before[-1][1] - stop_move if before and before[-1][1] is not None else None
    seen["last_before"] = ms(before[-1][0] - stamps[before[-1][1]]) if before and before[-1][1] is not None else None
    after = [(ns, k) for ns, k, _ in mapped if ns > seen["resumed"]]
    seen["first_after"] = None
    if after:
        ns, k = after[0]
        seen["first_after"] = ms(ns - stamps[k]) if k is not None else None
        seen["first_after_delay"] = ms(ns - seen["resumed"])
        # The newest move already written when B injected its first position: how far behind it was.
        newest = bisect.bisect_right(stamps, ns) - 1
        seen["first_after_behind"] = newest - k if k is not None else None
        seen["after_moves"] = [k - stop_move for _, k in after[:4] if k is not None]
        fresh = [ns for ns, k in after if k is not None and ms(ns - stamps[k]) <= FRESH_MS]
        seen["fresh_after"] = ms(fresh[0] - seen["resumed"]) if fresh else None
        seen["after_ages"] = [ms(ns - stamps[k]) for ns, k in after[:10] if k is not None]
    seen["in_100ms"] = sum(1 for ns, _ in after if ns <= seen["resumed"] + 100_000_000)
    a.journal.sync()
    lags = [ms(a.journal.verdicts[stamps[k]][1] - stamps[k]) for k in range(first, len(stamps))]
    seen["a_lag_p99"] = percentile(lags, 0.99)
    seen["rate"] = per_second_moves
    return seen


def peer_transport(pair, peer, rate, seconds, name):
    """Part 4: the peer's sender in A's namespace, its receiver here, `rate` texts a second for `seconds`
    after PEER_WARMUP_TEXTS more; per text after those, the read of the receiver's journal line less
    the read of the sender's."""
    count = int(rate * seconds) + PEER_WARMUP_TEXTS
    sent = JournalPipe(os.path.join(pair.desk_a.dir, "peer-sent-%s" % name))
    received = JournalPipe(os.path.join(pair.desk_b.dir, "peer-received-%s" % name))
    sender = receiver = None
    try:
        sender = subprocess.Popen(["nsenter", "-t", str(pair.lan.pid), "-n", peer, "send", "10.77.0.2",
                                   str(PEER_PORT), str(rate), str(count), sent.path], stdout=subprocess.PIPE,
                                  text=True)
        if sender.stdout.readline().strip() != "listening":
            raise RuntimeError("the peer's sender did not start")
        receiver = subprocess.Popen([peer, "receive", "10.77.0.2", str(PEER_PORT), received.path])
        sender.wait(timeout=seconds + 30)
        receiver.wait(timeout=STEP)
        if sender.returncode or receiver.returncode:
            raise RuntimeError("the peer failed (sender %s, receiver %s)" % (sender.returncode, receiver.returncode))
        time.sleep(0.1)
        def by_text(pipe, effect):
            return [(json.dumps(e["text"], sort_keys=True), ns) for ns, e in pipe.sync() if e.get("effect") == effect]
        sent_ns, received_ns = by_text(sent, "peer_sent"), dict(by_text(received, "peer_received"))
        latencies = [ms(received_ns[t] - ns) for t, ns in sent_ns[PEER_WARMUP_TEXTS:] if t in received_ns]
        return {"rate": rate, "count": count - PEER_WARMUP_TEXTS, "received": len(latencies),
                "latencies_ms": latencies}
    finally:
        for process in (receiver, sender):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        sent.close()
        received.close()


def load_average():
    return os.getloadavg()[0]


def transport_rounds(pair, driver, path, origin, stamps, peer, rounds, seconds=ROUND_SECONDS):
    """Part 4: `rounds` rounds of ours (part 2's relay for `seconds`) and the peer (PEER_RATE texts a second
    for `seconds`), the first of the two swapping every round; per round each one's latencies and the
    1-minute load average as it started."""
    out = []
    for k in range(rounds):
        got = {}
        for which in (("ours", "peer") if k % 2 == 0 else ("peer", "ours")):
            load = load_average()
            if which == "ours":
                run = relay(pair, driver, path, origin, stamps, seconds=seconds)
                got["ours"] = {"latencies_ms": run["relay_ms"], "load": load, "count": run["injected"]}
            else:
                run = peer_transport(pair, peer, PEER_RATE, seconds, "%d" % k)
                got["peer"] = {"latencies_ms": run["latencies_ms"], "load": load, "count": run["received"],
                               "sent": run["count"]}
        got["first"] = "ours" if k % 2 == 0 else "peer"
        out.append(got)
    return out


def spread(values):
    """min / median / max text of the non-None values."""
    values = sorted(v for v in values if v is not None)
    if not values:
        return "n/a"
    return "%.2f / %.2f / %.2f" % (values[0], percentile(values, 0.5), values[-1])


def report_transport(two, four):
    relay_ms = two["relay_ms"] if two else []
    relay_p50, relay_p99 = percentile(relay_ms, 0.5), percentile(relay_ms, 0.99)
    print("4. transport: A's verdict on a move -> B's injection of it (%d texts/s on the wire), beside the peer"
          " (Beast wss sender -> receiver, same veth, %d texts/s), %d rounds of %.0f s, alternating:"
          % (PEER_RATE, PEER_RATE, len(four), ROUND_SECONDS))
    if two:
        print("   part 2's run: p50 %s, p99 %s" % (fmt_ms(relay_p50), fmt_ms(relay_p99)))
    ratios, ours_p99, peer_p99 = [], [], []
    for k, got in enumerate(four):
        ours, peer = got["ours"], got["peer"]
        o99, p99 = percentile(ours["latencies_ms"], 0.99), percentile(peer["latencies_ms"], 0.99)
        ratio = o99 / p99 if o99 is not None and p99 else None
        ratios.append(ratio)
        ours_p99.append(o99)
        peer_p99.append(p99)
        print("   round %d (%s first): ours p50 %s p99 %s (%d moves, load %.2f); peer p50 %s p99 %s (%d of %d, load"
              " %.2f); ratio %s" % (k + 1, got["first"], fmt_ms(percentile(ours["latencies_ms"], 0.5)), fmt_ms(o99),
                                    ours["count"], ours["load"], fmt_ms(percentile(peer["latencies_ms"], 0.5)),
                                    fmt_ms(p99), peer["count"], peer["sent"], peer["load"],
                                    "n/a" if ratio is None else "%.2f" % ratio))
    pooled_ours = [v for got in four for v in got["ours"]["latencies_ms"]]
    pooled_peer = [v for got in four for v in got["peer"]["latencies_ms"]]
    o99, p99 = percentile(pooled_ours, 0.99), percentile(pooled_peer, 0.99)
    print("   all rounds pooled: ours p50 %s p99 %s, peer p50 %s p99 %s; ratio %s"
          % (fmt_ms(percentile(pooled_ours, 0.5)), fmt_ms(o99), fmt_ms(percentile(pooled_peer, 0.5)), fmt_ms(p99),
             "%.2f" % (o99 / p99) if o99 is not None and p99 else "n/a"))
    measured = [r for r in ratios if r is not None]
    median = percentile(measured, 0.5)
    print("   p99 min / median / max: ours %s ms, peer %s ms; ratio %s   [goal median ratio <= %g: %s]"
          % (spread(ours_p99), spread(peer_p99), spread(ratios), TRANSPORT_GOAL_RATIO,
             "not measured" if median is None else "met" if median <= TRANSPORT_GOAL_RATIO else "NOT met"))


def report_hand_over(one):
    lat = one["latencies_ms"]
    p50, p99 = percentile(lat, 0.5), percentile(lat, 0.99)
    print("1. hand-over, %d crossings (A's right edge -> B's first injected move):" % len(lat))
    print("   p50 %s, p99 %s, max %s   [%s]%s" % (fmt_ms(p50), fmt_ms(p99), fmt_ms(max(lat)),
                                                  goal_text(p99, HAND_OVER_GOAL_MS),
                                                  ", %d crossings needed another try" % one["missed"]
                                                  if one["missed"] else ""))
    print("   of which A's verdict on the crossing move, after its write: p50 %s, p99 %s"
          % (fmt_ms(percentile(one["a_ms"], 0.5)), fmt_ms(percentile(one["a_ms"], 0.99))))


def report_relay(two):
    print("2. relay, local moves on A at %.0f/s for %.0f s (%d moves), path on B's 1920x1080 monitor:"
          % (two["fed_rate"], RELAY_SECONDS, two["fed"]))
    ages = two["ages_ms"]
    # Positions off the path show no known move: too many of them and the ages say nothing.
    trusted = two["unmapped"] * 10 <= two["injected"]
    print("   age of B's injected positions: p50 %s, p99 %s, max %s   [%s]"
          % (fmt_ms(percentile(ages, 0.5)), fmt_ms(percentile(ages, 0.99)), fmt_ms(max(ages) if ages else None),
             goal_text(percentile(ages, 0.99) if trusted else None, RELAY_GOAL_MS)))
    if not trusted:
        print("   B's pointer left the path: only %d of %d positions show a known move"
              % (len(ages), two["injected"]))
    rate, most = two["b_rate"]
    print("   messages at B: %d injected moves (%d not on the path), %.0f/s over their span, at most %d in"
          " any 1 s (sender paces at most 250/s)" % (two["injected"], two["unmapped"], rate, most))
    if two["unmapped"]:
        print("   positions off the path, first: %s" % two["unmapped_examples"])
    if two["last_shown"] is not None:
        print("   B's last position shows move %d of moves 0..%d" % (two["last_shown"], two["last_fed"]))
    print("   of which: A's verdict on each local move, after its write: p50 %s, p99 %s, max %s "
          "(A took %.0f moves/s)" % (fmt_ms(percentile(two["a_lag_ms"], 0.5)),
                                    fmt_ms(percentile(two["a_lag_ms"], 0.99)), fmt_ms(max(two["a_lag_ms"])),
                                    two["a_rate"]))
    print("             B's injection after A's verdict on the move it shows: p50 %s, p99 %s"
          % (fmt_ms(percentile(two["relay_ms"], 0.5)), fmt_ms(percentile(two["relay_ms"], 0.99))))


def report_stall(threes):
    """Part 3: each run, then over the runs the first position's age and how far behind the newest."""
    print("3. B stopped (SIGSTOP) for %.0f s while A's moves go on at %d/s, %d run(s):"
          % (STOP_SECONDS, threes[0]["rate"], len(threes)))
    for k, three in enumerate(threes):
        if len(threes) > 1:
            print("  run %d:" % (k + 1))
        print("   staleness of B's pointer: before the stop %s (its last position's age), after it %s (its first"
              " position's age after SIGCONT, read %s after the resume, %s moves behind the newest)"
              % (fmt_ms(three["last_before"]), fmt_ms(three["first_after"]), fmt_ms(three.get("first_after_delay")),
                 three.get("first_after_behind", "n/a")))
        print("   B's positions fresh again (age <= %g ms) %s after the resume; ages of its first positions after"
              " it: %s" % (FRESH_MS, fmt_ms(three.get("fresh_after")),
                           ", ".join("%.1f" % v for v in three.get("after_ages", [])) or "none"))
        print("   positions B injected in the first 100 ms after the resume: %d" % three["in_100ms"])
        print("   A's VmRSS: %d KiB before the stop, %d KiB at the resume, %d KiB 1 s later, %d KiB at the end"
              " (VmHWM %d KiB); A's verdict lag p99 %s"
              % (three["rss_before"], three["rss_stopped"], three["rss_after"], three["rss_end"], three["hwm"],
                 fmt_ms(three["a_lag_p99"])))
        print("   moves counted from the first one written while B was stopped: B's last before the stop %s,"
              " its first after the resume %s" % (three.get("last_before_move"), three.get("after_moves")))
        print("   " + describe_paths(three))
        for name, lines in sorted(three["stderr"].items()):
            if lines:
                print("   %s's standard error meanwhile (%d lines): %s" % (name, len(lines), " | ".join(lines[:6])))
    if len(threes) > 1:
        print("   over the runs, the first position's age after the resume (min / median / max): %s ms; moves"
              " behind the newest: %s" % (spread([t["first_after"] for t in threes]),
                                          spread([t.get("first_after_behind") for t in threes])))
        print("   per run (age, moves behind): %s"
              % "; ".join("%s, %s" % (fmt_ms(t["first_after"]), t.get("first_after_behind", "n/a")) for t in threes))


def report_notes(pair, gain, driver):
    print("Notes: A holds its pointer at x %d while driving B (anchor x %d): %d local +1 px moves moved B's"
          " pointer %d px;%s" % (driver.held, A_SIZE[0] - 1 - 24, 10, gain,
                                 " the relay's local moves were corrected by %+d px in x so B's pointer takes"
                                 " +1/-1 px steps" % driver.correction if driver.correction else
                                 " no correction applied"))
    for side in (pair.a, pair.b):
        lines = [line for line in side.harness.stderr_lines if line.startswith("[korvanet]")]
        if lines:
            print("   %s's standard error (%d lines), first: %s" % (side.desk.name, len(lines), " | ".join(lines[:4])))


PARTS = (1, 2, 3, 4)
STALL_PAUSE = 3.0  # between stall runs, so B's links have settled again


def option(args, name, default):
    """The value after `name` (removed from args), or `default`; None when it has no value."""
    if name not in args:
        return default
    at = args.index(name)
    if at + 1 >= len(args):
        return None
    value = args[at + 1]
    del args[at:at + 2]
    return value


def main():
    args = sys.argv[1:]
    compensate = "--literal" not in args
    args = [x for x in args if x != "--literal"]
    peer = option(args, "--peer", None)
    peer = os.path.abspath(peer) if peer else None
    rounds = option(args, "--rounds", str(TRANSPORT_ROUNDS))
    stall_runs = option(args, "--stall-runs", "1")
    parts = option(args, "--parts", ",".join(str(p) for p in PARTS))
    try:
        rounds, stall_runs = int(rounds), int(stall_runs)
        parts = {int(p) for p in parts.split(",")}
    except (TypeError, ValueError, AttributeError):
        rounds = 0
    if len(args) != 1 or rounds <= 0 or stall_runs <= 0 or not parts or not parts <= set(PARTS):
        sys.exit("usage: %s [--literal] [--peer <beast_wss_peer>] [--rounds <n>] [--parts <1,2,3,4>]"
                 " [--stall-runs <n>] <korvanet_bridge_harness>" % sys.argv[0])
    harness = os.path.abspath(args[0])
    # build/<preset>/tests/korvanet_bridge_harness -> build/<preset>/bench/beast_wss_peer
    peer = peer or os.path.join(os.path.dirname(os.path.dirname(harness)), "bench", "beast_wss_peer")
    if 4 in parts and not os.access(peer, os.X_OK):
        sys.exit("no transport peer at %s: build the beast_wss_peer target or pass --peer" % peer)
    os.environ["KORVANET_BRIDGE_HARNESS"] = harness
    with LinkedDesks() as pair:
        a = pair.a
        a.verdict(a.move(10, 0))  # the first move only shows where the pointer is
        one = hand_over(pair) if 1 in parts else None
        driver = Driver(pair, compensate)
        driver.enter()
        gain = driver.probe_gain()
        start = driver.position(RUN_LEFT)
        origin = (start["cursorX"], start["cursorY"])
        seconds = (RELAY_SECONDS if 2 in parts else 0) + (rounds * ROUND_SECONDS if 4 in parts else 0)
        moves = int(seconds * 1e9) // RELAY_PERIOD_NS + stall_runs * 3 * 250
        path = Serpentine(moves)
        stamps = []
        two = relay(pair, driver, path, origin, stamps) if 2 in parts else None
        four = transport_rounds(pair, driver, path, origin, stamps, peer, rounds) if 4 in parts else None
        threes = []
        for k in range(stall_runs if 3 in parts else 0):
            if k:
                time.sleep(STALL_PAUSE)
            threes.append(stop_b(pair, driver, path, origin, stamps))
        print("Cursor sharing relay, bridge harness %s" % harness)
        if one:
            report_hand_over(one)
        if two:
            report_relay(two)
        if threes:
            report_stall(threes)
        if four:
            report_transport(two, four)
        report_notes(pair, gain, driver)


if __name__ == "__main__":
    main()
