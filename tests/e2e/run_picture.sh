#!/usr/bin/env bash
# The picture of the panel in the README (docs/panel.svg) is the virtual
# panel's own drawing of docs/panel-example.packets: drawn again with
# hx52k-panel --render, it must be the same bytes, so that a change of the
# drawing or of its labels shows in the committed picture too.
#
#   run_picture.sh            compare (needs build/posix or build/native)
#   run_picture.sh --update   write docs/panel.svg anew from the packets
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
PANEL=""
for candidate in "$ROOT/build/posix/tools/panel/hx52k-panel" "$ROOT/build/native/tools/panel/hx52k-panel"; do
  if [[ -x "$candidate" ]]; then PANEL="$candidate"; break; fi
done
[[ -n "$PANEL" ]] || { echo "build the posix or native preset first (hx52k-panel is missing)" >&2; exit 2; }
PACKETS="$ROOT/docs/panel-example.packets"
SVG="$ROOT/docs/panel.svg"

if [[ "${1:-}" == --update ]]; then
  "$PANEL" --render "$PACKETS" --svg "$SVG"
  echo "wrote $SVG"
  exit 0
fi
WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_picture.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$PANEL" --render "$PACKETS" --svg "$WORK/panel.svg"
if cmp -s "$WORK/panel.svg" "$SVG"; then
  echo "ok    docs/panel.svg is the virtual panel's drawing of docs/panel-example.packets"
  echo "1 passed, 0 failed"
else
  echo "FAIL  docs/panel.svg differs from the virtual panel's drawing of docs/panel-example.packets"
  echo "      (tests/e2e/run_picture.sh --update draws it anew)"
  diff <(tr '>' '\n' <"$SVG") <(tr '>' '\n' <"$WORK/panel.svg") | head -n 20 || true
  echo "0 passed, 1 failed"
  exit 1
fi
