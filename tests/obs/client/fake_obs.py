"""A scripted OBS WebSocket (version 5) server for the client tests.

Usage: fake_obs.py PORT LOG [--password PW] [--no-hello] [--silent] [--close-on-first-request] [--noise]
       [--flood N --flood-name-bytes B]

Every connection, message and close is appended to LOG as one JSON line with a monotonic time;
the first line, {"event": "listening"}, is written once the port is bound. The authentication
string is checked with Python's own SHA-256 and Base64.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import secrets
import time

import websockets

args = None
log_file = None
connections = 0
obs = {"scene": "Scene A", "recording": False, "streaming": False, "items": {}}


def log(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()
    log_file.write(json.dumps(fields) + "\n")
    log_file.flush()


def auth_string(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


async def send_event(ws, event_type, data):
    await ws.send(json.dumps({"op": 5, "d": {"eventType": event_type, "eventIntent": 1, "eventData": data}}))


async def respond(ws, d, data=None):
    reply = {"requestType": d["requestType"], "requestId": d["requestId"],
             "requestStatus": {"result": True, "code": 100}}
    if data is not None:
        reply["responseData"] = data
    await ws.send(json.dumps({"op": 7, "d": reply}))


async def serve_request(ws, d):
    kind, data = d["requestType"], d.get("requestData", {})
    if kind == "GetRecordStatus":
        await respond(ws, d, {"outputActive": obs["recording"]})
    elif kind == "GetStreamStatus":
        await respond(ws, d, {"outputActive": obs["streaming"]})
    elif kind == "GetCurrentProgramScene":
        await respond(ws, d, {"currentProgramSceneName": obs["scene"]})
    elif kind == "SetCurrentProgramScene":
        obs["scene"] = data["sceneName"]
        await respond(ws, d)
        await send_event(ws, "CurrentProgramSceneChanged", {"sceneName": obs["scene"]})
    elif kind in ("ToggleRecord", "ToggleStream"):
        key = "recording" if kind == "ToggleRecord" else "streaming"
        obs[key] = not obs[key]
        await respond(ws, d, {"outputActive": obs[key]})
        name = "RecordStateChanged" if kind == "ToggleRecord" else "StreamStateChanged"
        await send_event(ws, name, {"outputActive": obs[key], "outputState": "x"})
    elif kind == "GetSceneItemId":
        await respond(ws, d, {"sceneItemId": 7})
    elif kind == "GetSceneItemEnabled":
        await respond(ws, d, {"sceneItemEnabled": obs["items"].get(data["sceneName"], True)})
    elif kind == "SetSceneItemEnabled":
        obs["items"][data["sceneName"]] = data["sceneItemEnabled"]
        await respond(ws, d)
    else:
        await respond(ws, d)


async def handler(ws, path=None):
    global connections
    connections += 1
    number = connections
    log("connect", connection=number)
    try:
        if args.silent:
            await ws.wait_closed()
            return
        if args.no_hello:
            await ws.send(b"\x00binary")
            await ws.send(json.dumps({"op": 5, "d": {"eventType": "ExitStarted"}}))
        else:
            hello = {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1}
            if args.password is not None:
                salt, challenge = secrets.token_urlsafe(16), secrets.token_urlsafe(16)
                hello["authentication"] = {"challenge": challenge, "salt": salt}
            await ws.send(json.dumps({"op": 0, "d": hello}))
        identified = False
        async for raw in ws:
            message = json.loads(raw) if isinstance(raw, str) else {"binary": True}
            log("recv", connection=number, message=message)
            if message.get("op") == 1 and not identified and not args.no_hello:
                d = message["d"]
                if args.password is not None and d.get("authentication") != auth_string(
                        args.password, salt, challenge):
                    log("auth_failed", connection=number)
                    await ws.close(4009, "Authentication failed.")
                    return
                identified = True
                await ws.send(json.dumps({"op": 2, "d": {"negotiatedRpcVersion": 1}}))
                log("identified", connection=number)
                if args.flood:
                    # Scene changes as fast as the socket takes them; every tenth name is long.
                    for i in range(args.flood):
                        name = f"Flood {i} " + ("n" * args.flood_name_bytes if i % 10 == 5 else "")
                        await send_event(ws, "CurrentProgramSceneChanged", {"sceneName": name})
                    obs["scene"] = "Final"
                    await send_event(ws, "CurrentProgramSceneChanged", {"sceneName": "Final"})
                if args.noise:
                    await ws.send(b"\x01\x02")
                    await ws.send("not json")
                    await ws.send(json.dumps({"op": 5}))
                    await send_event(ws, "SomethingNew", {"x": 1})
                    await ws.send(json.dumps({"op": 42, "d": {}}))
                    await send_event(ws, "CurrentProgramSceneChanged", {"sceneName": 17})
                    # The client's status requests may be answered before or after this event.
                    obs["scene"] = "Noise Scene"
                    await send_event(ws, "CurrentProgramSceneChanged", {"sceneName": "Noise Scene"})
            elif message.get("op") == 6 and identified:
                if args.close_on_first_request and number == 1:
                    await ws.close(1001, "going away")
                    return
                await serve_request(ws, message["d"])
    except websockets.ConnectionClosed:
        pass
    finally:
        log("disconnect", connection=number, code=ws.close_code)


async def main():
    async with websockets.serve(handler, "127.0.0.1", args.port):
        log("listening", port=args.port)
        await asyncio.Future()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("log")
    parser.add_argument("--password")
    parser.add_argument("--no-hello", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--close-on-first-request", action="store_true")
    parser.add_argument("--noise", action="store_true")
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--flood-name-bytes", type=int, default=0)
    args = parser.parse_args()
    log_file = open(args.log, "a", encoding="utf-8")
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
