#!/usr/bin/env bash
# Builds the libFuzzer targets of the mail header decoder and of the modified
# UTF-7 decoder (ASan + UBSan) and runs each for a bounded time.
#
#   scripts/fuzz-mail.sh [seconds=60] [header|utf7|all]
#
# Work files go to $FUZZ_OUT (default build-fuzz-mail/ in the repository).
# New crash-free inputs stay in $FUZZ_OUT/corpus_<target>; to keep the
# regression corpus small, merge only what adds coverage:
#   $FUZZ_OUT/fuzz_header -merge=1 tests/mail/corpus_header $FUZZ_OUT/corpus_header
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
which=${2:-all}
out=${FUZZ_OUT:-$root/build-fuzz-mail}

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
for target in header utf7; do
  [ "$which" = all ] || [ "$which" = "$target" ] || continue
  mkdir -p "$out/corpus_$target"
  # shellcheck disable=SC2046
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -I"$root/platform/include" $(pkg-config --cflags gmime-3.0) \
    "$root/tests/mail/fuzz_$target.cpp" "$root/mail/uMailUtil.cpp" "$root/mail/uCodePage.cpp" \
    $(pkg-config --libs gmime-3.0) -o "$out/fuzz_$target"
  "$out/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/${target}_" "$out/corpus_$target" "$root/tests/mail/corpus_$target"
done
