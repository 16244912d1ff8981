#!/usr/bin/env bash
# Builds the libFuzzer target of the OSCAR decoders (frames, SNAC packets,
# TLVs, the message blocks; ASan + UBSan) and runs it for a bounded time.
#
#   scripts/fuzz-oscar.sh [seconds=60]
#
# Work files go to $FUZZ_OUT (default build-fuzz-oscar/ in the repository).
# New crash-free inputs stay in $FUZZ_OUT/corpus; to keep the regression
# corpus small, merge only what adds coverage:
#   $FUZZ_OUT/fuzz_oscar -merge=1 tests/icq/corpus $FUZZ_OUT/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz-oscar}
mkdir -p "$out/corpus"

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root/tests/icq/fuzz_oscar.cpp" "$root/icq/oscar/oscar_codec.cpp" -lcrypto -o "$out/fuzz_oscar"

# Bounded input and memory: a decoder must never allocate beyond its input.
"$out/fuzz_oscar" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=512 -malloc_limit_mb=64 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/icq/corpus"
