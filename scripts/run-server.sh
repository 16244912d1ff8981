#!/usr/bin/env bash
# Builds the Release server, prepares its program folder with a configuration
# that works on this machine (kernel point on 28000, administrator points on
# 25001/25002 of every address but admitting only loopback peers, the
# simulated driver in slot 0, the web console on 127.0.0.1:25080) and runs it
# in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${FS_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_TESTS=OFF -DFS_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
BIN="$BUILD/bin"
if [[ ! -f "$BIN/FileServer.ini" ]]; then
  # The built-in default (UTF-8, LF), adjusted for this machine.
  sed -e 's/^IP=192\.168\.1\.192$/IP=0.0.0.0\nAllow=127.0.0.0\/8, ::1/' \
      -e 's/^\[DLL\]$/[DLL]\n0=SimDriver.so/' \
      shell/FileServer.ini > "$BIN/FileServer.ini"
fi
# The web console on loopback (plain HTTP is accepted only there), with a
# password made at the first start and kept beside the server, readable by
# its owner alone.
CONSOLE_PORT=${FS_CONSOLE_PORT:-25080}
PASSWORD_FILE="$BIN/console-password.txt"
if ! grep -q '^\[WEB_CONSOLE\]' "$BIN/FileServer.ini"; then
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$PASSWORD_FILE")
  HASH=$("$BIN/FileServer.bin" PASSWORD < "$PASSWORD_FILE")
  printf '\n[WEB_CONSOLE]\nIP=127.0.0.1\nPort=%s\nUser.admin=%s\n' "$CONSOLE_PORT" "$HASH" >> "$BIN/FileServer.ini"
fi
echo "Program folder: $(cd "$BIN" && pwd)"
if [[ -f "$PASSWORD_FILE" ]]; then
  PORT=$(sed -n '/^\[WEB_CONSOLE\]/,/^\[/s/^Port=//p' "$BIN/FileServer.ini" | head -1)
  echo "Web console: http://127.0.0.1:${PORT}/  user admin  password $(cat "$PASSWORD_FILE")"
fi
exec "$BIN/FileServer.bin" RUN
