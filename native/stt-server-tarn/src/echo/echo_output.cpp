#include "echo/echo_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "quorvel/common/unique_fd.h"

namespace quorvel::stt {

namespace {

constexpr uint64_t MAX_OUTPUT_SAMPLES = uint64_t{1} << 31;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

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
    std::vector<uint8_t> out;
    out.reserve(44 + static_cast<size_t>(data_bytes));
    put_tag(out, "RIFF");
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 16000);
    put_u32(out, 32000);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    const size_t header_bytes = out.size();
    out.resize(header_bytes + data_bytes);
    uint8_t* data = out.data() + header_bytes;
    for (float s : samples) {
        const auto v = static_cast<uint16_t>(to_pcm16(s));
        *data++ = static_cast<uint8_t>(v);
        *data++ = static_cast<uint8_t>(v >> 8);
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
    const std::string temp_path = echo_temp_output_path(output_path);
    {
        common::UniqueFd fd(
            ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) return common::Error::from_errno(errno);
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return common::Error::from_errno(errno);
            }
            written += static_cast<size_t>(n);
        }
        if (::close(fd.release()) != 0) return common::Error::from_errno(errno);
    }
    if (std::rename(temp_path.c_str(), output_path.c_str()) != 0) {
        return common::Error::from_errno(errno);
    }
    return common::Ok{};
}

}  // namespace quorvel::stt
