#!/usr/bin/env bash
# Builds the libFuzzer target of the administrator's upload stream (head, WAV
# header, conversion to A-law; ASan + UBSan) and runs it for a bounded time.
#
#   scripts/fuzz-upload.sh [seconds=60]
#
# Work files go to $FUZZ_OUT (default build-fuzz-upload/ in the repository).
# To keep the regression corpus small, merge only what adds coverage:
#   $FUZZ_OUT/fuzz_upload -merge=1 tests/admin/upload_corpus $FUZZ_OUT/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz-upload}
mkdir -p "$out/corpus"

FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/platform/include" \
  "$root/tests/admin/fuzz_upload.cpp" "$root/admin/upload_stream.cpp" "$root/admin/admin_format.cpp" \
  "$root/common/keyvalue.cpp" "$root/platform/ini.cpp" "$root/store/uVoiceLib.cpp" "$root/store/riff.cpp" \
  "$root/store/voice_codec.cpp" -lsoxr -o "$out/fuzz_upload"

"$out/fuzz_upload" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/admin/upload_corpus"
