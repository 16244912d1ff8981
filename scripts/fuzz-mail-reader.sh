#!/usr/bin/env bash
# Builds the libFuzzer target of the held-mail reader (MIME parsing, header
# decoding, charset conversion; ASan + UBSan) and runs it for a bounded time.
#
#   scripts/fuzz-mail-reader.sh [seconds=60]
#
# Work files go to $FUZZ_OUT (default build-fuzz-mail-reader/ in the
# repository). To keep the regression corpus small, merge only what adds
# coverage:
#   $FUZZ_OUT/fuzz_mail_reader -merge=1 tests/mail/reader_corpus $FUZZ_OUT/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz-mail-reader}
mkdir -p "$out/corpus"

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
sources=("$root/tests/mail/fuzz_mail_reader.cpp" "$root/mail/mail_reader.cpp" "$root/common/error.cpp"
         "$root/platform/ini.cpp")
for f in uCodePage.cpp uMailUtil.cpp; do
  [ -f "$root/mail/$f" ] && sources+=("$root/mail/$f")
done
# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/platform/include" \
  $(pkg-config --cflags gmime-3.0) "${sources[@]}" $(pkg-config --libs gmime-3.0) -o "$out/fuzz_mail_reader"

"$out/fuzz_mail_reader" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/mail/reader_corpus"
