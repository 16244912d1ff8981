#!/usr/bin/env bash
# Builds the Release server, prepares its program folder with a configuration
# that works on this machine (scripts/prepare-folder.sh) and runs it in the
# foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${FS_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_TESTS=OFF -DFS_BENCH=OFF >/dev/null
# Only the server and what its program folder needs: not the tools.
cmake --build "$BUILD" -j"$(nproc)" --target FileServer.bin
BIN="$BUILD/bin"
scripts/prepare-folder.sh "$BIN"
PASSWORD_FILE="$BIN/console-password.txt"
echo "Program folder: $(cd "$BIN" && pwd)"
if [[ -f "$PASSWORD_FILE" ]]; then
  PORT=$(sed -n '/^\[WEB_CONSOLE\]/,/^\[/s/^Port=//p' "$BIN/FileServer.ini" | head -1)
  echo "Web console: http://127.0.0.1:${PORT}/  user admin  password $(cat "$PASSWORD_FILE")"
fi
exec "$BIN/FileServer.bin" RUN
