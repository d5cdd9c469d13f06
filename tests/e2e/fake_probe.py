#!/usr/bin/env python3
"""Stands in for the programs the setup probes run on the emulated desktop: PowerShell with the firewall
check script and "sc.exe query PawnIO". KORVANET_FAKE_PROBE names a JSON file: {"firewall": {"stdout",
"exit", "sleep"}, "sensor": {"exit"}}; each run appends its arguments and KORVANET_PREFLIGHT_EXE to
the file's ".runs" log."""
import json
import os
import sys
import time

with open(os.environ["KORVANET_FAKE_PROBE"], encoding="utf-8") as f:
    plan = json.load(f)
with open(os.environ["KORVANET_FAKE_PROBE"] + ".runs", "a", encoding="utf-8") as f:
    f.write(json.dumps({"args": sys.argv[1:7], "exe": os.environ.get("KORVANET_PREFLIGHT_EXE")}) + "\n")
if sys.argv[1:3] == ["query", "PawnIO"]:
    sys.exit(plan.get("sensor", {}).get("exit", 1))
if "-ExecutionPolicy" in sys.argv:
    firewall = plan.get("firewall", {})
    time.sleep(firewall.get("sleep", 0))
    sys.stdout.write(firewall.get("stdout", ""))
    sys.exit(firewall.get("exit", 0))
sys.exit(1)  # another PowerShell script of the desktop's
