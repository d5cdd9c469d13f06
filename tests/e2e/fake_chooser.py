#!/usr/bin/env python3
"""Stands in for the application chooser's PowerShell on the emulated desktop: does what the JSON file
named by KORVANET_FAKE_CHOOSER says. Keys: "stdout" (printed as is; "{icon}" is replaced by the path
of the icon file written), "stderr", "exit" (code), "icon" (a file whose bytes become the icon file
in the temporary folder, named as the real chooser names it)."""
import json
import os
import sys
import tempfile
import uuid

if sys.argv[1:4] != ["-NoProfile", "-STA", "-Command"] or "Korvanet button" not in sys.argv[4]:
    sys.exit(1)  # another script of the desktop's (the hardware sensors run PowerShell too)
with open(os.environ["KORVANET_FAKE_CHOOSER"], encoding="utf-8") as f:
    plan = json.load(f)
stdout = plan.get("stdout", "")
if "icon" in plan:
    icon = os.path.join(tempfile.gettempdir(), "korvanet-icon-" + uuid.uuid4().hex + ".png")
    with open(plan["icon"], "rb") as source, open(icon, "wb") as target:
        target.write(source.read())
    stdout = stdout.replace("{icon}", icon.replace("\\", "\\\\"))
sys.stdout.write(stdout)
sys.stderr.write(plan.get("stderr", ""))
sys.exit(plan.get("exit", 0))
