#!/usr/bin/env bash
# Builds the Release server, prepares its program folder with a configuration
# that works on this machine (kernel point on 28000, administrator points on
# 25001/25002 of every address but admitting only loopback peers, the
# simulated driver in slot 0) and runs it in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${FS_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_TESTS=OFF -DFS_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
BIN="$BUILD/bin"
if [[ ! -f "$BIN/FileServer.ini" ]]; then
  # The built-in default, adjusted for this machine; the file stays
  # Windows-1251 with CR LF, so edit it bytewise.
  LC_ALL=C sed -e 's/^IP=192\.168\.1\.192\r$/IP=0.0.0.0\r\nAllow=127.0.0.0\/8, ::1\r/' \
               -e 's/^\[DLL\]\r$/[DLL]\r\n0=SimDriver.so\r/' \
               shell/FileServer.ini.cp1251 > "$BIN/FileServer.ini"
fi
echo "Program folder: $(cd "$BIN" && pwd)"
exec "$BIN/FileServer.bin" RUN
