"""A stand-in for a linked desktop's secure WebSocket listener: holds a given certificate, accepts one
connection after another on <address>:4180, and writes one JSON line per event to a file:
{"t": monotonic seconds, "path": request path} for each connection, {"t", "text"} for each text received.
Each "computer.displays.get" is answered with "computer.displays" and a fixed topology.

    link_recorder.py <address> <cert.pem> <key.pem> <record file>
"""
import asyncio
import json
import ssl
import sys
import time

import websockets

TOPOLOGY = {"width": 1280.0, "height": 800.0, "supportsMacosGestures": False,
            "monitors": [{"id": 1, "kind": "external", "primary": True, "x": 0.0, "y": 0.0, "width": 1280.0,
                          "height": 800.0, "pixelWidth": 1280, "pixelHeight": 800}]}


def main():
    address, cert, key, record = sys.argv[1:5]
    out = open(record, "a", buffering=1)

    def note(**entry):
        out.write(json.dumps({"t": time.monotonic(), **entry}) + "\n")

    async def serve(ws, path=None):
        note(path=path if path is not None else getattr(ws, "path", None) or ws.request.path)
        try:
            async for message in ws:
                if isinstance(message, str):
                    note(text=message)
                    if json.loads(message).get("type") == "computer.displays.get":
                        await ws.send(json.dumps({"type": "computer.displays", "topology": TOPOLOGY}))
        except websockets.ConnectionClosed:
            pass  # the desktop ends its connections without a closing handshake

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    async def run():
        async with websockets.serve(serve, address, 4180, ssl=context):
            note(listening=True)
            await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()
