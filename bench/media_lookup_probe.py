"""What hostile lyrics and artwork hosts can make the desktop hold: a local HTTPS host answers every
artwork search with 25,000 results whose images never arrive in time, and every lyrics lookup with
about 8 MiB of synced lines (odd tracks) or with the largest answer the desktop still takes, many
time tags on long lines (even tracks). The emulated media session changes track six times, then
stays; one device listens.

Run inside a private network namespace, from the source tree:
  tests/e2e/isolated.sh /usr/bin/python3 bench/media_lookup_probe.py [seconds] build/asan/src/korvanet

Every 10 s it prints the process's resident memory (and its peak), the searches and image requests
the host has seen, the desktop's open connections to it, and the largest message the device has
received so far (snapshot or patch). Under AddressSanitizer, run with
ASAN_OPTIONS=quarantine_size_mb=0 so freed memory is not counted as held.
"""
import asyncio
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from e2e_support import KorvanetProcess, pair_device, ws_json  # noqa: E402
from https_fake import Answer, HttpsFake, make_test_ca  # noqa: E402

PORT = 4777
SECOND = 10_000_000  # in 100 ns units
TRACK_SECONDS = 10
TRACKS = 6


def big_lyrics():
    """About 8 MiB of LRC text: 640,000 one-word lines."""
    lines = "".join("[%02d:%02d.%02d]w\n" % (i // 6000 % 100, i // 100 % 60, i % 100) for i in range(640_000))
    return json.dumps({"syncedLyrics": lines}).encode()


def wide_lyrics(limit=500 * 1024):
    """Just under the answer bound: lines of many time tags before a long text."""
    text, i = [], 0
    while sum(map(len, text)) < limit - 4096:
        tags = "".join("[%d:%02d.%02d]" % (i // 60 + k, k % 60, k % 100) for k in range(40))
        text.append(tags + "x" * 600 + "\n")
        i += 1
    return json.dumps({"syncedLyrics": "".join(text)}).encode()


def main():
    args = sys.argv[1:]
    e2e_support.EXECUTABLE = args.pop()
    seconds = int(args[0]) if args else 150
    tmp = tempfile.mkdtemp(prefix="korvanet-media-probe-")
    ca, cert, key = make_test_ca(tmp)
    fake = HttpsFake(cert, key)
    url = "https://127.0.0.1:%d/art/%%d/100x100bb.jpg" % fake.port
    search = Answer(200, json.dumps({"resultCount": 25_000,
                                     "results": [{"artworkUrl100": url % i} for i in range(25_000)]}).encode())
    lyrics = {1: Answer(200, big_lyrics()), 0: Answer(200, wide_lyrics())}
    print("search answer %d bytes; lyrics answers %d and %d bytes" %
          (len(search.body), len(lyrics[1].body), len(lyrics[0].body)))

    def answers(path, query):
        if path == "/search":
            return search
        if path == "/api/get":
            return lyrics[int(query["track_name"][1:]) % 2]
        return Answer(200, b"\0" * 200_000, "image/jpeg", delay=30)

    fake.answers = answers
    desktop = os.path.join(tmp, "desktop.json")

    def play(n):
        session = {"tracks": [{"title": "T%d" % n, "artist": "Band",
                               "timeline": {"start": 0, "end": 200 * SECOND, "position": n * SECOND}}]}
        with open(desktop + ".new", "w") as f:
            json.dump({"mediaSession": session}, f)
        os.replace(desktop + ".new", desktop)

    play(1)
    host = "127.0.0.1:%d" % fake.port
    server = KorvanetProcess(["--headless"], port=PORT, env={
        "KORVANET_EMULATED_DESKTOP": desktop, "SSL_CERT_FILE": ca,
        "KORVANET_LYRICS_HOST": host, "KORVANET_ARTWORK_HOST": host})
    largest = {"size": 0, "type": ""}
    try:
        server.wait_listening(PORT)
        token = pair_device(server, "android", "request-0000000001", "Phone")

        async def listen():
            try:
                ws = await ws_json(PORT, token, max_size=None)
                while True:
                    raw = await ws.ws.recv()
                    if len(raw) > largest["size"]:
                        largest.update(size=len(raw), type=json.loads(raw)["type"])
            except asyncio.CancelledError:
                raise
            except Exception as error:  # noqa: BLE001 - the figure says why it stopped
                largest["type"] = "listener stopped: %r" % error

        def client_connections():
            """The desktop's established connections to the host, from the namespace's TCP table."""
            with open("/proc/net/tcp") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            return sum(1 for r in rows if int(r[2].split(":")[1], 16) == fake.port and r[3] == "01")

        def report(at):
            if not server.running():
                print("%4d s  the desktop has ended (%s):\n%s" % (at, server.proc.returncode, server.stderr()[-3000:]))
                return False
            pid = server.proc.pid
            searches = len(fake.requests_to("/search"))
            images = len([r for r in fake.requests if r[0].startswith("/art/")])
            print("%4d s  rss %6.1f MB  peak %6.1f MB  searches %3d  image requests %4d  connections %2d  "
                  "lyrics lookups %2d  largest message %8d bytes (%s)" %
                  (at, e2e_support.status_kib(pid, "VmRSS") / 1024, e2e_support.status_kib(pid, "VmHWM") / 1024,
                   searches, images,
                   client_connections(), len(fake.requests_to("/api/get")), largest["size"], largest["type"]),
                  flush=True)
            return True

        async def drive():
            listener = asyncio.ensure_future(listen())
            start = time.monotonic()
            for at in range(10, seconds + 1, 10):
                await asyncio.sleep(start + at - time.monotonic())
                track = min(at // TRACK_SECONDS + 1, TRACKS)
                play(track)
                if not report(at):
                    break
            listener.cancel()

        asyncio.run(drive())
    finally:
        server.close()
        fake.close()


if __name__ == "__main__":
    main()
