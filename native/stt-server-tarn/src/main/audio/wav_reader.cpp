#include "main/audio/wav_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "main/audio/audio_bounds.h"
#include "main/audio/resampler.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {

namespace {

constexpr size_t HEADER_BYTES = 12;
constexpr size_t CHUNK_HEADER_BYTES = 8;
constexpr size_t MIN_FILE_BYTES = 44;
constexpr size_t MIN_FMT_BYTES = 16;

uint16_t read_u16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

bool has_tag(std::span<const uint8_t> bytes, size_t at, const char (&tag)[5]) {
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

struct Format {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
};

struct DataChunk {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// A window of up to WINDOW_BYTES over the file, moved on demand, through
// which the walk reads its chunk headers and "fmt " bodies: one read per
// window, not one per chunk.
class WindowedBytes {
public:
    static constexpr size_t WINDOW_BYTES = 64 * 1024;

    WindowedBytes(uint64_t file_length, const WavByteReader& read_at)
        : file_length_(file_length), read_at_(read_at) {}

    uint64_t size() const { return file_length_; }

    // `count` bytes at `offset`, which the caller has checked lie inside the
    // file.
    common::Result<std::span<const uint8_t>> view(uint64_t offset, size_t count) {
        if (offset < start_ || offset + count > start_ + window_.size()) {
            window_.resize(
                static_cast<size_t>(std::min<uint64_t>(WINDOW_BYTES, file_length_ - offset)));
            start_ = offset;
            const common::Status read = read_at_(offset, window_);
            if (!read.ok()) {
                window_.clear();
                return read.error();
            }
        }
        return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(offset - start_),
                                                         count);
    }

private:
    uint64_t file_length_;
    const WavByteReader& read_at_;
    uint64_t start_ = 0;
    std::vector<uint8_t> window_;
};

}  // namespace

common::Result<Pcm16WavLayout> parse_pcm16_wav_layout(uint64_t file_length,
                                                      const WavByteReader& read_at) {
    WindowedBytes bytes(file_length, read_at);
    if (file_length < MIN_FILE_BYTES) return common::Error("expected RIFF/WAVE data");
    QUORVEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> riff, bytes.view(0, HEADER_BYTES));
    if (!has_tag(riff, 0, "RIFF") || !has_tag(riff, 8, "WAVE")) {
        return common::Error("expected RIFF/WAVE data");
    }

    std::optional<Format> format;
    std::optional<DataChunk> data;
    // 64-bit offsets: a 32-bit size field added to an offset cannot wrap.
    uint64_t offset = HEADER_BYTES;
    while (offset + CHUNK_HEADER_BYTES <= bytes.size()) {
        QUORVEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> chunk,
                                 bytes.view(offset, CHUNK_HEADER_BYTES));
        const uint32_t size = read_u32(chunk, 4);
        const uint64_t body = offset + CHUNK_HEADER_BYTES;
        if (has_tag(chunk, 0, "data") && common::wav_data_size_runs_to_end(size)) {
            // A header never finished, or data too long for the field: the
            // samples are the rest of the file, and no chunk follows them.
            data = DataChunk{body, bytes.size() - body};
            break;
        }
        const uint64_t end = body + size;
        if (end > bytes.size()) return common::Error("invalid WAV chunk size");

        if (has_tag(chunk, 0, "fmt ")) {
            if (size < MIN_FMT_BYTES) return common::Error("invalid WAV fmt chunk");
            QUORVEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> fmt,
                                     bytes.view(body, MIN_FMT_BYTES));
            format =
                Format{read_u16(fmt, 0), read_u16(fmt, 2), read_u32(fmt, 4), read_u16(fmt, 14)};
        } else if (has_tag(chunk, 0, "data")) {
            data = DataChunk{body, size};
        }
        // Chunk bodies are padded to an even length.
        offset = end + (size & 1u);
    }

    if (!format || format->tag != 1 || format->bitsPerSample != 16 || format->channels == 0 ||
        format->sampleRate == 0) {
        return common::Error("only PCM16 WAV input is supported");
    }

    Pcm16WavLayout layout;
    layout.channels = format->channels;
    layout.sampleRate = format->sampleRate;
    if (!data) return layout;
    layout.dataOffset = data->offset;
    layout.frames = data->size / (uint64_t{format->channels} * 2);
    // Refused before any sample is decoded: a tiny stored rate would make
    // the 16 kHz copy of even a small file unbounded.
    if (resampled_length(layout.frames, format->sampleRate) > STT_MAX_FILE_RESAMPLED_SAMPLES) {
        return common::Error("WAV audio of " + std::to_string(layout.frames) + " frames at " +
                             std::to_string(format->sampleRate) +
                             " Hz is too long to resample to 16 kHz");
    }
    return layout;
}

void decode_pcm16_frames(std::span<const uint8_t> data, uint16_t channel_count, float* out) {
    const size_t channels = channel_count;
    const size_t frames = data.size() / (channels * 2);
    size_t at = 0;
    if (channels == 1) {
        // The general loop's arithmetic for one channel: 0 + s / 32767 is
        // s / 32767 (never -0), and dividing by a count of 1 changes nothing.
        for (size_t frame = 0; frame < frames; ++frame, at += 2) {
            out[frame] = static_cast<float>(static_cast<int16_t>(read_u16(data, at))) / 32767.0f;
        }
        return;
    }
    const float divisor = static_cast<float>(channel_count);
    for (size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c, at += 2) {
            const auto sample = static_cast<int16_t>(read_u16(data, at));
            sum += static_cast<float>(sample) / 32767.0f;
        }
        out[frame] = sum / divisor;
    }
}

common::Result<DecodedAudio> read_pcm16_wav(std::span<const uint8_t> bytes) {
    QUORVEL_ASSIGN_OR_RETURN(
        const Pcm16WavLayout layout,
        parse_pcm16_wav_layout(bytes.size(), [bytes](uint64_t offset, std::span<uint8_t> out) {
            std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
            return common::Status(common::Ok{});
        }));
    DecodedAudio audio;
    audio.sampleRate = layout.sampleRate;
    const auto frames = static_cast<size_t>(layout.frames);
    audio.samples.resize(frames);
    decode_pcm16_frames(
        bytes.subspan(static_cast<size_t>(layout.dataOffset), frames * layout.channels * 2),
        layout.channels, audio.samples.data());
    return audio;
}

}  // namespace quorvel::stt
