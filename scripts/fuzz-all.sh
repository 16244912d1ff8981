#!/usr/bin/env bash
# Runs every libFuzzer target of the tree for N seconds each, built by
# scripts/fuzz.sh (clang, ASan + UBSan, its own build dir), and prints a
# table target / runs / result. Exits 1 when a target found something, failed
# or did not build.
#
#   scripts/fuzz-all.sh [seconds=60] [target...]     (default: every target)
#
# FUZZ_JOBS=2 runs two targets at a time (builds go one at a time). Each
# target's output is kept in $FUZZ_OUT/TARGET/log (default build-fuzz/).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
(($#)) && shift
export FUZZ_OUT=${FUZZ_OUT:-$root/build-fuzz} FUZZ_SKIP_DEPS=1
jobs=${FUZZ_JOBS:-1}
if (($#)); then targets=("$@"); else mapfile -t targets < <("$root/scripts/fuzz.sh" --list); fi

# A fuzz entry the table does not name would silently go unfuzzed.
entries=$("$root/scripts/fuzz.sh" --entries)
while read -r entry; do
  grep -qxF "${entry#"$root"/}" <<<"$entries" || echo "warning: $entry is in no target of scripts/fuzz.sh" >&2
done < <(grep -rlE --include='*.cpp' 'LLVMFuzzerTestOneInput\(.*\{' "$root/tests")

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh" || exit 1
for t in "${targets[@]}"; do
  mkdir -p "$FUZZ_OUT/$t"
  rm -f "$FUZZ_OUT/$t/rc"
  echo "building $t" >&2
  FUZZ_STEP=build "$root/scripts/fuzz.sh" "$t" >"$FUZZ_OUT/$t/log" 2>&1 || echo build >"$FUZZ_OUT/$t/rc"
done

run() {
  FUZZ_STEP=run "$root/scripts/fuzz.sh" "$1" "$seconds" >"$FUZZ_OUT/$1/log" 2>&1
  echo $? >"$FUZZ_OUT/$1/rc"
}
for t in "${targets[@]}"; do
  [ -e "$FUZZ_OUT/$t/rc" ] && continue
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  echo "running $t for ${seconds}s" >&2
  run "$t" &
done
wait

failed=0
printf '%-16s %12s  %s\n' target runs result
for t in "${targets[@]}"; do
  log=$FUZZ_OUT/$t/log
  rc=$(cat "$FUZZ_OUT/$t/rc" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\)\s.*/\1/p' "$log" | tail -n 1)
  artifact=$(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$log" | tail -n 1)
  if [ "$rc" = 0 ]; then
    result=ok
  elif [ "$rc" = build ]; then
    result="build failed (see $log)"
  elif [ -n "$artifact" ]; then
    result="FINDING $artifact"
  else
    result="failed, exit $rc (see $log)"
  fi
  [ "$rc" = 0 ] || failed=1
  printf '%-16s %12s  %s\n' "$t" "${runs:--}" "$result"
done
exit $failed
