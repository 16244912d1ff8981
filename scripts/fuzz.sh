#!/usr/bin/env bash
# Builds one libFuzzer target (clang, ASan + UBSan) and runs it for a bounded
# time from its kept corpus.
#
#   scripts/fuzz.sh TARGET [seconds=60] [libFuzzer options...]
#   scripts/fuzz.sh --list               the targets, one a line
#   scripts/fuzz.sh --entries            their fuzz entry files
#
# Each input has a time limit (libFuzzer -timeout): 10 s, and 1 s for
# mail-header, whose entry is built to make a quadratic decoder take seconds.
#
# FUZZ_STEP=build or run does only that half; FUZZ_SKIP_DEPS=1 skips the
# package check. Work files go to $FUZZ_OUT/TARGET (default build-fuzz/ in
# the repository): the binary `fuzz`, new crash-free inputs in corpus/, a
# finding as crash-*, leak-*, timeout-* or oom-*. To keep a regression corpus
# small, merge only what adds coverage:
#   $FUZZ_OUT/TARGET/fuzz -merge=1 KEPT_CORPUS $FUZZ_OUT/TARGET/corpus
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

targets=(kern-records gateway-record resource-text admin-records ini transport voice upload oscar mail-reader mail-header
         code-page http-rules http-params)

# The target's fuzz entry and sources, extra flags, its kept corpus (empty:
# seeds are written here), the largest input and further libFuzzer options.
define() {
  src=() flags=() corpus="" max_len=4096 timeout=10 opts=(-rss_limit_mb=2048)
  local gmime=()
  case "$1" in
    kern-records)
      src=(tests/kernel/fuzz_kern_records.cpp kernel/kern_records.cpp common/error.cpp)
      corpus=tests/kernel/corpus_records ;;
    gateway-record)
      src=(tests/gateway/fuzz_gateway_record.cpp gateway/gateway_record.cpp common/keyvalue.cpp platform/ini.cpp
           platform/text.cpp)
      corpus=tests/gateway/corpus_record ;;
    resource-text)
      src=(tests/kernel/fuzz_resource_text.cpp kernel/resource_table.cpp platform/driver_text.cpp
           platform/ini.cpp platform/text.cpp common/error.cpp)
      corpus=tests/kernel/corpus_resources max_len=16384 ;;
    admin-records)
      src=(tests/admin/fuzz_admin_records.cpp admin/admin_format.cpp common/keyvalue.cpp platform/ini.cpp
           platform/text.cpp)
      corpus=tests/admin/records_corpus max_len=16384 ;;
    ini)
      src=(tests/platform/fuzz_ini.cpp platform/ini.cpp platform/text.cpp)
      corpus=tests/platform/corpus_ini ;;
    transport)
      src=(tests/platform/transport/tpkt_reader_fuzz.cpp platform/transport/tpkt_reader.cpp)
      max_len=140000 ;;
    voice)
      src=(tests/store/fuzz_voice.cpp store/voice_lib.cpp store/riff.cpp store/voice_codec.cpp)
      flags=(-lsoxr) corpus=tests/store/corpus ;;
    upload)
      src=(tests/admin/fuzz_upload.cpp admin/upload_stream.cpp store/wave_stream.cpp admin/admin_format.cpp common/keyvalue.cpp
           platform/ini.cpp platform/text.cpp store/voice_lib.cpp store/riff.cpp store/voice_codec.cpp)
      flags=(-lsoxr) corpus=tests/admin/upload_corpus max_len=8192 ;;
    oscar)
      # Bounded memory: a decoder must never allocate beyond its input.
      src=(tests/icq/fuzz_oscar.cpp icq/oscar/oscar_codec.cpp platform/code_page.cpp platform/text.cpp)
      flags=(-lcrypto) corpus=tests/icq/corpus max_len=70000 opts=(-rss_limit_mb=512 -malloc_limit_mb=64) ;;
    mail-reader)
      src=(tests/mail/fuzz_mail_reader.cpp mail/mail_reader.cpp mail/gmime_library.cpp mail/mail_header.cpp
           common/keyvalue.cpp common/error.cpp platform/code_page.cpp platform/text.cpp)
      gmime=(1) corpus=tests/mail/reader_corpus max_len=65536 ;;
    mail-header)
      src=(tests/mail/fuzz_header.cpp mail/mail_header.cpp common/keyvalue.cpp platform/code_page.cpp
           platform/text.cpp)
      gmime=(1) corpus=tests/mail/corpus_header
      # The entry decodes each input repeated to 64 KiB, a few milliseconds
      # when the decoder is linear: a second per input is a quadratic case.
      [ "$1" = mail-header ] && timeout=1 ;;
    code-page)
      src=(tests/platform/fuzz_code_page.cpp platform/code_page.cpp platform/text.cpp)
      corpus=tests/platform/corpus_code_page ;;
    http-rules | http-params)
      src=("tests/http/fuzz_http_${1#http-}.cpp" http/http_text.cpp common/keyvalue.cpp common/error.cpp
           platform/ini.cpp platform/text.cpp platform/code_page.cpp)
      [ "$1" = http-rules ] && src+=(http/http_rules.cpp) flags=(-lpugixml)
      corpus="tests/http/corpus_${1#http-}" ;;
    *) echo "unknown fuzz target: $1 (scripts/fuzz.sh --list)" >&2; return 1 ;;
  esac
  # The INI reader takes UTF-8 files through the code page.
  if [[ " ${src[*]} " == *" platform/ini.cpp "* && " ${src[*]} " != *" platform/code_page.cpp "* ]]; then
    src+=(platform/code_page.cpp)
  fi
  # shellcheck disable=SC2207
  ((${#gmime[@]})) && flags+=($(pkg-config --cflags --libs gmime-3.0))
  return 0
}

# Seeds for a target without a kept corpus.
seed() {
  case "$1" in
    transport)
      printf '\001\003\000\000\005A' >"$2/one"
      printf '\007\003\000\000\004\003\000\000\006hi\003\000\000\005x' >"$2/three" ;;
  esac
}

if [ "${1:-}" = --list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ "${1:-}" = --entries ]; then
  for t in "${targets[@]}"; do define "$t" && echo "${src[0]}"; done
  exit 0
fi
target=${1:?usage: scripts/fuzz.sh TARGET [seconds] [libFuzzer options...] (--list for the targets)}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
define "$target"
out=${FUZZ_OUT:-$root/build-fuzz}/$target
mkdir -p "$out/corpus"

# Built again only when a file it was built from (or this script) changed.
current() {
  [ -x "$out/fuzz" ] && [ -f "$out/fuzz.d" ] && [ ! "$0" -nt "$out/fuzz" ] || return 1
  local f
  for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$out/fuzz.d"); do
    [ -e "$f" ] && [ ! "$f" -nt "$out/fuzz" ] || return 1
  done
}
if [ "${FUZZ_STEP:-both}" != run ] && ! current; then
  [ "${FUZZ_SKIP_DEPS:-0}" = 1 ] || FS_WITH_FUZZ=1 "$root/scripts/install-deps.sh"
  cflags=()
  for f in "${flags[@]}"; do [[ $f == -l* ]] || cflags+=("$f"); done
  rm -f "$out/fuzz.d"
  for f in "${src[@]}"; do
    clang++ -std=c++20 -MM -I"$root" -I"$root/platform/include" "${cflags[@]}" "$root/$f" >>"$out/fuzz.d"
  done
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" -I"$root/platform/include" "${src[@]/#/$root/}" "${flags[@]}" -o "$out/fuzz"
fi
[ "${FUZZ_STEP:-both}" = build ] && exit 0

dirs=("$out/corpus")
if [ -n "$corpus" ]; then dirs+=("$root/$corpus"); else seed "$target" "$out/corpus"; fi
exec "$out/fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" "${opts[@]}" \
  -artifact_prefix="$out/" "$@" "${dirs[@]}"
