#!/usr/bin/env bash
# Builds the libFuzzer targets of the HTTP gateway's response rules and of
# its request parameter decoder (ASan + UBSan) and runs each for a bounded
# time.
#
#   scripts/fuzz-http.sh [seconds=60]
#
# Work files go to $FUZZ_OUT (default build-fuzz-http/ in the repository).
# New crash-free inputs stay in $FUZZ_OUT/corpus_*; to keep the regression
# corpora small, merge only what adds coverage:
#   $FUZZ_OUT/fuzz_http_rules -merge=1 tests/http/corpus_rules $FUZZ_OUT/corpus_rules
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz-http}

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$root" -I"$root/platform/include")
common=("$root/http/http_text.cpp" "$root/common/keyvalue.cpp" "$root/common/error.cpp" "$root/platform/ini.cpp")
for target in rules params; do
  mkdir -p "$out/corpus_$target"
  extra=()
  [ "$target" = rules ] && extra=("$root/http/http_rules.cpp" -lpugixml)
  clang++ "${flags[@]}" "$root/tests/http/fuzz_http_$target.cpp" "${common[@]}" "${extra[@]}" -o "$out/fuzz_http_$target"
  "$out/fuzz_http_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target-" "$out/corpus_$target" "$root/tests/http/corpus_$target"
done
