// Definitions of echo_test_support.h; compiled into the test binary only.
#include "echo/echo_test_support.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt::testing_support {

void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                     uint32_t rate) {
    std::vector<int16_t> pcm;
    pcm.reserve(samples.size());
    for (float s : samples) {
        // Clamped as long, the type lround returns, before narrowing: 1.0 gives 32767 and -1.5
        // gives -32768 instead of wrapping.
        pcm.push_back(static_cast<int16_t>(std::clamp(std::lround(s * 32767.0f), -32768L, 32767L)));
    }
    // The data size is in bytes, two for each mono sample.
    const auto header =
        common::make_pcm16_wav_header(rate, 1, static_cast<uint32_t>(pcm.size() * 2));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    common::append_pcm16_le(bytes, pcm);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Advances the caller's generator, so a second call continues its sequence with different samples.
std::vector<float> noise(size_t n, float level, std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, level);
    std::vector<float> out(n);
    for (float& s : out) s = dist(rng);
    return out;
}

// Starts a new generator each time, so equal arguments repeat the same samples.
std::vector<float> noise(size_t n, float level, unsigned seed) {
    std::mt19937 rng(seed);
    return noise(n, level, rng);
}

// Joins the path without checking that the file exists.
std::filesystem::path passthrough_model_path(const char* file_name) {
    return std::filesystem::path(QUORVEL_SOURCE_DIR) / "native/stt-server-tarn/src/echo/testdata" /
           file_name;
}

}  // namespace quorvel::stt::testing_support
