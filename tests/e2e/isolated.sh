#!/usr/bin/env bash
# Runs its arguments inside a private network namespace with only loopback up, so that nothing a
# test starts can reach or be reached from another machine.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: isolated.sh <command> [arguments...]" >&2
  exit 2
fi
unshare_flags=(-n)
# Without root, a user namespace grants the right to make the network namespace.
[ "$(id -u)" -eq 0 ] || unshare_flags=(-r -n)
exec unshare "${unshare_flags[@]}" -- bash -c 'ip link set lo up && exec "$@"' isolated "$@"
