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
  # The built-in default (UTF-8, LF), adjusted for this machine.
  sed -e 's/^IP=192\.168\.1\.192$/IP=0.0.0.0\nAllow=127.0.0.0\/8, ::1/' \
      -e 's/^\[DLL\]$/[DLL]\n0=SimDriver.so/' \
      shell/FileServer.ini > "$BIN/FileServer.ini"
fi
echo "Program folder: $(cd "$BIN" && pwd)"
exec "$BIN/FileServer.bin" RUN
