#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the project's own sources (and their
# headers) in a configured build directory; any finding fails. Tests and third-party code are
# left out. Usage: scripts/check_tidy.sh [build-dir]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-${VT_BUILD_DIR:-$ROOT/build}}"
MODULES="utils|base|config|api|transfer|upload|download|cli|shell|app|server|bench"

# clang-tidy 14 cannot parse libstdc++ 12's <source_location>; 16 can.
TIDY="$(command -v clang-tidy-16 || true)"
if [ -z "$TIDY" ]; then
  echo "tidy: clang-tidy-16 is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: $BUILD_DIR/compile_commands.json is missing (configure the build first)" >&2
  exit 1
fi

# Each source once (some are compiled into several targets), in a stable order.
mapfile -t sources < <(python3 - "$BUILD_DIR/compile_commands.json" "$ROOT" "$MODULES" <<'PY'
import json, re, sys
db, root, modules = sys.argv[1], sys.argv[2], sys.argv[3]
pattern = re.compile("^" + re.escape(root) + "/(" + modules + ")/")
print("\n".join(sorted({e["file"] for e in json.load(open(db)) if pattern.match(e["file"])})))
PY
)

jobs="${VT_TIDY_JOBS:-$(nproc)}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 "$TIDY" -p "$BUILD_DIR" --quiet --header-filter="^$ROOT/($MODULES)/" >"$out" 2>/dev/null || true
findings="$(grep -E '^/.*: (warning|error): ' "$out" | sort -u || true)"
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) finding(s) in ${#sources[@]} files"
  exit 1
fi
echo "tidy: ok (${#sources[@]} files)"
