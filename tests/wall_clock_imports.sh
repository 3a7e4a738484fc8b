#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Usage: wall_clock_imports.sh READELF LIBRARY
# On a 32-bit target, fails when the library reads the wall clock through an
# interface with a 32-bit time_t, which stops working in January 2038: the
# plain C names (the 64-bit ones are __time64, __clock_gettime64, ...) and the
# C++ library's system_clock, which is built with the 32-bit type.
readelf=$1; lib=$2
imports=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 != "" {sub(/@.*/, "", $8); print $8}' | sort -u)
bad=$(printf '%s\n' "$imports" | grep -x -E 'time|clock_gettime|gettimeofday|gmtime|gmtime_r|localtime|localtime_r|mktime|timegm|_ZNSt6chrono3_V212system_clock3nowEv')
if [ -n "$bad" ]; then
  echo "$lib reads the wall clock with a 32-bit time_t through:"; printf '%s\n' "$bad"
  exit 1
fi
echo "no 32-bit wall-clock interface imported by $lib"
