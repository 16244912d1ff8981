#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizers) and runs every one of them
# with its same-run reference: bench/run-all.sh [build-dir] [runs=3] [figure...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
"$root/scripts/install-deps.sh"
command -v wrk >/dev/null || { apt-get install -y -qq --no-install-recommends wrk >/dev/null; }
command -v strace >/dev/null || apt-get install -y -qq --no-install-recommends strace >/dev/null
command -v perf >/dev/null || apt-get install -y -qq --no-install-recommends linux-perf >/dev/null || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_SANITIZE=OFF -DFS_TESTS=OFF -DFS_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
shift || true
exec python3 "$root/bench/run_all.py" "$build" "$@"
