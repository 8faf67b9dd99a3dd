#!/usr/bin/env bash
# A short real conversation with the built server: transcribe jfk.wav with a
# small generated whisper model (its text is meaningless: no real model can
# be downloaded here) and print every frame the server answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
model="$build/test-models/whisper-random-64.bin"
[ -f "$model" ] || /usr/bin/python3 "$root/tools/make_whisper_test_model.py" "$model" --state 64 --seed 1
/usr/bin/python3 "$root/tools/stt_client.py" "$build/bin/QuorvelSTTServer" \
  --transcribe-file "$root/deps/whisper.cpp/bindings/go/samples/jfk.wav" --model "$model"
