"""Trackpad input as a paired phone sends it: datagrams on UDP N+1 and batches on POST /trackpad/input."""

import json
import select
import socket
import struct

from e2e_support import KorvanetProcess, ServerPerClassTest, http, main, wait_for

PORT = 4377
UDP_PORT = PORT + 1


def sbt2(kind, token, seq=1, dx=0.0, dy=0.0, count=0, choice=0, version=1):
    raw = token.encode()
    return (b"SBT2" + struct.pack("<BBQffBBB", version, kind, seq, dx, dy, count, choice, len(raw)) + raw)


def post_input(body, query="", headers=None, content_type="application/json"):
    if not isinstance(body, (bytes, str)):
        body = json.dumps(body)
    all_headers = {"Content-Type": content_type}
    all_headers.update(headers or {})
    return http(PORT, "POST", "/trackpad/input" + query, body, all_headers)


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(10)
    return s


def pending(sock, wait=0.2):
    """Whatever reached `sock` so far (after a short grace for in-flight datagrams)."""
    got = []
    while select.select([sock], [], [], wait)[0]:
        got.append(sock.recvfrom(4096)[0])
        wait = 0
    return got


class TrackpadDatagramTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.server = KorvanetProcess(["--headless"], port=PORT)
        cls.server.wait_listening(PORT, udp=(UDP_PORT,))
        status, data = http(PORT, "POST", "/pair/confirm",
                            json.dumps({"pin": cls.server.pin(), "name": "Pad Phone", "platform": "ios"}),
                            {"Content-Type": "application/json"})
        assert status == 200, data
        cls.token = json.loads(data)["token"]

    @classmethod
    def after_stop(cls, stderr):
        assert "trackpad UDP listener failed" not in stderr, stderr

    def round_trip(self, datagram, sock=None):
        """Sends a datagram that must be answered; every earlier datagram has been handled by then."""
        own = sock is None
        sock = sock or udp_socket()
        try:
            sock.sendto(datagram, ("127.0.0.1", UDP_PORT))
            reply = sock.recvfrom(4096)[0]
            self.assertEqual(reply, b"SBTA")
            return reply
        finally:
            if own:
                sock.close()

    def mouse_records(self):
        return [r for r in self.server.journal() if r.get("effect") == "mouse_input"]

    def test_a_paired_move_is_acknowledged_once_and_moves_the_pointer(self):
        before = len(self.mouse_records())
        phone = udp_socket()
        try:
            self.round_trip(sbt2(2, self.token, seq=1, dx=40.0, dy=-25.0), phone)
            # Another phone's round trip: any second answer to the first would have come before it.
            self.round_trip(sbt2(2, self.token, seq=2, dx=0.0, dy=0.0))
            self.assertEqual(pending(phone), [])
        finally:
            phone.close()
        wait_for(lambda: any(r["dx"] != 0 or r["dy"] != 0 for r in self.mouse_records()[before:]),
                 "the move in the emulation journal")

    def test_malformed_or_foreign_datagrams_get_no_answer(self):
        good = sbt2(2, self.token, seq=10, dx=1.0)
        longer_json = json.dumps({"type": "trackpad.event", "token": self.token, "event": "move", "dx": 1, "dy": 1})
        refused = [
            sbt2(2, self.token, version=2),
            good + b"x",
            good[:-1],
            sbt2(0, self.token),
            sbt2(2, self.token, count=6),
            sbt2(2, self.token, dx=float("nan")),
            sbt2(2, "f" * 64),
            json.dumps({"type": "trackpad.event", "token": self.token, "event": "reset"}).encode(),
            json.dumps({"type": "gamepad.state", "token": self.token}).encode(),
            (longer_json + " " * (2049 - len(longer_json))).encode(),  # over 2048 bytes
            b"",
        ]
        stranger = udp_socket()
        try:
            for datagram in refused:
                stranger.sendto(datagram, ("127.0.0.1", UDP_PORT))
            self.round_trip(good)
            self.assertEqual(pending(stranger), [])
            # The largest datagram served is 2048 bytes.
            self.round_trip((longer_json + " " * (2048 - len(longer_json))).encode(), stranger)
        finally:
            stranger.close()

    def test_a_peer_gone_before_its_answer_does_not_end_serving(self):
        for seq in range(30, 35):
            gone = udp_socket()
            gone.sendto(sbt2(2, self.token, seq=seq), ("127.0.0.1", UDP_PORT))
            gone.close()  # the answer meets a closed port
        self.round_trip(sbt2(2, self.token, seq=40))

    def test_json_and_mode_datagrams_are_answered(self):
        self.round_trip(json.dumps({"type": "trackpad.mode", "token": self.token, "active": True}).encode())
        self.round_trip(sbt2(3, self.token, seq=20, dy=2.0, choice=0))
        self.round_trip(json.dumps({"type": "trackpad.event", "token": self.token, "event": "click",
                                    "button": "left", "seq": 21}).encode())
        self.round_trip(sbt2(5, self.token, count=0))  # leaves trackpad mode again

    def test_http_input_answers_its_statuses(self):
        move = {"type": "trackpad.event", "event": "move", "dx": 3, "dy": 1, "seq": 100}
        bearer = {"Authorization": "Bearer " + self.token}
        cases = [
            ("bearer token", {"events": [move]}, "", bearer, "application/json", 204),
            ("query token", {"events": [move]}, "?token=" + self.token, {"Authorization": "Bearer nope"},
             "application/json", 204),
            ("no token", {"events": [move]}, "", {}, "application/json", 401),
            ("unknown token", {"events": [move]}, "?token=" + "0" * 64, {}, "application/json", 401),
            ("lower-case bearer", {"events": [move]}, "", {"Authorization": "bearer " + self.token},
             "application/json", 401),
            ("empty batch", {"events": []}, "", bearer, "application/json", 400),
            ("17 entries", {"events": [move] * 17}, "", bearer, "application/json", 400),
            ("reset entry", {"events": [{"type": "trackpad.event", "event": "reset"}]}, "", bearer,
             "application/json", 400),
            ("dt of 0", {"events": [dict(move, dt=0)]}, "", bearer, "application/json", 400),
            ("text/plain", {"events": [move]}, "", {}, "text/plain", 415),
            ("over 16 KiB", " " * 16385, "", {}, "application/json", 413),
            ("not JSON", "{", "", {}, "application/json", 400),
            ("no events", {}, "", {}, "application/json", 422),
        ]
        for what, body, query, headers, content_type, expected in cases:
            status, data = post_input(body, query, headers, content_type)
            self.assertEqual(status, expected, what)
            if expected in (204, 401) or what in ("empty batch", "17 entries", "reset entry", "dt of 0"):
                self.assertEqual(data, b"", what)  # the route's own answers are bare statuses


if __name__ == "__main__":
    main()
