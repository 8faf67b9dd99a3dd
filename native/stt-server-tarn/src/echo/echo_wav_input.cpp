#include "echo/echo_wav_input.h"

#include <algorithm>
#include <cmath>

#include "main/audio/audio_bounds.h"
#include "main/audio/sample_rate.h"
#include "main/audio/wav_reader.h"
#include "quorvel/common/file_io.h"

namespace quorvel::stt {

std::vector<float> resample_for_echo(std::span<const float> samples, uint32_t rate) {
    if (rate == STT_SAMPLE_RATE || samples.empty()) return {samples.begin(), samples.end()};
    const size_t n = samples.size();
    const double step = static_cast<double>(rate) / STT_SAMPLE_RATE;
    const auto m = static_cast<size_t>(std::floor(static_cast<double>(n) / step));
    std::vector<float> out;
    out.reserve(m);
    for (size_t i = 0; i < m; ++i) {
        const double pos = step * static_cast<double>(i);
        const auto k = static_cast<size_t>(std::floor(pos));
        if (step > 1.0) {
            const auto e = static_cast<size_t>(std::floor(step * static_cast<double>(i + 1)));
            const size_t end = e < k + 1 ? k + 1 : std::min(e, n);
            float sum = 0.0f;
            for (size_t j = k; j < end; ++j) sum += samples[j];
            out.push_back(sum / static_cast<float>(end - k));
        } else {
            const size_t j = std::min(k + 1, n - 1);
            const auto fraction = static_cast<float>(pos - static_cast<double>(k));
            out.push_back(samples[k] + (samples[j] - samples[k]) * fraction);
        }
    }
    return out;
}

common::Result<std::vector<float>> load_wav_for_echo(const std::string& path) {
    auto bytes = common::read_regular_file(path, STT_MAX_WAV_FILE_BYTES);
    if (!bytes.ok()) return std::move(bytes).error().context("failed to read " + path);
    auto decoded = read_pcm16_wav(*bytes);
    if (!decoded.ok()) return std::move(decoded).error().context("invalid WAV " + path);
    if (decoded->sampleRate == STT_SAMPLE_RATE) return std::move(decoded->samples);
    return resample_for_echo(decoded->samples, decoded->sampleRate);
}

}  // namespace quorvel::stt
