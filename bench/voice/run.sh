#!/usr/bin/env bash
# Conversion quality and speed of the upload's WAV -> A-law path, next to sox.
#
#   bench/voice/run.sh [build-dir]
#
# The build dir defaults to build-bench/ (configured here without
# sanitizers when it does not exist yet). Prints SNR (dB) against the ideal
# 440 Hz tone and conversion speed (MB of input per second).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}

"$root/scripts/install-deps.sh"  # sox among them
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFS_SANITIZE=OFF -DFS_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target voice_bench -j2 >/dev/null
bench=$build/benchmarks/voice_bench

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seconds=20
# A 440 Hz tone at -6 dBFS, the same on both channels.
sox -n -r 44100 -c 2 -b 16 "$tmp/tone44.wav" synth $seconds sine 440 vol 0.5
sox -n -r 8000 -c 1 -b 16 "$tmp/tone8.wav" synth $seconds sine 440 vol 0.5

"$bench" convert "$tmp/tone44.wav" "$tmp/ours.al"
sox "$tmp/tone44.wav" -t al -r 8000 -c 1 "$tmp/sox.al"
sox -D "$tmp/tone44.wav" -t al -r 8000 -c 1 "$tmp/sox_nodither.al"

read -r ours_whole ours_win < <("$bench" snr "$tmp/ours.al" 440)
read -r sox_whole sox_win < <("$bench" snr "$tmp/sox.al" 440)
read -r soxd_whole soxd_win < <("$bench" snr "$tmp/sox_nodither.al" 440)
echo "SNR vs ideal 440 Hz tone, 44.1 kHz stereo 16-bit -> 8 kHz mono A-law (dB; whole-file fit / 100 ms windows)"
echo "  ours, upload in 64 KiB reads: $ours_whole / $ours_win"
echo "  sox, whole file:              $sox_whole / $sox_win"
echo "  sox -D, whole file:           $soxd_whole / $soxd_win"

# Speed: MB of WAV input per second.
sox_speed() {
  local file=$1 reps=$2 start end bytes
  bytes=$(stat -c %s "$file")
  start=$(date +%s.%N)
  for _ in $(seq "$reps"); do sox "$file" -t al -r 8000 -c 1 /dev/null; done
  end=$(date +%s.%N)
  awk -v b="$bytes" -v r="$reps" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b * r / 1e6 / (e - s) }'
}
# Files of about 10 MB, so that sox's start-up does not dominate its figure.
sox -n -r 8000 -c 1 -b 16 "$tmp/long8.wav" synth 600 sine 440 vol 0.5
sox -n -r 44100 -c 2 -b 16 "$tmp/long44.wav" synth 60 sine 440 vol 0.5
echo "Speed (MB of input per second; ours as an upload in 64 KiB reads, sox in one run per file)"
echo "  8 kHz mono 16-bit:       ours $("$bench" speed "$tmp/long8.wav" 10)   sox $(sox_speed "$tmp/long8.wav" 3)"
echo "  44.1 kHz stereo 16-bit:  ours $("$bench" speed "$tmp/long44.wav" 3)   sox $(sox_speed "$tmp/long44.wav" 3)"
