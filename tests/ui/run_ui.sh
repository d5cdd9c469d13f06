#!/usr/bin/env bash
# Runs one desktop UI test file under a virtual display and a session bus of its own:
#   run_ui.sh <python> <test file> <screenshot dir> <korvanet executable>
# Exits 77 (a skip) with the missing tool named when one is not installed.
set -euo pipefail
python="$1"
for tool in xvfb-run dbus-run-session xwininfo /usr/bin/WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup.sh installs it)" >&2
    exit 77
  fi
done
if ! "$python" -c "import selenium" 2>/dev/null; then
  echo "SKIP: python3-selenium is not installed (scripts/setup.sh installs it)" >&2
  exit 77
fi
# WebKit's processes find no GPU here; the display is 1600 x 1000 so the window fits whole. Xvfb
# resets when its last client leaves and refuses connections meanwhile: -noreset keeps it up between
# one test's program and the next.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" "$@"
