#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Usage: exported_symbols.sh READELF LIBRARY [EXPECTED_SYMBOL...]
# Fails unless the library defines exactly the expected dynamic symbols.
readelf=$1; lib=$2; shift 2
actual=$("$readelf" --dyn-syms -W "$lib" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" && $8 != "" {sub(/@.*/, "", $8); print $8}' | sort -u)
expected=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $lib differ from the expected set"
  echo "expected:"; printf '%s\n' "$expected"
  echo "actual:"; printf '%s\n' "$actual"
  exit 1
fi
echo "exports of $lib: $(echo $actual)"
