#!/usr/bin/env bash
# Checks a built KestrovanARMEthernet.dll: its export table holds exactly the
# names of the .def file, and it imports only KERNEL32, msvcrt and WS2_32
# (libgcc, libstdc++ and winpthread are linked in, not needed beside it;
# anything newer or from another system DLL, such as winmm's timer period,
# is found at run time, so that the DLL loads on every Windows it supports).
#   check_exports.sh DLL DEF [OBJDUMP]
set -euo pipefail
dll=$1
def=$2
objdump=${3:-i686-w64-mingw32-objdump}

dump=$("$objdump" -p "$dll")
exported=$(printf '%s\n' "$dump" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ { t = 1; next }
       t && /^[ \t]*\[ *[0-9]+\] / { print $NF; next }
       t { t = 0 }' | sort)
listed=$(awk '$1 ~ /^_kv_/ { print $1 }' "$def" | sort)

status=0
if [ "$exported" != "$listed" ]; then
  echo "export table and .def differ (< exported only, > listed only):"
  diff <(printf '%s\n' "$exported") <(printf '%s\n' "$listed") | grep '^[<>]' || true
  status=1
fi

allowed='^(kernel32|ws2_32|msvcrt)\.dll$'
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ { print $3 }')
for name in $imports; do
  if ! printf '%s\n' "$name" | tr 'A-Z' 'a-z' | grep -Eq "$allowed"; then
    echo "imports a DLL beyond KERNEL32, msvcrt and WS2_32: $name"
    status=1
  fi
done

if [ "$status" = 0 ]; then
  echo "export table: $(printf '%s\n' "$exported" | grep -c .) names, exactly the .def; imports: $(echo $imports)"
fi
exit $status
