#!/usr/bin/env bash
# Runs its arguments inside a private network namespace with only loopback up, so nothing a test
# starts can reach or be reached from any network.
set -euo pipefail
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' isolated "$@"
