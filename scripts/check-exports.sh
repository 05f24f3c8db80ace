#!/usr/bin/env bash
# The DLL must export exactly HX52KStart, HX52KChainFF, HX52KChainYY and
# HX52KStop, and import nothing but Windows system libraries.
set -euo pipefail
dll="$1"
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(echo "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[[:space:]]*\[/{print $NF;next} t&&!/^[[:space:]]*\[/{t=0}' | sort | tr '\n' ' ')
expected="HX52KChainFF HX52KChainYY HX52KStart HX52KStop "
if [ "$exports" != "$expected" ]; then
  echo "export table is '$exports', expected '$expected'" >&2
  exit 1
fi
# HX52KChainFF and HX52KChainYY are one routine: the same address.
rva() {
  local index
  index=$(echo "$dump" | awk -v n="$1" '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&$NF==n{gsub(/[\[\]]/,"",$2); print $2; exit}')
  echo "$dump" | awk -v i="$index" '/Export Address Table -- /{t=1;next} t&&/Export RVA/{gsub(/[\[\]]/,"",$2); if ($2==i) {print $(NF-2); exit}}'
}
if [ "$(rva HX52KChainFF)" != "$(rva HX52KChainYY)" ] || [ -z "$(rva HX52KChainFF)" ]; then
  echo "HX52KChainFF and HX52KChainYY are not one routine" >&2
  exit 1
fi
imports=$(echo "$dump" | awk '/DLL Name:/{print toupper($3)}' | sort -u | tr '\n' ' ')
for lib in $imports; do
  case "$lib" in
    KERNEL32.DLL|USER32.DLL|MSVCRT.DLL|API-MS-WIN-*|UCRTBASE.DLL) ;;
    *) echo "unexpected import: $lib" >&2; exit 1 ;;
  esac
done
echo "exports: $exports"
echo "imports: $imports"
