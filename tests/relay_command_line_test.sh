#!/bin/sh
# The relay's --help, --version and an unknown option: exit status and stream.
program=$1 version=$2
out=$("$program" --help 2>/dev/null) || { echo "--help did not exit 0"; exit 1; }
case $out in usage:*) ;; *) echo "--help printed no usage on stdout"; exit 1 ;; esac
[ -z "$("$program" --help 2>&1 >/dev/null)" ] || { echo "--help wrote to stderr"; exit 1; }
out=$("$program" --version 2>/dev/null) || { echo "--version did not exit 0"; exit 1; }
[ "$out" = "vlrtsp-relay $version" ] || { echo "--version printed '$out'"; exit 1; }
"$program" --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || { echo "an unknown option did not exit 2"; exit 1; }
[ -z "$("$program" --no-such-option 2>/dev/null)" ] || { echo "usage on stdout"; exit 1; }
case $("$program" --no-such-option 2>&1 >/dev/null) in usage:*) ;; *) echo "no usage on stderr"; exit 1 ;; esac
echo "vlrtsp-relay: --help, --version and an unknown option behave"
