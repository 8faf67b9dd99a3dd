/*
 * Turns float samples into 16-bit WAV bytes and puts finished files in place through a temporary
 * file beside the output. Encoding in memory runs the length check, then the header, then the
 * samples; a caller that writes in blocks can use the same three pieces in that order. Both file
 * writers share one rule for the temporary path and the same rename option, and differ in whether
 * the bytes exist up front or come from a callback.
 */
#include "echo/echo_output.h"

#include <algorithm>
#include <cmath>

#include "main/audio/sample_rate.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {

namespace {

// At 2 bytes each, 2^31 samples are 2^32 bytes, the first data size that a WAV header's 32-bit
// field cannot hold.
constexpr uint64_t MAX_OUTPUT_SAMPLES = uint64_t{1} << 31;

int16_t to_pcm16(float sample) {
    // NaN fails both comparisons and stays NaN until the integer step.
    if (sample < -1.0f) sample = -1.0f;
    if (sample > 1.0f) sample = 1.0f;
    const float scaled = sample * 32767.0f;
    // Converting NaN to an integer is undefined in C++, so it becomes silence here, before the
    // cast.
    if (std::isnan(scaled)) return 0;
    const auto truncated = static_cast<int32_t>(scaled);
    return static_cast<int16_t>(std::clamp<int32_t>(truncated, -32768, 32767));
}

}  // namespace

common::Status check_echo_output_length(uint64_t samples) {
    if (samples >= MAX_OUTPUT_SAMPLES) return common::Error("recording is too long");
    return common::Ok{};
}

std::array<uint8_t, common::WAV_HEADER_BYTES> echo_wav_header(uint64_t samples) {
    return common::make_pcm16_wav_header(STT_SAMPLE_RATE, 1, samples * 2);
}

// `out` must have room for 2 bytes per sample; nothing here checks it.
void encode_echo_samples(std::span<const float> samples, uint8_t* out) {
    for (float s : samples) {
        // The unsigned cast keeps the two's complement bits: -1 is stored as ff ff.
        common::store_le_u16(out, static_cast<uint16_t>(to_pcm16(s)));
        out += 2;
    }
}

common::Result<std::vector<uint8_t>> encode_echo_wav(std::span<const float> samples) {
    QUORVEL_TRY(check_echo_output_length(samples.size()));
    const auto header = echo_wav_header(samples.size());
    std::vector<uint8_t> out;
    out.reserve(header.size() + samples.size() * 2);
    out.assign(header.begin(), header.end());
    // The encoder writes through a raw pointer, so the sample bytes must already exist as
    // elements; reserved capacity alone would not do.
    out.resize(header.size() + samples.size() * 2);
    encode_echo_samples(samples, out.data() + header.size());
    return out;
}

std::string echo_temp_output_path(const std::string& output_path) {
    const size_t slash = output_path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = output_path.rfind('.');
    // One comparison rules out two kinds of dot. In /m/x.d/output the dot is at 4 and the name
    // starts at 7; in /m/x/.echo both are at 5.
    if (dot != std::string::npos && dot > name_start) {
        return output_path.substr(0, dot + 1) + "writing";
    }
    return output_path + ".writing";
}

common::Status write_echo_output(const std::string& output_path, std::span<const uint8_t> bytes) {
    common::ReplaceOptions options;
    // After a failed rename the complete new file stays under its temporary name, so the result of
    // the run is still on disk.
    options.keep_temp_after_failed_rename = true;
    return common::replace_file_atomically(output_path, echo_temp_output_path(output_path), bytes,
                                           options);
}

common::Status write_echo_output_with(const std::string& output_path,
                                      const std::function<common::Status(int fd)>& write) {
    common::ReplaceOptions options;
    options.keep_temp_after_failed_rename = true;
    return common::replace_file_atomically_with(output_path, echo_temp_output_path(output_path),
                                                write, options);
}

}  // namespace quorvel::stt
