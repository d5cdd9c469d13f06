"""OBS through the running executable: deck buttons drive OBS and devices see its state in "obs"
patches. Against the scripted OBS server always, and against a real obs-studio under Xvfb where one
can start here (its absence or failure to start is a clear skip)."""

import asyncio
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from e2e_support import KorvanetProcess, ServerPerClassTest, main, tcp_open, wait_for, ws_json

PORT = 4477
OBS_PORT = 4455
PASSWORD = "s3cret-obs"
PHONE = "c" * 64
FAKE_OBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "obs", "client", "fake_obs.py")


def button(ident, action):
    return {"id": ident, "label": ident, "color": "#123456", "actions": [action]}


def prepare(scene):
    """A paired phone, "obs.json" with the password and a deck with the OBS buttons."""

    def fill(config):
        path = os.path.join(config, "paired-devices.json")
        with open(path, "w") as f:
            json.dump([{"token": PHONE, "device": {"id": "phone", "name": "phone", "platform": "android",
                                                   "pairedAt": "2026-01-01T00:00:00.000Z"}}], f)
        os.chmod(path, 0o600)
        with open(os.path.join(config, "obs.json"), "w") as f:
            json.dump({"host": "127.0.0.1", "port": OBS_PORT, "password": PASSWORD}, f)
        deck = {"activeProfileId": "obs", "profiles": [{
            "id": "obs", "name": "OBS", "activePageId": "main",
            "pages": [{"id": "main", "name": "Main", "columns": 3, "buttons": [
                button("scene", {"type": "obs_scene_switch", "sceneName": scene}),
                button("record", {"type": "obs_record_toggle"}),
            ]}]}]}
        with open(os.path.join(config, "deck-profiles.json"), "w") as f:
            json.dump(deck, f)

    return fill


async def obs_patch(ws, predicate, limit=30):
    """The next "obs" part of a state patch that satisfies `predicate`."""
    deadline = time.monotonic() + limit
    while True:
        message = await ws.recv(max(deadline - time.monotonic(), 0.1))
        if message["type"] == "state.patch" and "obs" in message["state"] and predicate(message["state"]["obs"]):
            return message["state"]["obs"]


class ObsScenario:
    """The device's view of one server connected to an OBS at OBS_PORT: it connects, a scene button
    switches the scene, the record button starts and then stops recording. `observe()` tells what
    OBS itself says (scene, recording)."""

    scene = "Scene B"

    def run_scenario(self):
        async def scenario():
            async with ws_json(PORT, PHONE) as ws:
                snapshot = await ws.recv()
                self.assertEqual(snapshot["type"], "state.snapshot")
                obs = snapshot["state"]["obs"]
                if not obs["isConnected"]:
                    obs = await obs_patch(ws, lambda o: o["isConnected"])
                self.assertTrue(obs["isConfigured"])
                self.assertFalse(obs["isRecording"])

                await ws.send({"type": "button.invoke", "buttonId": "scene"})
                obs = await obs_patch(ws, lambda o: o.get("currentScene") == self.scene)
                self.assertTrue(obs["isConnected"])
                self.assertEqual((await self.observe())[0], self.scene)

                for recording in (True, False):
                    await ws.send({"type": "button.invoke", "buttonId": "record"})
                    obs = await obs_patch(ws, lambda o, r=recording: o["isRecording"] == r)
                    self.assertEqual(obs["currentScene"], self.scene)
                    ok = await self.wait_observed(lambda seen, r=recording: seen[1] == r)
                    self.assertTrue(ok, "OBS never reported recording %s" % recording)

        self.run_async(scenario())

    async def wait_observed(self, predicate, limit=20):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate(await self.observe()):
                return True
            await asyncio.sleep(0.2)
        return False


def fake_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class FakeObsTest(ObsScenario, ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvanet-fake-obs-")
        cls.log = os.path.join(cls.tmp, "obs.jsonl")
        cls.fake = subprocess.Popen([sys.executable, FAKE_OBS, str(OBS_PORT), cls.log, "--password", PASSWORD])
        wait_for(lambda: any(e["event"] == "listening" for e in fake_log(cls.log)), "the scripted OBS server")
        cls.server = KorvanetProcess(["--headless"], port=PORT, prepare=prepare(cls.scene))
        cls.server.wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.fake.send_signal(signal.SIGTERM)
        cls.fake.wait(10)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    async def observe(self):
        scene, recording = None, None
        for e in fake_log(self.log):
            d = e.get("message", {}).get("d", {}) if e["event"] == "recv" else {}
            if d.get("requestType") == "SetCurrentProgramScene":
                scene = d["requestData"]["sceneName"]
            elif d.get("requestType") == "ToggleRecord":
                recording = not recording
        return scene, bool(recording)

    def test_buttons_drive_obs_and_devices_follow_it(self):
        self.run_scenario()
        events = fake_log(self.log)
        self.assertEqual([e["event"] for e in events if e["event"] in ("identified", "auth_failed")], ["identified"])
        identify = [e["message"]["d"] for e in events if e["event"] == "recv" and e["message"].get("op") == 1]
        self.assertEqual(len(identify), 1)
        self.assertEqual(len(identify[0]["authentication"]), 44)
        self.assertNotIn(PASSWORD, json.dumps(events))
        self.assertNotIn(PASSWORD, self.server.stdout() + self.server.stderr())


def auth_string(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


async def obs_request(request_type, data=None):
    """One request to the real OBS through an independent v5 client; its responseData."""
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d" % OBS_PORT, open_timeout=10) as ws:
        hello = json.loads(await asyncio.wait_for(ws.recv(), 10))["d"]
        identify = {"rpcVersion": 1}
        if "authentication" in hello:
            a = hello["authentication"]
            identify["authentication"] = auth_string(PASSWORD, a["salt"], a["challenge"])
        await ws.send(json.dumps({"op": 1, "d": identify}))
        assert json.loads(await asyncio.wait_for(ws.recv(), 10))["op"] == 2
        await ws.send(json.dumps({"op": 6, "d": {"requestType": request_type, "requestId": "probe",
                                                 "requestData": data or {}}}))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if message["op"] == 7 and message["d"]["requestId"] == "probe":
                return message["d"].get("responseData", {})


def scene(name):
    return {"id": "scene", "versioned_id": "scene", "name": name, "uuid": "", "settings": {"items": [],
                                                                                       "id_counter": 0}}


def write_obs_home(home):
    """obs-studio's own settings in `home`: no first-run wizard, the WebSocket server with the
    password, and a scene collection of two empty scenes."""
    base = os.path.join(home, ".config", "obs-studio")
    os.makedirs(os.path.join(base, "basic", "scenes"))
    os.makedirs(os.path.join(base, "basic", "profiles", "Test"))
    os.makedirs(os.path.join(base, "plugin_config", "obs-websocket"))
    recordings = os.path.join(home, "recordings")
    os.makedirs(recordings)
    with open(os.path.join(base, "global.ini"), "w") as f:
        f.write("[General]\nFirstRun=false\nLastVersion=503447552\nEnableAutoUpdates=false\n"
                "[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\nSceneCollectionFile=Test\n"
                # Where the WebSocket server of obs-studio 29 keeps its settings (later ones: config.json).
                "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=%d\nAlertsEnabled=false\n"
                "AuthRequired=true\nServerPassword=%s\n" % (OBS_PORT, PASSWORD))
    with open(os.path.join(base, "basic", "profiles", "Test", "basic.ini"), "w") as f:
        f.write("[General]\nName=Test\n[Video]\nBaseCX=320\nBaseCY=240\nOutputCX=320\nOutputCY=240\nFPSCommon=10\n"
                "[SimpleOutput]\nFilePath=%s\nRecFormat2=mkv\nRecQuality=Stream\nVBitrate=200\n" % recordings)
    with open(os.path.join(base, "basic", "scenes", "Test.json"), "w") as f:
        json.dump({"name": "Test", "current_scene": "Scene A", "current_program_scene": "Scene A",
                   "scene_order": [{"name": "Scene A"}, {"name": "Scene B"}],
                   "sources": [scene("Scene A"), scene("Scene B")]}, f)
    with open(os.path.join(base, "plugin_config", "obs-websocket", "config.json"), "w") as f:
        json.dump({"alerts_enabled": False, "auth_required": True, "first_load": False, "server_enabled": True,
                   "server_password": PASSWORD, "server_port": OBS_PORT}, f)


class RealObsTest(ObsScenario, ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.obs = None
        cls.server = None
        cls.home = tempfile.mkdtemp(prefix="korvanet-real-obs-")
        obs, xvfb = shutil.which("obs"), shutil.which("xvfb-run")
        if not obs or not xvfb:
            cls.skip_reason = "obs-studio or xvfb-run is not installed"
            return
        write_obs_home(cls.home)
        env = {"HOME": cls.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LIBGL_ALWAYS_SOFTWARE": "1",
               "XDG_CONFIG_HOME": os.path.join(cls.home, ".config")}
        cls.obs_log = open(os.path.join(cls.home, "obs.log"), "wb")
        cls.obs = subprocess.Popen([xvfb, "-a", "-s", "-screen 0 1024x768x24", obs, "--collection", "Test",
                                    "--profile", "Test", "--disable-shutdown-check", "--disable-updater",
                                    "--multi"], env=env, stdout=cls.obs_log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and cls.obs.poll() is None and not tcp_open(OBS_PORT):
            time.sleep(0.2)
        if not tcp_open(OBS_PORT):
            cls.skip_reason = "obs-studio did not start its WebSocket server (see %s)" % cls.obs_log.name
            cls.stop_obs()
            return
        cls.skip_reason = None
        cls.server = KorvanetProcess(["--headless"], port=PORT, prepare=prepare(cls.scene))
        cls.server.wait_listening(PORT)

    @classmethod
    def stop_obs(cls):
        if cls.obs and cls.obs.poll() is None:
            os.killpg(cls.obs.pid, signal.SIGTERM)
            try:
                cls.obs.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(cls.obs.pid, signal.SIGKILL)
                cls.obs.wait()

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            super().tearDownClass()
        cls.stop_obs()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        if self.skip_reason:
            self.skipTest(self.skip_reason)

    async def observe(self):
        current = await obs_request("GetCurrentProgramScene")
        record = await obs_request("GetRecordStatus")
        return current["currentProgramSceneName"], record["outputActive"]

    def test_buttons_drive_a_real_obs(self):
        self.assertEqual((asyncio.run(self.observe()))[0], "Scene A")
        self.run_scenario()


if __name__ == "__main__":
    main()
