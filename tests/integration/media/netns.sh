#!/usr/bin/env bash
# Runs a command inside a network namespace of its own: loopback up, and a
# veth pair with private addresses so that the media engine has an interface
# to offer candidates on. Nothing inside can reach, or be reached from,
# the machine's own interfaces. Exits 77 (skipped) where a namespace cannot be made.
set -euo pipefail
if [ -z "${CONVOKE_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "netns.sh: cannot make a network namespace here (needs root); skipped" >&2
    exit 77
  fi
  for tool in ip /usr/bin/janus /usr/bin/chromium; do
    command -v "$tool" >/dev/null 2>&1 || { echo "netns.sh: $tool is missing; skipped" >&2; exit 77; }
  done
  exec unshare -n env CONVOKE_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.213.0.1/30 dev v0
ip addr add 10.213.0.2/30 dev v1
ip link set v0 up
ip link set v1 up
exec "$@"
