#!/usr/bin/env bash
# The layer check passes on the sources as they are and names an include
# that reaches up once one is planted in a copy of them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check-layers"

"$check" "$root/src"

copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$copy/src"
planted="$copy/src/store/settings.cpp"
sed -i '1a #include "dictation/hotkey.hpp"' "$planted"
if out="$("$check" "$copy/src")"; then
  echo "a planted upward include was not found" >&2
  exit 1
fi
expected='store/settings.cpp:2: store includes dictation, which lies above it: #include "dictation/hotkey.hpp"'
if [[ "$out" != "$expected" ]]; then
  printf 'unexpected report:\n%s\n' "$out" >&2
  exit 1
fi
echo "planted include reported: $out"
