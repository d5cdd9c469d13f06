"""A headless start that cannot serve prints its failure and ends with 101, without a banner or PIN."""
import contextlib
import os
import socket
import unittest

from e2e_support import KorvanetProcess, main, tcp_open

PREFIX = "failed to run Korvanet companion server: "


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


def garbage_identity(config_dir):
    for name in ["transport-identity.der", "transport-identity-key.der"]:
        with open(os.path.join(config_dir, name), "wb") as f:
            f.write(b"\x30\x82\xff\xff not a certificate")


class StartFailureTest(unittest.TestCase):
    def test_a_server_that_cannot_start_ends_the_process(self):
        cases = [
            (5000, "Address already in use", 5000, None),
            (5000, "Address already in use", 5003, None),
            (65532, "invalid trackpad port", None, None),
            (65533, "invalid secure companion port", None, None),
            (65535, "invalid secure companion port", None, None),  # the highest port is taken as given
            (5000, "private key could not be read: ", None, garbage_identity),
        ]
        for port, text, occupy, prepare in cases:
            with self.subTest(port=port, occupy=occupy, text=text), occupied(occupy), \
                    KorvanetProcess(["--headless"], port=port, prepare=prepare) as server:
                code = server.wait()
                err = server.stderr()
                self.assertEqual(code, 101, err)
                lines = [line for line in err.splitlines() if line.startswith(PREFIX)]
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith(PREFIX + text), err)
                self.assertTrue(err.endswith(lines[0] + "\n"), "the failure is not the last line:\n" + err)
                self.assertEqual(server.stdout(), "", "a banner for a server that never served")
                if occupy is not None and occupy != port:
                    self.assertFalse(tcp_open(port), "the main listener stayed open after the failed start")


if __name__ == "__main__":
    main()
