#!/usr/bin/env bash
# Records a short simulated meeting through the built QuorvelNativeHost: the
# far end (jfk.wav, heard by the system-audio tap) and a near-end voice made
# with espeak-ng (the microphone), then stops it and prints the meeting
# folder and the first transcript lines. The whisper model is a small
# generated one (no real model can be downloaded here), so the recognised
# text is meaningless; pass --model PATH for a real whisper.cpp model.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
model="$build/test-models/whisper-random-64.bin"
if [ "${1:-}" = "--model" ]; then model=$2; fi
[ -f "$model" ] || /usr/bin/python3 "$root/tools/make_whisper_test_model.py" "$model" --state 64 --seed 1
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
espeak-ng -w "$work/near-end.wav" \
  "Thanks for joining. I think we can ship the release on Friday, if the tests pass."
/usr/bin/python3 "$root/tools/demo_meeting.py" --host "$build/bin/QuorvelNativeHost" \
  --server "$build/bin/QuorvelSTTServer" --model "$model" \
  --far-end "$root/deps/whisper.cpp/bindings/go/samples/jfk.wav" \
  --near-end "$work/near-end.wav" --work "$work" 2>"$work/host-stderr.log"
echo "demo: the host's standard error is in $work/host-stderr.log"
