"""How many real TLS clients the secure listener answers while stalled handshakes fill its slots:
8 addresses x 8 connections (each address's whole share, all 64 slots) that each begin a handshake
and stall, every one renewed as soon as the server closes it, for 12 s; meanwhile a real client
(handshake and one request) every 1.5 s, each from an address of its own.

Forms of the stall: "silent" (connects and sends nothing), "one-byte" (the first byte of a handshake
record), "half-hello" (half of a real ClientHello), "trickle" (a ClientHello, one byte a second).

Run inside a private network namespace, from the source tree:
  tests/e2e/isolated.sh /usr/bin/python3 bench/tls_handshake_probe.py [form...] build/release/src/korvanet

It prints, per form, the real clients answered, the stalled connections the server closed (and so
the attacker renewed), and the server's processor time over the run.
"""
import asyncio
import http.client as http_client
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from e2e_support import KorvanetProcess, insecure_tls  # noqa: E402

PORT = 4877
SECURE_PORT = PORT + 3
ADDRESSES = 8
PER_ADDRESS = 8
SECONDS = 12.0
CLIENT_EVERY = 1.5
FORMS = ("silent", "one-byte", "half-hello", "trickle")


def client_hello():
    """The first flight of a Python TLS client, taken from a memory BIO."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = insecure_tls().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def real_client(source):
    """True when a handshake and one request from `source` are answered within 10 s."""
    conn = http_client.HTTPSConnection("127.0.0.1", SECURE_PORT, timeout=10, source_address=(source, 0),
                                       context=insecure_tls())
    try:
        conn.request("GET", "/", headers={"Host": "127.0.0.1"})
        return conn.getresponse().status == 200
    except (OSError, ssl.SSLError, http_client.HTTPException):
        return False
    finally:
        conn.close()


async def stalled(source, form, hello, stop, closed):
    """One stalled connection from `source`, renewed whenever the server closes it, until `stop`."""
    opening = {"silent": b"", "one-byte": hello[:1], "half-hello": hello[:len(hello) // 2],
               "trickle": hello[:1]}[form]
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", SECURE_PORT, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.01)
            continue
        try:
            writer.write(opening)
            sent = len(opening)
            while not stop.is_set():
                try:
                    data = await asyncio.wait_for(reader.read(1), 1.0)
                except asyncio.TimeoutError:
                    if form == "trickle" and sent + 1 < len(hello):  # never the whole ClientHello
                        writer.write(hello[sent:sent + 1])
                        sent += 1
                    continue
                if not data:
                    closed[0] += 1
                    break
        except OSError:
            closed[0] += 1
        finally:
            writer.close()


async def run(form, hello):
    with KorvanetProcess(["--headless"], port=PORT) as server:
        server.wait_listening(PORT, SECURE_PORT)
        stop = asyncio.Event()
        closed = [0]
        attackers = [asyncio.create_task(stalled("127.0.3.%d" % (1 + i % ADDRESSES), form, hello, stop, closed))
                     for i in range(ADDRESSES * PER_ADDRESS)]
        await asyncio.sleep(1.0)  # every slot taken
        cpu_before = cpu_seconds(server.proc.pid)
        results = []
        for k in range(int(SECONDS / CLIENT_EVERY)):
            started = time.monotonic()
            results.append(await asyncio.to_thread(real_client, "127.0.4.%d" % (1 + k)))
            await asyncio.sleep(max(0.0, CLIENT_EVERY - (time.monotonic() - started)))
        stop.set()
        cpu = cpu_seconds(server.proc.pid) - cpu_before
        await asyncio.gather(*attackers, return_exceptions=True)
        print("%-10s real clients answered %d of %d; stalled connections closed by the server %d; "
              "server processor time %.2f s" % (form, sum(results), len(results), closed[0], cpu), flush=True)
        server.stop()


def main():
    args = sys.argv[1:]
    e2e_support.EXECUTABLE = args.pop()
    hello = client_hello()
    for form in args or FORMS:
        asyncio.run(run(form, hello))


if __name__ == "__main__":
    main()
