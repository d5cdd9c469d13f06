"""What outsiders with many addresses can make the server hold: wrong PINs spread over addresses,
connections held open by one address or by many near the descriptor limit, bodies sent slowly, and
TLS handshakes under way (the oldest gives way to a newcomer). Each client binds its own loopback
source address (127.0.0.0/8 is all on lo inside the private namespace)."""
import asyncio
import http.client as http_client
import json
import re
import resource
import socket
import ssl
import time
import unittest

from e2e_support import KorvanetProcess, http, insecure_tls, main, pair_device, wait_for, ws_json

PORT = 4377
SECURE_PORT = PORT + 3
HANDSHAKES_AT_ONCE = 64
HANDSHAKES_PER_ADDRESS = 8
BODIES_AT_ONCE = 16
SMALL_BODY = 16 * 1024
CONNECTIONS_PER_ADDRESS = 32
DESCRIPTOR_LIMIT = 1024
CONNECTION_TOTAL = 768  # the descriptor limit less what is kept for files and datagram sockets


def request_from(source, method, path, body=None, headers=None, port=PORT):
    """One request to 127.0.0.1:port sent from the source address `source`; (status, body)."""
    conn = http_client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    all_headers = {"Host": "127.0.0.1:%d" % port}
    all_headers.update(headers or {})
    try:
        conn.request(method, path, body=body, headers=all_headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def confirm_from(source, body):
    return request_from(source, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})


def connect_from(source, port=PORT):
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s.settimeout(10)
    return s


def closed_at_once(s):
    """True when the server ends the connection without a byte (well before any request deadline)."""
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, ssl.SSLEOFError):
        return True


def tls_from(source):
    """A TLS connection to the secure listener from `source`, its handshake done."""
    return insecure_tls().wrap_socket(connect_from(source, SECURE_PORT), server_hostname="127.0.0.1")


def handshake_refused(source):
    try:
        tls_from(source).close()
        return False
    except (ConnectionResetError, ssl.SSLError, OSError):
        return True


class BoundsTest(unittest.TestCase):
    def test_wrong_pins_from_many_addresses_end_the_window(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening()
            pin = server.pin()
            wrong = "100000" if pin != "100000" else "100001"

            # Four wrong PINs from each address: below every per-address block.
            for i in range(19):
                status, data = confirm_from("127.0.1.%d" % (1 + i // 4), {"pin": wrong})
                self.assertEqual(status, 401, data)
            status, data = confirm_from("127.0.2.1", {"pin": pin, "name": "Phone"})
            self.assertEqual(status, 200, data)

            status, data = confirm_from("127.0.1.9", {"pin": wrong})  # the 20th
            self.assertEqual(status, 401, data)
            status, data = confirm_from("127.0.2.2", {"pin": pin})
            self.assertEqual((status, json.loads(data)), (423, {"error": "pairing_closed"}))
            server.wait_until(lambda: "Pairing window closed after 20 wrong PINs" in server.stderr(),
                              "the headless notice")
            err = server.stderr()
            self.assertIn("[sablecrest] pairing window closed after 20 wrong PINs\n", err)
            self.assertIn("\nPairing window closed after 20 wrong PINs; restart Korvanet to pair a device.\n", "\n" + err)

            # A new window (the page opens one for the desktop's own user) pairs again.
            status, page = http(PORT, "GET", "/web")
            self.assertEqual(status, 200)
            new_pin = re.search(rb'<div id="pin">(\d{6})</div>', page).group(1).decode()
            status, data = confirm_from("127.0.2.3", {"pin": new_pin})
            self.assertEqual(status, 200, data)
            self.assertEqual(server.stop(), 0)

    def test_one_address_cannot_hold_more_than_its_connections(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening()
            token = pair_device(server, "ios", "request-0000000042")

            async def scenario():
                async with ws_json(PORT, token) as device:
                    await device.next_of_type("state.snapshot")
                    # The outsider fills its share of the main listener with idle connections.
                    held = [connect_from("127.0.3.1") for _ in range(32)]
                    await asyncio.sleep(0.5)  # every one of them admitted
                    # Further ones are closed at once, however often they are tried.
                    for _ in range(50):
                        extra = connect_from("127.0.3.1")
                        self.assertTrue(closed_at_once(extra))
                        extra.close()
                    # The paired device's session goes on, and it may open another.
                    await device.send({"type": "no.such.type"})
                    self.assertEqual((await device.next_of_type("error"))["targetToken"], token)
                    async with ws_json(PORT, token) as second:
                        await second.next_of_type("state.snapshot")
                    return held

            held = asyncio.run(asyncio.wait_for(scenario(), 25))  # within the 30 s request deadline
            status, _ = request_from("127.0.3.2", "GET", "/")  # a second address
            self.assertEqual(status, 200)
            status, _ = http(PORT, "GET", "/")  # and the desktop's own
            self.assertEqual(status, 200)

            # Logged once for the address, not per refused connection.
            self.assertEqual(server.stderr().count("main listener: 127.0.3.1 holds 32 connections"), 1, server.stderr())

            for s in held:
                s.close()
            wait_for(lambda: self._served_from("127.0.3.1"), "the outsider's address served again")
            self.assertEqual(server.stop(), 0)

    def test_slow_bodies_from_one_address_leave_others_their_requests(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening()
            pin = server.pin()
            wrong = "100000" if pin != "100000" else "100001"
            # One address starts as many bodies as may be read at once, small or large, and sends one byte of each.
            for case, length in enumerate([100, SMALL_BODY + 1]):
                slow = [connect_from("127.0.5.%d" % (1 + case)) for _ in range(BODIES_AT_ONCE)]
                for s in slow:
                    s.sendall(b"POST /pair/confirm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              b"Content-Length: %d\r\n\r\n{" % length)
                time.sleep(0.5)  # every head read
                status, data = confirm_from("127.0.6.%d" % (1 + case), {"pin": wrong})
                self.assertEqual(status, 401, (length, data))
                for s in slow:
                    s.close()
            status, data = confirm_from("127.0.6.9", {"pin": pin, "name": "Phone"})
            self.assertEqual(status, 200, data)
            self.assertEqual(server.stop(), 0)

    def test_tls_handshakes_under_way_are_bounded_and_idle_tls_connections_end(self):
        with KorvanetProcess(["--headless"], port=PORT) as server:
            server.wait_listening(PORT, SECURE_PORT)  # the secure listener starts after the main one
            idle = tls_from("127.0.4.100")  # handshake done, then silent

            # Two addresses of silent peers take only their own share: a real client still gets through.
            crowd = [connect_from("127.0.4.%d" % (201 + i % 2), SECURE_PORT) for i in range(HANDSHAKES_AT_ONCE)]
            tls_from("127.0.4.50").close()
            for s in crowd:
                s.close()

            # Peers that never start their handshake, or stall after its first byte, take every slot,
            # 8 addresses with their whole share or 64 with one each: the oldest gives way, so each real
            # client is served.
            for opening, network, addresses in ((b"", "127.0.4", HANDSHAKES_AT_ONCE // HANDSHAKES_PER_ADDRESS),
                                                (b"", "127.0.9", HANDSHAKES_AT_ONCE),
                                                (b"\x16", "127.0.10", HANDSHAKES_AT_ONCE // HANDSHAKES_PER_ADDRESS),
                                                (b"\x16", "127.0.11", HANDSHAKES_AT_ONCE)):
                stalled = [connect_from("%s.%d" % (network, 1 + i % addresses), SECURE_PORT)
                           for i in range(HANDSHAKES_AT_ONCE)]
                for s in stalled:
                    s.sendall(opening)
                for attempt in range(8):
                    self.assertFalse(handshake_refused("127.0.5.%d" % (1 + attempt)), (opening, addresses, attempt))
                self.assertEqual(http(PORT, "GET", "/")[0], 200)  # the main listener is not held up
                for s in stalled:
                    s.close()

            # The idle TLS connection is ended by the request deadline, not kept for ever.
            idle.settimeout(60)
            self.assertTrue(closed_at_once(idle), "the idle TLS connection received data")
            idle.close()
            self.assertEqual(server.stop(), 0)

    def test_idle_connections_near_the_descriptor_limit_make_room_for_new_clients(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2 * CONNECTION_TOTAL:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * CONNECTION_TOTAL), hard))
        launcher = ["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--"]
        with KorvanetProcess(["--headless"], port=PORT, launcher=launcher) as server:
            server.wait_listening()
            # 24 addresses, each with its share of the main listener, fill the whole total.
            addresses = CONNECTION_TOTAL // CONNECTIONS_PER_ADDRESS
            held = [connect_from("127.0.7.%d" % (1 + i % addresses)) for i in range(CONNECTION_TOTAL)]
            # Accepted after all of them: each new client is answered, not refused.
            for i in range(5):
                status, _ = request_from("127.0.8.%d" % (1 + i), "GET", "/")
                self.assertEqual(status, 200, i)

            def closed_by_server(s):
                s.setblocking(False)
                try:
                    return s.recv(1) == b""
                except BlockingIOError:
                    return False
                except ConnectionResetError:
                    return True
            # The room was made by idle connections of the crowd, and said so once.
            wait_for(lambda: sum(map(closed_by_server, held)) >= 5, "idle connections closed")
            err = server.stderr()
            made_room = re.findall(r"main listener: near %d connections open in all; closing the oldest idle one of "
                                   r"127\.0\.7\.\d+, which holds \d+\n" % CONNECTION_TOTAL, err)
            self.assertEqual(len(made_room), 1, err)
            for s in held:
                s.close()
            self.assertEqual(server.stop(), 0)

    @staticmethod
    def _served_from(source):
        try:
            return request_from(source, "GET", "/")[0] == 200
        except OSError:
            return False


if __name__ == "__main__":
    main()
