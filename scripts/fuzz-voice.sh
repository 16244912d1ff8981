#!/usr/bin/env bash
# Builds the libFuzzer target of the WAV header reader and the conversion to
# A-law (ASan + UBSan) and runs it for a bounded time.
#
#   scripts/fuzz-voice.sh [seconds=60]
#
# Work files go to $FUZZ_OUT (default build-fuzz-voice/ in the repository).
# New crash-free inputs stay in $FUZZ_OUT/corpus; to keep the regression
# corpus small, merge only what adds coverage:
#   $FUZZ_OUT/fuzz_voice -merge=1 tests/store/corpus $FUZZ_OUT/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz-voice}
mkdir -p "$out/corpus"

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/platform/include" \
  "$root/tests/store/fuzz_voice.cpp" "$root/store/uVoiceLib.cpp" "$root/store/riff.cpp" \
  "$root/store/voice_codec.cpp" -lsoxr -o "$out/fuzz_voice"

"$out/fuzz_voice" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/store/corpus"
