#pragma once

// A small whisper model with seeded random weights, written by
// tools/make_whisper_test_model.py into the build directory the first time a
// test needs it (and again when the generator changes). Its transcripts are
// meaningless, but every call of the real library runs on it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quorvel/common/child_process.h"

namespace quorvel::stt::testing {

inline const char* SILERO_TEST_MODEL =
    QUORVEL_SOURCE_DIR "/native/stt-server-tarn/models/silero-vad.onnx";
inline const char* JFK_WAV = QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav";

inline bool is_newer(const std::string& path, const std::string& than) {
    struct stat a {};
    struct stat b {};
    if (::stat(path.c_str(), &a) != 0 || ::stat(than.c_str(), &b) != 0) return false;
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec);
}

// The model's path, or an empty text when it could not be generated.
inline std::string whisper_test_model_path() {
    const std::string generator = QUORVEL_SOURCE_DIR "/tools/make_whisper_test_model.py";
    const std::string directory = QUORVEL_BINARY_DIR "/test-data";
    const std::string model = directory + "/whisper-test-model.bin";
    if (is_newer(model, generator)) return model;

    ::mkdir(directory.c_str(), 0755);
    // Written beside and renamed into place, so that test processes running
    // at the same time never see half a file.
    const std::string partial = model + ".partial." + std::to_string(::getpid());
    common::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {generator, partial};
    auto child = common::ChildProcess::spawn(options);
    if (!child.ok()) return {};
    auto status = child->wait();
    if (!status.ok() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 ||
        std::rename(partial.c_str(), model.c_str()) != 0) {
        std::remove(partial.c_str());
        return {};
    }
    return model;
}

}  // namespace quorvel::stt::testing
