"""A start that cannot bind prints its failure and headless mode keeps waiting."""
import contextlib
import socket
import unittest

from e2e_support import KorvanetProcess, main, tcp_open

PREFIX = "failed to run Korvanet companion server: "
SHUTDOWN = "\nShutting down Korvanet companion.\n"


@contextlib.contextmanager
def occupied(port):
    """A TCP listener holding `port` (nothing when None)."""
    if port is None:
        yield
        return
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", port))
        holder.listen()
        yield


class StartFailureTest(unittest.TestCase):
    def test_failed_start_is_reported_and_headless_mode_waits_for_ctrl_c(self):
        cases = [
            (5000, "Address already in use", 5000),
            (5000, "Address already in use", 5003),
            (65532, "invalid trackpad port", None),
            (65533, "invalid secure companion port", None),
        ]
        for port, text, occupy in cases:
            with self.subTest(port=port, occupy=occupy), occupied(occupy), \
                    KorvanetProcess(["--headless"], port=port) as server:
                server.wait_until(lambda: PREFIX in server.stderr(), "the failure line for port %d" % port)
                self.assertIn(PREFIX + text + "\n", server.stderr())
                if occupy is not None and occupy != port:
                    self.assertFalse(tcp_open(port), "the main listener stayed open after the failed start")
                # Still waiting after the failure: running, not shutting down, and only Ctrl+C ends it,
                # with the shutdown line after everything it printed before.
                before = server.stdout()
                self.assertTrue(server.running(), "headless mode ended after the failed start")
                self.assertIn("Pairing PIN:", before)
                self.assertNotIn(SHUTDOWN, before, "headless mode ended after the failed start")
                self.assertEqual(server.stop(), 0, server.stderr())
                self.assertEqual(server.stdout(), before + SHUTDOWN)


if __name__ == "__main__":
    main()
