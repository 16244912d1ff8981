#!/bin/sh
# Runs the randomized kernel link test for longer.
#   scripts/reliability-kernel.sh [seed] [seconds] [build dir]
# Defaults: a seed from the clock, 60 seconds, build-kernel.
set -eu
seed=${1:-$(date +%s)}
seconds=${2:-60}
build=${3:-$(dirname "$0")/../build-kernel}
cmake --build "$build" --target kernel_random_test -j2
echo "seed $seed, $seconds s"
FS_RANDOM_SEED=$seed FS_RANDOM_SECONDS=$seconds \
  "$build/tests/kernel_random_test" --gtest_filter='RandomLinkTest.*'
