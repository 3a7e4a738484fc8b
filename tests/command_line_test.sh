#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A program's --help, --version and an unknown option: exit status and stream.
# A cross build passes its emulator, which runs the program.
program=$1 name=$2 version=$3 emulator=${4:-}
run() { if [ -n "$emulator" ]; then "$emulator" "$program" "$@"; else "$program" "$@"; fi; }
out=$(run --help 2>/dev/null) || { echo "--help did not exit 0"; exit 1; }
case $out in usage:*) ;; *) echo "--help printed no usage on stdout"; exit 1 ;; esac
[ -z "$(run --help 2>&1 >/dev/null)" ] || { echo "--help wrote to stderr"; exit 1; }
out=$(run --version 2>/dev/null) || { echo "--version did not exit 0"; exit 1; }
[ "$out" = "$name $version" ] || { echo "--version printed '$out'"; exit 1; }
run --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || { echo "an unknown option did not exit 2"; exit 1; }
[ -z "$(run --no-such-option 2>/dev/null)" ] || { echo "usage on stdout"; exit 1; }
case $(run --no-such-option 2>&1 >/dev/null) in usage:*) ;; *) echo "no usage on stderr"; exit 1 ;; esac
echo "$name: --help, --version and an unknown option behave"
