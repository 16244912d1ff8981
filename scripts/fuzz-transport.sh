#!/bin/sh
# Builds the TPKT record reader fuzzer with clang and runs it for a bounded time.
# Usage: scripts/fuzz-transport.sh [seconds] [extra libFuzzer options...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
out=${FUZZ_OUT:-$root/build-fuzz/transport}
mkdir -p "$out/corpus"
FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$root/tests/platform/transport/tpkt_reader_fuzz.cpp" "$root/platform/transport/tpkt_reader.cpp" \
  -o "$out/tpkt_reader_fuzz"

# A few well-formed streams to start from.
printf '\001\003\000\000\005A' >"$out/corpus/one"
printf '\007\003\000\000\004\003\000\000\006hi\003\000\000\005x' >"$out/corpus/three"

exec "$out/tpkt_reader_fuzz" -max_total_time="$seconds" -max_len=140000 "$@" "$out/corpus"
