"""What a hostile OBS can make the desktop hold and send: once identified it sends 138 scene changes
with distinct 4 MiB names, then small scene changes as fast as the socket takes them for 15 s, then
"Final". One device listens and counts the "obs" patches it hears.

Run inside a private network namespace, from the source tree:
  tests/e2e/isolated.sh /usr/bin/python3 bench/obs_flood_probe.py [big names] [seconds] build/asan/src/korvanet

It prints the events sent, the patches heard (and the largest), whether the device was disconnected,
the scene the device saw last, and the process's resident memory peak. Under AddressSanitizer, run
with ASAN_OPTIONS=quarantine_size_mb=0 so freed memory is not counted as held.
"""
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support  # noqa: E402
from e2e_support import KorvanetProcess, ws_json  # noqa: E402

PORT = 4778
OBS_PORT = 4779
PHONE = "f" * 64
BIG_NAMES = 138
FLOOD_SECONDS = 15


def prepare(config):
    path = os.path.join(config, "paired-devices.json")
    with open(path, "w") as f:
        json.dump([{"token": PHONE, "device": {"id": "phone", "name": "phone", "platform": "android",
                                               "pairedAt": "2026-01-01T00:00:00.000Z"}}], f)
    os.chmod(path, 0o600)
    with open(os.path.join(config, "obs.json"), "w") as f:
        json.dump({"host": "127.0.0.1", "port": OBS_PORT}, f)


def event(name):
    return json.dumps({"op": 5, "d": {"eventType": "CurrentProgramSceneChanged", "eventIntent": 4,
                                      "eventData": {"sceneName": name}}})


async def main():
    global BIG_NAMES, FLOOD_SECONDS
    args = sys.argv[1:]
    e2e_support.EXECUTABLE = args.pop()
    if args:
        BIG_NAMES = int(args.pop(0))
    if args:
        FLOOD_SECONDS = int(args.pop(0))
    sent = {"big": 0, "small": 0}
    done = asyncio.Event()
    listening = asyncio.Event()

    async def hostile(ws, path=None):
        await ws.send(json.dumps({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}}))
        await ws.recv()
        await ws.send(json.dumps({"op": 2, "d": {"negotiatedRpcVersion": 1}}))
        await listening.wait()
        for i in range(BIG_NAMES):
            await ws.send(event("%d" % i + "n" * (4 * 1024 * 1024 - 200)))
            sent["big"] += 1
        end = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < end:
            for _ in range(1000):
                await ws.send(event("S%d" % sent["small"]))
                sent["small"] += 1
        await ws.send(event("Final"))
        done.set()
        await ws.wait_closed()

    async with websockets.serve(hostile, "127.0.0.1", OBS_PORT, max_size=None):
        server = KorvanetProcess(["--headless"], port=PORT, prepare=prepare)
        try:
            server.wait_listening(PORT)
            heard = {"patches": 0, "largest": 0, "last": None, "ended": None}
            ws = await ws_json(PORT, PHONE, max_size=None)

            async def listen():
                try:
                    while True:
                        raw = await ws.ws.recv()
                        message = json.loads(raw)
                        if message["type"] == "state.patch" and "obs" in message["state"]:
                            heard["patches"] += 1
                            heard["largest"] = max(heard["largest"], len(raw))
                            heard["last"] = message["state"]["obs"].get("currentScene")
                except Exception as error:  # noqa: BLE001 - the figure says why it stopped
                    heard["ended"] = repr(error)

            listener = asyncio.ensure_future(listen())
            listening.set()
            await asyncio.wait_for(done.wait(), 600)
            # The desktop reads what the socket holds at its own pace; the device hears "Final" once it has.
            deadline = time.monotonic() + 120
            while heard["last"] != "Final" and heard["ended"] is None and time.monotonic() < deadline:
                await asyncio.sleep(0.2)
            listener.cancel()
            print("events sent: %d with 4 MiB names, %d small in %d s" % (sent["big"], sent["small"], FLOOD_SECONDS))
            print("obs patches heard %d, largest %d bytes, last scene %r, device disconnected: %s" %
                  (heard["patches"], heard["largest"], (heard["last"] or "")[:40], heard["ended"]))
            print("desktop resident peak %.1f MB" % (e2e_support.status_kib(server.proc.pid, "VmHWM") / 1024))
        finally:
            server.close()


if __name__ == "__main__":
    asyncio.run(main())
