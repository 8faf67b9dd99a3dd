// Definitions of echo_test_support.h; compiled into the test binary only.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "echo/echo_test_support.h"

namespace quorvel::stt::testing_support {

namespace {

void put(std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                     uint32_t rate) {
    std::ofstream out(path, std::ios::binary);
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 1, 2);
    put(out, rate, 4);
    put(out, rate * 2, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, data, 4);
    for (float s : samples) {
        const long v = std::clamp(std::lround(s * 32767.0f), -32768L, 32767L);
        put(out, static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(v))), 2);
    }
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path passthrough_model_path(const char* file_name) {
    return std::filesystem::path(QUORVEL_SOURCE_DIR) / "native/stt-server-tarn/src/echo/testdata" /
           file_name;
}

TempDir::TempDir(const std::string& name)
    : path_(std::filesystem::temp_directory_path() /
            (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

}  // namespace quorvel::stt::testing_support
