"""Load driver for the computer-link commands between real programs (run inside a private network
namespace):

    tests/e2e/isolated.sh /usr/bin/python3 bench/computer_links_driver.py <korvanet_bridge_harness> [rounds]

Three seeded desktops run the desktop start through the bridge harness: B here, A and C each in a far
namespace joined by a veth pair, A and C linked to B.
- The arrangement: A saves its arrangement mirrored (B and C alternately right and left of A); timed from
  the command's answer until B's and C's files hold the matching arrangement, then checked quiet for 1 s
  (no file of the three changes). Goal: under 100 ms.
- The reset: B forgets every computer pairing; timed from the command's answer until A's session to B
  has ended and a new session with A's token is refused. Goal: under 100 ms. A's own next attempt,
  refused after the session's fixed 2 s pause, is quoted beside it.
Figures: p50, p99 and max over the rounds, in milliseconds."""
import os
import socket
import ssl
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from e2e_support import wait_for  # noqa: E402
from linked_desks import ThreeDesks  # noqa: E402
from linked_namespace import LinkedNamespace  # noqa: E402

TOKEN_A = ThreeDesks.TOKEN_A


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, -(-int(p * 1000) * len(ordered) // 1000))
    return ordered[min(rank, len(ordered)) - 1]


def report(name, samples, goal_ms):
    print("%-34s p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%d rounds, goal < %d ms)"
          % (name, percentile(samples, 0.5), percentile(samples, 0.99), max(samples), len(samples), goal_ms))


def file_state(desk):
    path = os.path.join(desk.config, "computer-layout.json")
    try:
        return desk.layout_bytes(), os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None, 0


def placed(desk, other):
    return {p["id"]: (p["x"], p["y"]) for p in desk.layout()}.get(other.id)


def holds(desk, in_a):
    """`desk`'s file places every other computer where A's arrangement `in_a` does, seen from `desk`."""
    own = {p["id"]: (p["x"], p["y"]) for p in desk.layout()}
    dx, dy = in_a[desk.id]
    return all(abs(own.get(i, (1e9, 1e9))[0] - (x - dx)) < 1e-6 and abs(own[i][1] - (y - dy)) < 1e-6
               for i, (x, y) in in_a.items() if i != desk.id)


def arrangement_rounds(desks, rounds):
    a, b, c = desks.a, desks.b, desks.c
    here_a = desks.there[a.id]
    wait_for(lambda: here_a.value("computer_connection_status") == {b.id: True, c.id: True}, "A reaching B and C",
             limit=60)
    wait_for(lambda: placed(b, a) is not None and placed(b, c) is not None, "B placing A and C", limit=60)
    time.sleep(2)
    samples = []
    for round_ in range(rounds):
        # The whole arrangement mirrored across A (the others keep touching): B and C swap sides of A.
        current = here_a.value("computer_layout")["computers"]
        nxt = [dict(p, x=1.0 - p["x"] - p["width"]) for p in current]
        in_a = {p["id"]: (p["x"], p["y"]) for p in nxt}
        in_a[a.id] = (0.0, 0.0)
        here_a.value("save_computer_layout", {"next": {"computers": nxt}})
        answered = time.monotonic()
        while True:
            if all(holds(desk, in_a) for desk in (b, c)):
                done = time.monotonic()
                break
            if time.monotonic() - answered > 10:
                raise SystemExit("round %d: B's file did not follow (B holds A at %s)" % (round_, placed(b, a)))
            time.sleep(0.0005)
        # Quiet afterwards: no file of the three changes for a second.
        before = [file_state(d) for d in (a, b, c)]
        time.sleep(1.0)
        after = [file_state(d) for d in (a, b, c)]
        if before != after:
            raise SystemExit("round %d: the arrangement kept changing after it arrived" % round_)
        samples.append((done - answered) * 1000)
    report("arrangement shared to every file", samples, 100)


def upgrade_status(host, token):
    """The HTTP status B's secure listener answers to a link session's upgrade with `token`."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, 4180), timeout=5) as raw, context.wrap_socket(raw) as tls:
        tls.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: %s:4180\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                     % (token, host)).encode())
        return int(tls.recv(64).split(b" ", 2)[1])


def reset_rounds(rounds):
    """B's reset: until A's session to B has ended and a new session with A's token is refused; then until A's
    own next attempt is refused (after the link session's fixed 2 s pause)."""
    ended, refused = [], []
    for round_ in range(rounds):
        desks = ThreeDesks()
        try:
            a, b = desks.a, desks.b
            here_a = desks.there[a.id]
            wait_for(lambda: here_a.value("computer_connection_status").get(b.id) is True, "A reaching B", limit=60)
            if upgrade_status("10.77.1.1", TOKEN_A) != 101:
                raise SystemExit("round %d: B does not take A's token before the reset" % round_)
            prefix = "[korvanet] computer link %s unavailable: " % b.name
            seen = len(here_a.stderr_lines)
            desks.b_harness.value("reset_computer_pairings")
            answered = time.monotonic()
            while here_a.value("computer_connection_status").get(b.id) is True:
                if time.monotonic() - answered > 10:
                    raise SystemExit("round %d: A's session did not end" % round_)
            if upgrade_status("10.77.1.1", TOKEN_A) not in (401, 403):
                raise SystemExit("round %d: B still takes A's token" % round_)
            ended.append((time.monotonic() - answered) * 1000)
            while not any(line.startswith(prefix) for line in here_a.stderr_lines[seen:]):
                if time.monotonic() - answered > 10:
                    raise SystemExit("round %d: A's next session was not refused" % round_)
                time.sleep(0.0005)
            refused.append((time.monotonic() - answered) * 1000)
        finally:
            desks.close()
    report("reset to session ended, token refused", ended, 100)
    print("  (A's own next attempt refused after p50 %.1f ms: the link session pauses 2 s before it reconnects)"
          % percentile(refused, 0.5))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    os.environ["KORVANET_BRIDGE_HARNESS"] = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    desks = ThreeDesks()
    try:
        arrangement_rounds(desks, rounds)
    finally:
        desks.close()
    reset_rounds(max(3, rounds // 4))


if __name__ == "__main__":
    main()
