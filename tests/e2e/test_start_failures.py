"""A start that cannot bind prints its failure and headless mode keeps waiting."""
import socket
import sys
import time

from e2e_support import Headless, tcp_open, wait_for

PREFIX = "failed to run Korvanet companion server: "


def expect_failure(executable, port, text, occupy=None):
    holder = None
    if occupy is not None:
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", occupy))
        holder.listen()
    with Headless(executable, port) as server:
        wait_for(lambda: PREFIX in server.stderr(), "the failure line for port %d" % port)
        assert (PREFIX + text + "\n") in server.stderr(), server.stderr()
        time.sleep(0.5)
        assert server.proc.poll() is None, "headless mode ended after the failed start"
        assert "Pairing PIN:" in server.stdout()
        if occupy is not None and occupy != port:
            assert not tcp_open(port), "the main listener stayed open after the failed start"
        assert server.stop() == 0
    if holder:
        holder.close()


def main(executable):
    expect_failure(executable, 5000, "Address already in use", occupy=5000)
    expect_failure(executable, 5000, "Address already in use", occupy=5003)
    expect_failure(executable, 65532, "invalid trackpad port")
    expect_failure(executable, 65533, "invalid secure companion port")


if __name__ == "__main__":
    main(sys.argv[1])
