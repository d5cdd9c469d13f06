#!/usr/bin/env bash
# Runs its arguments inside a private network namespace where only loopback is up, so nothing a
# test sends can leave the machine. Tests that need a broadcast or multicast interface add one
# themselves inside the namespace.
set -euo pipefail
if [ "${1:-}" != "--inside-namespace" ]; then
  exec unshare -n "$0" --inside-namespace "$@"
fi
shift
ip link set lo up
exec "$@"
