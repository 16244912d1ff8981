#!/usr/bin/env bash
# Soak run: the Release server with the simulated driver under churning
# kernels, an administrator uploading and downloading, the mail, HTTP and ICQ
# gateways with real peers (an SMTP sink, Dovecot, an HTTP caller, the tests'
# OSCAR server) and a hostile peer on every point, all on loopback, for MINUTES. Samples memory, descriptors and threads into
# soak.csv, plots soak.png (gnuplot) and ends with a verdict.
#   scripts/soak.sh MINUTES [OUTDIR]      (OUTDIR default: soak-<date>)
set -euo pipefail
cd "$(dirname "$0")/.."
MINUTES=${1:?usage: scripts/soak.sh MINUTES [OUTDIR]}
OUT=${2:-soak-$(date +%Y%m%d-%H%M%S)}
scripts/install-deps.sh
command -v gnuplot >/dev/null || echo "gnuplot is not installed: no plot" >&2
BUILD=${FS_RELEASE_BUILD:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_TESTS=ON -DFS_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${FS_JOBS:-2}" --target FileServer.bin srv_ZELO_TPKT_Transport LogClient SimDriver kernclient fsadmin \
  oscar_peer
exec python3 scripts/soak.py "$BUILD/bin" "$MINUTES" "$OUT" --interval "${FS_SOAK_INTERVAL:-5}" \
  --oscar-peer "$BUILD/bin/oscar_peer"
