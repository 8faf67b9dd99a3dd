#pragma once

// A small whisper model with seeded random weights, written by
// tools/make_whisper_test_model.py into the build directory. Its transcripts
// are meaningless, but every call of the real library runs on it.

#include <string>

namespace quorvel::stt::testing_support {

inline const char* SILERO_TEST_MODEL =
    QUORVEL_SOURCE_DIR "/native/stt-server-tarn/models/silero-vad.onnx";
inline const char* JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";

// The model's path; the build generates it before any test or benchmark
// that uses it.
inline std::string whisper_test_model_path() { return QUORVEL_TEST_WHISPER_MODEL; }

}  // namespace quorvel::stt::testing_support
