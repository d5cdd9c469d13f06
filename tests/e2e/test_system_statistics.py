"""The "system" patches of the running executable: figures that agree with /proc and the interface
counters read in the same second, no sampling while the trackpad is in use, and a sensor script that
hangs is killed while the patches go on."""

import asyncio
import json
import os
import shutil
import socket
import stat
import subprocess
import threading
import time

import private_lan
from e2e_support import KorvanetProcess, ServerPerClassTest, main, ws_json

PORT = 4477
PHONE = "a" * 64
WATCHER = "b" * 64
SYSTEM_KEYS = ["cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryPercent", "networkRxBytesPerSec",
               "networkTxBytesPerSec", "updatedAt"]
HANG_SCRIPT = """#!/bin/sh
# The first run hangs (its pid is kept); later runs print one valid, one out-of-range and one garbage line.
if [ ! -e "$0.ran" ]; then
  : > "$0.ran"
  echo $$ > "$0.pid"
  exec sleep 60
fi
printf 'cpu=131\\ngarbage\\ngpu=42.5\\n'
"""


def write_registry(config):
    entries = [{"token": t, "device": {"id": n, "name": n, "platform": "android",
                                       "pairedAt": "2026-01-01T00:00:00.000Z"}}
               for t, n in ((PHONE, "phone"), (WATCHER, "watcher"))]
    path = os.path.join(config, "paired-devices.json")
    with open(path, "w") as f:
        json.dump(entries, f)
    os.chmod(path, 0o600)


def counters():
    """(rx, tx) bytes summed over the non-loopback interfaces, as `ip -s link` shows them."""
    out = json.loads(subprocess.run(["ip", "-s", "-j", "link"], check=True, capture_output=True, text=True).stdout)
    rx = sum(link["stats64"]["rx"]["bytes"] for link in out if link["ifname"].lower() not in ("lo", "lo0", "loopback"))
    tx = sum(link["stats64"]["tx"]["bytes"] for link in out if link["ifname"].lower() not in ("lo", "lo0", "loopback"))
    return rx, tx


def meminfo():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, rest = line.split(":", 1)
            values[key] = int(rest.split()[0]) * 1024
    return values["MemTotal"], values["MemAvailable"]


class Traffic(threading.Thread):
    """Broadcasts on the pretend LAN at a steady rate (and floods loopback, which must not count)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.running = True

    def run(self):
        lan = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        lan.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        loop = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        payload = b"x" * 1000
        with lan, loop:
            while self.running:
                for _ in range(10):
                    lan.sendto(payload, ("10.99.0.255", 9))
                    loop.sendto(payload * 8, ("127.0.0.1", 9))
                time.sleep(0.01)


def alive(pid):
    """Running, not a zombie waiting for its parent."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class SystemStatisticsTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        private_lan.set_up()
        cls.traffic = Traffic()
        cls.traffic.start()
        cls.scripts = os.path.join(os.environ.get("TMPDIR", "/tmp"), "korvanet-sysstats-%d" % os.getpid())
        os.makedirs(cls.scripts, exist_ok=True)
        cls.script = os.path.join(cls.scripts, "powershell.sh")
        with open(cls.script, "w") as f:
            f.write(HANG_SCRIPT)
        os.chmod(cls.script, stat.S_IRWXU)
        desktop = os.path.join(cls.scripts, "desktop.json")
        with open(desktop, "w") as f:
            json.dump({"programs": {"powershell.exe": cls.script}}, f)
        cls.server = KorvanetProcess(["--headless"], port=PORT, prepare=write_registry,
                                     env={"KORVANET_EMULATED_DESKTOP": desktop})
        cls.server.wait_listening(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.traffic.running = False
        cls.traffic.join()
        super().tearDownClass()
        shutil.rmtree(cls.scripts, ignore_errors=True)

    def test_figures_agree_with_the_system(self):
        async def scenario():
            async with ws_json(PORT, PHONE) as ws:
                snapshot = await ws.recv()
                self.assertLessEqual(set(SYSTEM_KEYS), set(snapshot["state"]["system"]))
                samples = []
                while len(samples) < 6:
                    message = await ws.recv(10)
                    if message["type"] != "state.patch" or "system" not in message["state"]:
                        continue
                    self.assertEqual(list(message["state"]), ["system"])
                    samples.append((time.monotonic(), counters(), meminfo(), message["state"]["system"]))
                return samples

        samples = self.run_async(scenario())
        for (t0, (rx0, tx0), _, _), (t1, (rx1, tx1), (total, available), system) in zip(samples, samples[1:]):
            for key in SYSTEM_KEYS:
                self.assertIn(key, system)
            self.assertEqual(system["memoryTotalBytes"], total)
            self.assertLess(abs(system["memoryUsedBytes"] - (total - available)), total * 0.02)
            self.assertAlmostEqual(system["memoryPercent"], round(system["memoryUsedBytes"] / total * 100, 1), delta=0.1)
            self.assertTrue(0 <= system["cpuPercent"] <= 100)
            self.assertEqual(round(system["cpuPercent"], 1), system["cpuPercent"])
            # The sampler's second and ours are a few milliseconds apart; loopback's flood is left out.
            for rate, before, after in ((system["networkTxBytesPerSec"], tx0, tx1),
                                        (system["networkRxBytesPerSec"], rx0, rx1)):
                expected = (after - before) / (t1 - t0)
                self.assertGreater(expected, 50_000)
                self.assertLess(abs(rate - expected), expected * 0.35, (rate, expected))

    def test_no_sample_while_the_trackpad_is_in_use(self):
        async def scenario():
            async with ws_json(PORT, WATCHER) as watcher, ws_json(PORT, PHONE) as phone:
                await watcher.recv()
                await phone.recv()
                # Some patches first, then trackpad use for 4 s: the watcher, not a trackpad client,
                # gets none from shortly after the first move until the 3 s window has passed.
                await watcher.recv_until(lambda m: m["type"] == "state.patch" and "system" in m["state"])
                start = time.monotonic()
                during = []

                async def move():
                    while time.monotonic() - start < 4:
                        await phone.send({"type": "trackpad.event", "event": "move", "dx": 1, "dy": 0})
                        await asyncio.sleep(0.3)

                mover = asyncio.create_task(move())
                resumed = None
                while resumed is None:
                    message = await watcher.recv(15)
                    if message["type"] == "state.patch" and "system" in message["state"]:
                        at = time.monotonic() - start
                        if at < 1.2:
                            continue  # a sample that started before the first move arrived
                        if at < 6.5:
                            during.append(at)
                        else:
                            resumed = at
                await mover
                return during, resumed

        during, resumed = self.run_async(scenario())
        self.assertEqual(during, [])
        self.assertLess(resumed, 10)

    def test_a_hung_sensor_script_is_killed_and_patches_go_on(self):
        async def scenario():
            async with ws_json(PORT, PHONE) as ws:
                await ws.recv()
                seen = []
                while True:
                    message = await ws.recv(15)
                    if message["type"] == "state.patch" and "system" in message["state"]:
                        seen.append(message["state"]["system"])
                        if "gpuTemperatureCelsius" in seen[-1]:
                            return seen

        seen = self.run_async(scenario(), limit=60)
        with open(self.script + ".pid") as f:
            pid = int(f.read())
        self.assertFalse(alive(pid))
        self.assertEqual(seen[-1]["gpuTemperatureCelsius"], 42.5)
        if not (os.path.isdir("/sys/class/hwmon") and os.listdir("/sys/class/hwmon")):
            self.assertNotIn("cpuTemperatureCelsius", seen[-1])  # "cpu=131" is out of range
        self.assertGreater(len(seen), 3)


if __name__ == "__main__":
    main()
