#!/usr/bin/env bash
# libhx52k.so must export exactly HX52KStart, HX52KChainFF, HX52KChainYY and
# HX52KStop, with HX52KChainFF and HX52KChainYY one routine (one address).
set -euo pipefail
lib="$1"
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="HX52KChainFF HX52KChainYY HX52KStart HX52KStop "
if [ "$exports" != "$expected" ]; then
  echo "dynamic symbols are '$exports', expected '$expected'" >&2
  exit 1
fi
address() { nm -D --defined-only "$lib" | awk -v n="$1" '$3==n{print $1}'; }
if [ "$(address HX52KChainFF)" != "$(address HX52KChainYY)" ]; then
  echo "HX52KChainFF and HX52KChainYY are not one routine" >&2
  exit 1
fi
echo "exports: $exports"
