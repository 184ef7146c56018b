#!/usr/bin/env bash
# Builds the Debian package from the build directory (cpack -G DEB), unpacks it into a throw-away
# root and checks what a user's system would get: the three programs, the desktop entry and its
# icon, man pages, the service's unit installed but not enabled, no install-time scripts, and
# dependencies that include the fonts and the libraries found by dpkg-shlibdeps.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

BUILD_DIR="$1"
VERSION="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/vt-package-test.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; "$@" || fail "$what"; }
executable() { [ -f "$1" ] && [ -x "$1" ]; }

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log" >&2; exit 1; }
debs=("$WORK"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb, got: ${debs[*]}" >&2; exit 1; }
DEB="${debs[0]}"
ARCH="$(dpkg --print-architecture)"
check "file name $(basename "$DEB")" [ "$(basename "$DEB")" = "vantor_${VERSION}_${ARCH}.deb" ]

# --- control fields
field() { dpkg-deb -f "$DEB" "$1"; }
check "Package: $(field Package)" [ "$(field Package)" = vantor ]
check "Version: $(field Version)" [ "$(field Version)" = "$VERSION" ]
check "Section: $(field Section)" [ -n "$(field Section)" ]
check "Maintainer: $(field Maintainer)" [ -n "$(field Maintainer)" ]
check "Description" [ -n "$(field Description)" ]
depends="$(field Depends)"
echo "Depends: $depends"
for dep in 'fonts-noto-color-emoji' 'fonts-noto-cjk' 'libcurl[0-9a-z-]*' 'libwebkit2gtk-4\.1-[0-9]+' 'libc6'; do
  echo "$depends" | grep -Eq "(^|, )${dep}( |,|$)" || fail "Depends lacks $dep"
done

# --- maintainer scripts: nothing runs at install (no file is made outside the package's list,
# nothing enabled or started); removal only stops/disables, purge deletes the service's data.
mkdir -p "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
for s in preinst postinst; do
  check "no $s script" [ ! -e "$WORK/control/$s" ]
done
if grep -Eqs 'systemctl +(enable|start|restart|reenable|unmask)|deb-systemd-(helper|invoke)' \
  "$WORK/control/prerm" "$WORK/control/postrm"; then
  fail "a maintainer script enables or starts the service"
fi

# --- files
ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
for bin in vantor vt vantor-server; do
  check "usr/bin/$bin executable" executable "$ROOT/usr/bin/$bin"
  check "man page of $bin" [ -f "$ROOT/usr/share/man/man1/$bin.1" ]
done
server_version="$(HOME="$WORK" "$ROOT/usr/bin/vantor-server" --version 2>&1 || true)"
check "the unpacked, stripped service runs: $server_version" [ "$server_version" = "vantor-server $VERSION" ]
check "bash completion of vt" [ -f "$ROOT/usr/share/bash-completion/completions/vt" ]

desktop="$ROOT/usr/share/applications/vantor.desktop"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  exec_cmd="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
  icon="$(sed -n 's/^Icon=//p' "$desktop")"
  check "desktop Exec=$exec_cmd is a packaged program" executable "$ROOT/usr/bin/$exec_cmd"
  check "desktop Icon=$icon in hicolor (scalable)" [ -f "$ROOT/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]
  for size in 16 32 48 128 256; do
    png="$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    check "icon ${size}x${size}" [ "$(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
  done
else
  fail "no desktop entry"
fi

unit="$ROOT/usr/lib/systemd/system/vantor-server.service"
if [ -f "$unit" ]; then
  grep -q '^ExecStart=/usr/bin/vantor-server ' "$unit" || fail "unit does not start /usr/bin/vantor-server"
  grep -q '^DynamicUser=yes' "$unit" || grep -q '^User=' "$unit" || fail "unit runs as root"
  grep -q '^StateDirectory=vantor-server' "$unit" || fail "unit has no StateDirectory"
  grep -q '^WantedBy=' "$unit" || fail "unit cannot be enabled"
else
  fail "no systemd unit"
fi
# Installed, not enabled: no links into any *.wants, nothing under /etc at all.
wants="$(find "$ROOT" -path '*.wants*' -print)"
check "enablement links: $wants" [ -z "$wants" ]
check "nothing under /etc" [ ! -e "$ROOT/etc" ]
outside="$(cd "$ROOT" && find . -mindepth 1 -maxdepth 1 ! -name usr -print)"
check "files outside /usr: $outside" [ -z "$outside" ]

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package ok: $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"
