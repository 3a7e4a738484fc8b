#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Usage: netns_run.sh COMMAND [ARG...]
# Runs COMMAND in a private network namespace with only loopback up, so tests
# can bind port 554 without colliding and nothing leaves the machine.
# Exits 77 (CTest's skip code here) when namespaces cannot be made.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: making a network namespace needs root (unshare -n)"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
