#include "echo/echo_output.h"

#include <algorithm>
#include <cmath>

#include "main/audio/sample_rate.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {

namespace {

constexpr uint64_t MAX_OUTPUT_SAMPLES = uint64_t{1} << 31;

int16_t to_pcm16(float sample) {
    // NaN fails both comparisons and stays NaN until the integer step.
    if (sample < -1.0f) sample = -1.0f;
    if (sample > 1.0f) sample = 1.0f;
    const float scaled = sample * 32767.0f;
    if (std::isnan(scaled)) return 0;
    const auto truncated = static_cast<int32_t>(scaled);
    return static_cast<int16_t>(std::clamp<int32_t>(truncated, -32768, 32767));
}

}  // namespace

common::Result<std::vector<uint8_t>> encode_echo_wav(std::span<const float> samples) {
    if (samples.size() >= MAX_OUTPUT_SAMPLES) return common::Error("recording is too long");
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    const auto header = common::make_pcm16_wav_header(STT_SAMPLE_RATE, 1, data_bytes);
    std::vector<uint8_t> out;
    out.reserve(header.size() + data_bytes);
    out.assign(header.begin(), header.end());
    out.resize(header.size() + data_bytes);
    uint8_t* data = out.data() + header.size();
    for (float s : samples) {
        common::store_le_u16(data, static_cast<uint16_t>(to_pcm16(s)));
        data += 2;
    }
    return out;
}

std::string echo_temp_output_path(const std::string& output_path) {
    const size_t slash = output_path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = output_path.rfind('.');
    if (dot != std::string::npos && dot > name_start) {
        return output_path.substr(0, dot + 1) + "writing";
    }
    return output_path + ".writing";
}

common::Status write_echo_output(const std::string& output_path, std::span<const uint8_t> bytes) {
    common::ReplaceOptions options;
    options.keep_temp_after_failed_rename = true;
    return common::replace_file_atomically(output_path, echo_temp_output_path(output_path), bytes,
                                           options);
}

}  // namespace quorvel::stt
