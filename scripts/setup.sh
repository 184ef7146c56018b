#!/usr/bin/env bash
# Installs what Vantor needs on a Debian 12 machine (idempotent; quick when everything is there),
# installs the front end's npm modules and configures + builds the project.
# Usage: scripts/setup.sh [build-dir]   (default: build)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-${VT_BUILD_DIR:-$ROOT/build}}"

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev libsqlite3-dev libpq-dev
  postgresql-15 postgresql-client-15 ceph-mon ceph-osd radosgw haproxy bc uuid-runtime
  libcpp-httplib-dev libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth xdotool xclip webkit2gtk-driver fonts-noto-cjk fonts-noto-color-emoji xdg-utils dbus-x11 procps curl
  dpkg-dev file desktop-file-utils clang-tidy-16 python3
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Refresh the package lists when they are empty or older than a day.
  lists=/var/lib/apt/lists
  if [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n1)" ]; then
    as_root apt-get update -q
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end modules, from the committed lock file; reinstalled only when the lock changed.
FRONTEND="$ROOT/frontend"
if [ -f "$FRONTEND/package-lock.json" ]; then
  stamp="$FRONTEND/node_modules/.vt-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$FRONTEND/package-lock.json" "$stamp"; then
    (cd "$FRONTEND" && npm ci --no-audit --no-fund)
    cp "$FRONTEND/package-lock.json" "$stamp"
  fi
fi
E2E="$ROOT/tests/e2e"
if [ -f "$E2E/package-lock.json" ]; then
  stamp="$E2E/node_modules/.vt-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$E2E/package-lock.json" "$stamp"; then
    (cd "$E2E" && npm ci --no-audit --no-fund)
    cp "$E2E/package-lock.json" "$stamp"
  fi
fi

if [ "${VT_SKIP_BUILD:-0}" != "1" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja ${VT_CMAKE_ARGS:-} >/dev/null
  cmake --build "$BUILD_DIR" -j "${VT_JOBS:-2}"
fi
