"""The phone camera end to end in this private network namespace, through the bridge harness
(KORVANET_BRIDGE_HARNESS) and in headless mode: a paired phone over "/ws" streams H.264 made by ffmpeg,
the frames reach the camera library stand-in (KORVANET_STAND_IN_CAMERA) and the camera bridge on
127.0.0.1:35890; the camera commands check their arguments in order; audio is refused. The phone sends
each access unit once the frame of the one before it has reached the bridge, since this build (the
sanitizers, a loaded machine) may take longer to decode a 1080p frame than a phone takes to send one."""

import asyncio
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from e2e_support import BridgeHarness, KorvanetProcess, http, main, pair_device, tcp_open, wait_for, ws_json

PORT = 4177
BRIDGE = 35890
WIDTH, HEIGHT = 1920, 1080  # coded as 1920 x 1088

CAPTURE = {"position": "back", "width": WIDTH, "height": HEIGHT, "fps": 30, "rotation": 90,
           "modes": [{"position": "back", "width": WIDTH, "height": HEIGHT, "frameRates": [30]}]}


def media_packet(kind, payload, sequence=0):
    return b"KVMP" + struct.pack(">BBHIIQ", kind, 0, 0, len(payload), sequence, int(time.time() * 1e6)) + payload


def access_units(stream):
    """Annex-B access units: each ends with its one slice; parameter sets and SEI go with the next."""
    starts = [m.start() + 3 for m in re.finditer(b"\x00\x00\x01", stream)]
    units, begin = [], 0
    for i, at in enumerate(starts):
        if stream[at] & 0x1F not in (1, 5):
            continue
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(stream)
        if end > 0 and stream[end - 1] == 0:
            end -= 1  # the zero of a 4-byte start code belongs to the next unit
        units.append(stream[begin:end])
        begin = end
    return units


def is_idr(unit):
    return any(unit[m.start() + 3] & 0x1F == 5 for m in re.finditer(b"\x00\x00\x01", unit) if m.start() + 3 < len(unit))


class BridgeReader:
    """A reader of the camera bridge on its own thread: every frame's header and, for the first few, the pixels."""

    def __init__(self, keep=3):
        # A receive buffer of several frames, set before the connection's window is agreed: the bridge
        # drops a reader that takes 250 ms over a frame, and on a loaded machine this thread can.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 32 << 20)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", BRIDGE))
        self.sock.settimeout(None)
        self.frames, self.kept, self.keep, self.error = [], [], keep, None
        self.arrived = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def wait_frames(self, count, limit=60):
        """Waits until `count` frames have arrived; fails when the bridge closes first or after `limit` seconds."""
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.frames) >= count or self.error, limit)
            if len(self.frames) < count:
                raise AssertionError("%d of %d frames on the bridge (%s)" % (len(self.frames), count, self.error))

    def _read(self, n):
        # Straight into one buffer: the bridge drops a reader that takes 250 ms over a frame, so the
        # reader spends as little as it can between reads on a loaded machine.
        data = bytearray(n)
        view, got = memoryview(data), 0
        while got < n:
            read = self.sock.recv_into(view[got:])
            if not read:
                raise EOFError("closed")
            got += read
        return data

    def _run(self):
        try:
            while True:
                header = self._read(128)
                fields = struct.unpack("<4sIIII4s24sI76s", header)
                payload = self._read(fields[7])
                with self.arrived:
                    self.frames.append(fields)
                    if len(self.kept) < self.keep:
                        self.kept.append((fields, payload))
                    self.arrived.notify_all()
        except (EOFError, OSError) as e:
            with self.arrived:
                self.error = e
                self.arrived.notify_all()

    def close(self):
        self.sock.close()
        self.thread.join(10)


async def send_each_after_its_frame(phone, reader, units, first_sequence, status=None):
    """Sends the access units one at a time, each once the frame of the one before it is on the bridge
    (every unit of this stream gives a frame). `status()`, when given, says why a frame never came."""
    loop = asyncio.get_running_loop()
    for i, unit in enumerate(units):
        count = len(reader.frames) + 1
        await phone.ws.send(media_packet(1, unit, first_sequence + i))
        try:
            await loop.run_in_executor(None, reader.wait_frames, count)
        except AssertionError as e:
            raise AssertionError("%s; receiver: %s" % (e, status() if status else "")) from None


def check_frame(test, kept, reference, root):
    """The bridge frame's header and pixels: the first picture turned 90 degrees (1080 x 1920), opaque."""
    fields, pixels = kept
    magic, version, width, height, stride, pixel_format, reserved, length, tail = fields
    test.assertEqual((magic, version, width, height, stride, pixel_format), (b"TLOQ", 1, HEIGHT, WIDTH, HEIGHT * 4,
                                                                              b"ARGB"))
    test.assertEqual(length, WIDTH * HEIGHT * 4)
    test.assertEqual(reserved + tail, bytes(100))
    test.assertTrue(all(pixels[i] == 255 for i in range(3, len(pixels), 4 * 997)))
    test.assertGreater(psnr(pixels, reference, HEIGHT, WIDTH, root), 30)


def read_library_calls(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [json.loads(line) for line in f if line.strip()]


def emulated_desktop(root):
    """The emulated desktop's description with the camera library stand-in, and the environment naming it."""
    desktop = os.path.join(root, "desktop.json")
    with open(desktop, "w") as f:
        json.dump({"knownFolders": {"ProgramFiles": os.path.join(root, "Program Files")},
                   "libraries": {"KorvanetCamera.dll": os.environ["KORVANET_STAND_IN_CAMERA"]}}, f)
    record = os.path.join(root, "camera-library.jsonl")
    return record, {"KORVANET_EMULATED_DESKTOP": desktop, "LOCALAPPDATA": os.path.join(root, "Local"),
                    "KORVANET_STAND_IN_CAMERA_RECORD": record}


def psnr(a, b, width, height, root):
    """PSNR of two BGRA images by ffmpeg's filter (dB)."""
    pa, pb = os.path.join(root, "a.raw"), os.path.join(root, "b.raw")
    with open(pa, "wb") as f:
        f.write(a)
    with open(pb, "wb") as f:
        f.write(b)
    raw = ["-f", "rawvideo", "-pix_fmt", "bgra", "-s", "%dx%d" % (width, height)]
    out = subprocess.run(["ffmpeg", "-hide_banner", *raw, "-i", pa, *raw, "-i", pb, "-lavfi", "psnr", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stderr
    found = re.search(r"average:([0-9.]+|inf)", out)
    return float("inf") if found.group(1) == "inf" else float(found.group(1))


class StreamFixture:
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="korvanet-camera-stream-")
        stream = os.path.join(cls.root, "pattern.h264")
        # A still test pattern (every frame the first one), a key frame every 30 frames.
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=30" % (WIDTH, HEIGHT),
                        "-vf", "loop=loop=-1:size=1:start=0", "-frames:v", "40", "-c:v", "libx264", "-profile:v",
                        "baseline", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "1", "-g", "30", "-bf", "0",
                        "-pix_fmt", "yuv420p", "-f", "h264", stream], check=True)
        with open(stream, "rb") as f:
            cls.units = access_units(f.read())
        # The reference: the first picture turned 90 degrees clockwise, as BGRA.
        cls.reference = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", stream, "-frames:v", "1", "-vf",
                                        "transpose=1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"],
                                       capture_output=True, check=True).stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)


class CameraTest(StreamFixture, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvanet-camera-", dir=self.root)
        self.record, env = emulated_desktop(self.dir)
        self.harness = BridgeHarness(env)
        self.assertTrue(self.harness.value("start_companion_services", limit=60)["servicesStarted"])

    def tearDown(self):
        self.assertEqual(self.harness.close(), 0, "\n".join(self.harness.stderr_lines))

    def pair(self, name, platform="android"):
        window = self.harness.value("start_pairing")
        body = {"pin": window["pin"], "sessionId": window["id"], "name": name, "platform": platform,
                "requestId": "request-camera-%s" % name.lower()}
        status, data = http(PORT, "POST", "/pair/confirm", json.dumps(body), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        paired = json.loads(data)
        return paired["token"], paired["device"]["id"]

    def library_calls(self):
        return read_library_calls(self.record)

    def in_thread(self, name, args=None):
        return asyncio.get_running_loop().run_in_executor(None, self.harness.call, name, args)

    def test_a_stream_reaches_the_camera_library_and_the_bridge(self):
        token, _ = self.pair("Phone")
        units = self.units
        self.assertTrue(is_idr(units[0]) and not is_idr(units[1]))

        async def stream():
            async with ws_json(PORT, token, max_size=None) as phone:
                await phone.next_of_type("state.snapshot")
                await phone.send({"type": "camera.status", "active": True, "cameraPosition": "back", "capture": CAPTURE})
                answer = await phone.next_of_type("camera.status")
                self.assertEqual((answer["active"], answer["allowed"], answer["error"]), (True, True, None))
                reader, stalled = BridgeReader(), socket.socket()
                stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stalled.connect(("127.0.0.1", BRIDGE))
                wait_for(lambda: self.harness.value("camera_status")["connectedClients"] == 2, "two bridge readers")

                # Units before the first key frame are counted and dropped.
                for i in (1, 2):
                    await phone.ws.send(media_packet(1, units[i], i))
                wait_for(lambda: self.harness.value("camera_status")["encodedPacketsReceived"] == 2, "two units")
                status = (await self.in_thread("camera_status"))[1]
                self.assertEqual(status["framesPublished"], 0)
                self.assertEqual(reader.frames, [])

                # The first reader gets every frame, the stalled one is dropped.
                camera_status = lambda: self.harness.value("camera_status")
                await send_each_after_its_frame(phone, reader, units[0:10], 10, camera_status)
                stalled.settimeout(10)
                dropped = False
                try:
                    while stalled.recv(1 << 20):
                        pass
                    dropped = True
                except ConnectionResetError:
                    dropped = True
                except socket.timeout:
                    pass
                self.assertTrue(dropped, "the stalled reader was not dropped")
                await send_each_after_its_frame(phone, reader, units[10:16], 20, camera_status)
                self.assertEqual(len(reader.frames), 16)
                wait_for(lambda: camera_status()["connectedClients"] == 1, "the stalled reader counted out")
                # A frame is counted once the bridge has taken it, so a reader may hold it first.
                wait_for(lambda: camera_status()["framesPublished"] >= 16, "the last frame counted")
                status = (await self.in_thread("camera_status"))[1]
                self.assertEqual((status["framesPublished"], status["queueResets"]), (16, 0))
                self.assertEqual(status["lastResolution"], [HEIGHT, WIDTH])

                # A burst overflows the decoder's queue: the phone is asked for a key frame.
                for i in range(16, 40):
                    await phone.ws.send(media_packet(1, units[i], 10 + i))
                control = await phone.next_of_type("camera.control", limit=20)
                self.assertEqual(control, {"type": "camera.control", "targetToken": token, "action": "keyframe"})
                stalled.close()
                return reader

        reader = asyncio.run(asyncio.wait_for(stream(), 240))
        reader.close()
        check_frame(self, reader.kept[0], self.reference, self.dir)
        pixels = reader.kept[0][1]

        calls = self.library_calls()
        self.assertEqual(calls[0], {"call": "create", "width": HEIGHT, "height": WIDTH, "fps": 0})
        frames = [c for c in calls if c["call"] == "frame"]
        self.assertGreaterEqual(len(frames), len(reader.frames))
        # The library got the bridge's pixels, three bytes each (alpha dropped).
        bridge_sum = sum(pixels) - 255 * WIDTH * HEIGHT
        self.assertIn(bridge_sum, [c["sum"] for c in frames])
        self.assertIn(list(pixels[:3]), [c["first"] for c in frames])

    def test_configure_camera_checks_in_order_and_revoking_releases(self):
        phone, phone_id = self.pair("Phone")
        tablet, tablet_id = self.pair("Tablet", "ios")
        _, offline_id = self.pair("Offline")
        base = {"deviceId": phone_id, "active": True, "position": "back", "resolution": "1080p", "torch": False,
                "zoom": 1.5}

        async def run():
            async with ws_json(PORT, phone, max_size=None) as a, ws_json(PORT, tablet, max_size=None) as b:
                await a.next_of_type("state.snapshot")
                await b.next_of_type("state.snapshot")
                # The phone reports its modes (1080p at 30 only) with its camera off.
                await a.send({"type": "camera.status", "active": False, "capture": CAPTURE})
                await a.next_of_type("camera.status")
                cases = [
                    ({"position": "Front"}, "Choose a supported camera lens and resolution"),
                    ({"resolution": "1920X1080"}, "Choose a supported camera lens and resolution"),
                    ({"resolution": "1281x720"}, "Choose a supported camera lens and resolution"),
                    ({"fps": 0, "lensId": "", "stabilizationPolicy": "Responsive"},
                     "Choose a frame rate supported by the camera"),
                    ({"fps": 241}, "Choose a frame rate supported by the camera"),
                    ({"lensId": "", "stabilizationPolicy": "Responsive"}, "Invalid camera lens"),
                    ({"lensId": "l" * 257}, "Invalid camera lens"),
                    ({"stabilizationPolicy": "Responsive", "deviceId": "nobody"},
                     "Choose a supported stabilization policy"),
                    ({"resolution": "720p"}, "This camera does not support the selected resolution and frame rate"),
                    ({"fps": 60}, "This camera does not support the selected resolution and frame rate"),
                    ({"lensId": "wide"}, "This camera does not support the selected resolution and frame rate"),
                    ({"deviceId": tablet_id, "lensId": "wide"}, "Start Camera once to discover this device's lenses"),
                    ({"deviceId": "nobody"}, "Choose a paired phone or tablet for Camera"),
                    ({"deviceId": offline_id}, "Connect the selected phone or tablet before starting Camera"),
                    ({"deviceId": offline_id, "active": False}, "Connect the selected phone or tablet before starting Camera"),
                ]
                for change, text in cases:
                    self.assertEqual(await self.in_thread("configure_camera", {**base, **change}), ("error", text),
                                     change)
                # Every refusal sent nothing: the next message is the start.
                kind, status = await self.in_thread("configure_camera", base)
                self.assertEqual(kind, "value", status)
                self.assertEqual(status["sourceDeviceId"], phone_id)
                self.assertFalse(status["sourceActive"])
                control = await a.next_of_type("camera.control")
                self.assertEqual(control, {"type": "camera.control", "targetToken": phone, "action": "start",
                                           "cameraPosition": "back", "resolution": "1080p", "fps": 30,
                                           "screenSaver": False, "cameraLensId": None, "stabilizationPolicy": None,
                                           "enabled": False, "factor": 1.5})
                self.assertEqual(await self.in_thread("configure_camera", {**base, "deviceId": tablet_id}),
                                 ("error", "Stop the active camera before selecting another device"))
                await a.send({"type": "camera.status", "active": True})
                answer = await a.next_of_type("camera.status")
                self.assertTrue(answer["active"])
                self.assertTrue(self.harness.value("camera_status")["sourceActive"])

                # Audio: enabling is refused, clearing draws a session.
                await a.send({"type": "camera.audio.request", "microphone": True})
                error = await a.next_of_type("camera.control")
                self.assertEqual(error["message"], "Complete Korvanet Audio setup before enabling microphone or speaker")
                await b.send({"type": "camera.audio.request", "speaker": True})
                error = await b.next_of_type("camera.control")
                self.assertEqual(error["message"], "Start this phone's Camera mode before enabling audio")
                kind, audio = await self.in_thread("configure_camera_audio",
                                                   {"deviceId": phone_id, "microphone": False, "speaker": False})
                self.assertEqual(kind, "value", audio)
                self.assertFalse(audio["available"])
                self.assertNotEqual(audio["sessionId"], 0)
                cleared = await a.next_of_type("camera.control")
                self.assertEqual((cleared["action"], cleared["sessionId"]), ("audio", audio["sessionId"]))
                self.assertEqual(await self.in_thread("install_camera_audio"),
                                 ("error", "Stop Camera mode before updating audio setup. Reopen video apps after "
                                           "setup finishes."))

                # Revoking the source frees the camera.
                self.assertEqual(await self.in_thread("revoke_device", {"deviceId": phone_id}), ("value", True))
                status = self.harness.value("camera_status")
                self.assertFalse(status["sourceActive"])
                self.assertIsNone(status["sourceDeviceId"])
                # The tablet reported no modes: without a lens its request is not checked against any.
                kind, status = await self.in_thread("configure_camera", {**base, "deviceId": tablet_id})
                self.assertEqual(kind, "value", status)
                self.assertEqual(status["sourceDeviceId"], tablet_id)

        asyncio.run(asyncio.wait_for(run(), 120))


class HeadlessCameraTest(StreamFixture, unittest.TestCase):
    """Headless mode runs no camera at start; a phone's session makes the receiver, and the phone's camera
    then reaches the bridge and the camera library as on the desktop."""

    def test_a_phone_streams_to_the_bridge_in_headless_mode(self):
        root = tempfile.mkdtemp(prefix="korvanet-headless-camera-", dir=self.root)
        record, env = emulated_desktop(root)
        k = KorvanetProcess(["--headless"], port=PORT, env=env)
        self.addCleanup(k.close)
        k.wait_listening()
        self.assertFalse(tcp_open(BRIDGE), "the camera bridge listens before any device connected")
        token = pair_device(k, "android", "request-headless-camera", name="Phone")

        async def stream():
            async with ws_json(PORT, token, max_size=None) as phone:
                await phone.next_of_type("state.snapshot")
                k.wait_until(lambda: tcp_open(BRIDGE), "the camera bridge after the phone's session started")
                reader = BridgeReader()
                await phone.send({"type": "camera.status", "active": True, "cameraPosition": "back", "capture": CAPTURE})
                answer = await phone.next_of_type("camera.status")
                self.assertEqual((answer["active"], answer["allowed"], answer["error"]), (True, True, None))
                await send_each_after_its_frame(phone, reader, self.units[0:4], 1)

                # The camera audio is the desktop's too: enabling waits for its setup.
                await phone.send({"type": "camera.audio.request", "microphone": True})
                error = await phone.next_of_type("camera.control")
                self.assertEqual(error["message"], "Complete Korvanet Audio setup before enabling microphone or speaker")
                await phone.send({"type": "camera.status", "active": False})
                answer = await phone.next_of_type("camera.status")
                self.assertEqual((answer["active"], answer["allowed"], answer["error"]), (False, True, None))
                return reader

        reader = asyncio.run(asyncio.wait_for(stream(), 120))
        self.assertEqual(k.stop(), 0, k.stderr())
        reader.close()
        self.assertEqual(len(reader.frames), 4)
        check_frame(self, reader.kept[0], self.reference, root)
        calls = read_library_calls(record)
        self.assertEqual(calls[0], {"call": "create", "width": HEIGHT, "height": WIDTH, "fps": 0})
        self.assertEqual(len([c for c in calls if c["call"] == "frame"]), 4)


if __name__ == "__main__":
    main()
