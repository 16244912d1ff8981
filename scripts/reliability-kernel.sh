#!/bin/sh
# Runs the randomized kernel link test for longer.
#   scripts/reliability-kernel.sh [seed] [seconds] [build dir]
# Defaults: a seed from the clock, 60 seconds, build-test (the sanitized test build).
set -eu
seed=${1:-$(date +%s)}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${3:-$root/build-test}
"$root/scripts/install-deps.sh"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFS_SANITIZE=ON -DFS_BENCH=OFF >/dev/null
cmake --build "$build" --target kernel_random_test -j2
echo "seed $seed, $seconds s"
FS_RANDOM_SEED=$seed FS_RANDOM_SECONDS=$seconds \
  "$build/tests/kernel_random_test" --gtest_filter='RandomLinkTest.*'
