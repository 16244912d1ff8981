#!/usr/bin/env bash
# Store safety of the Release server: KILLS SIGKILLs at random moments during
# recordings, uploads and identifier reservations, each followed by a restart
# (no identifier handed out twice, stored messages whole or a cut prefix);
# then the store on a 1 MB tmpfs (root only; skipped otherwise): failures are
# reported with statuses and log lines, earlier messages stay intact.
#   scripts/killtest.sh [KILLS=300] [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
KILLS=${1:-300}
OUT=${2:-killtest-$(date +%Y%m%d-%H%M%S)}
scripts/install-deps.sh
BUILD=${FS_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_TESTS=OFF -DFS_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${FS_JOBS:-2}" --target FileServer.bin srv_ZELO_TPKT_Transport LogClient SimDriver kernclient fsadmin
status=0
python3 scripts/killtest.py "$BUILD/bin" "$KILLS" "$OUT" || status=1
python3 scripts/fulldisk.py "$BUILD/bin" "$OUT" || status=1
exit $status
