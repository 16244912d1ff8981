#!/usr/bin/env bash
# Builds the ThreadSanitizer build (build-tsan) and runs the test suite under
# it. Every report, from the tests and from the servers they start, is kept
# in build-tsan/tsan-reports/; the script fails when there is any.
#   scripts/tsan.sh [ctest arguments, e.g. -R Kernel]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${FS_TSAN_BUILD:-build-tsan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFS_SANITIZE=thread -DFS_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${FS_JOBS:-2}"
reports="$(pwd)/$BUILD/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Outside libraries' own races are listed with their reasons in the file.
# Some mail tests run a check in a forked child (to cap its file size or to
# kill it halfway), and a check starts the holding folder's writer thread.
export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 history_size=4 die_after_fork=0 suppressions=$(pwd)/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$BUILD"
status=0
ctest --output-on-failure -j2 --timeout 1200 "$@" || status=$?
shopt -s nullglob
files=("$reports"/tsan.*)
if ((${#files[@]})); then
  echo "ThreadSanitizer reports: ${#files[@]} process(es), in $reports"
  grep -h "^SUMMARY: ThreadSanitizer" "${files[@]}" | sort | uniq -c | sort -rn
  exit 1
fi
echo "ThreadSanitizer: no reports"
exit "$status"
