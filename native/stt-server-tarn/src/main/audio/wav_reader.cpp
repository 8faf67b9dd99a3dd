#include "main/audio/wav_reader.h"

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
    size_t offset = 0;
    size_t size = 0;
};

}  // namespace

common::Result<DecodedAudio> read_pcm16_wav(std::span<const uint8_t> bytes) {
    if (bytes.size() < MIN_FILE_BYTES || !has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE")) {
        return common::Error("expected RIFF/WAVE data");
    }

    std::optional<Format> format;
    std::optional<DataChunk> data;
    // 64-bit offsets: a 32-bit size field added to an offset cannot wrap.
    uint64_t offset = HEADER_BYTES;
    while (offset + CHUNK_HEADER_BYTES <= bytes.size()) {
        const size_t at = static_cast<size_t>(offset);
        const uint32_t size = read_u32(bytes, at + 4);
        const uint64_t body = offset + CHUNK_HEADER_BYTES;
        if (has_tag(bytes, at, "data") && common::wav_data_size_runs_to_end(size)) {
            // A header never finished, or data too long for the field: the
            // samples are the rest of the file, and no chunk follows them.
            data = DataChunk{static_cast<size_t>(body), bytes.size() - static_cast<size_t>(body)};
            break;
        }
        const uint64_t end = body + size;
        if (end > bytes.size()) return common::Error("invalid WAV chunk size");

        if (has_tag(bytes, at, "fmt ")) {
            if (size < MIN_FMT_BYTES) return common::Error("invalid WAV fmt chunk");
            const size_t b = static_cast<size_t>(body);
            format = Format{read_u16(bytes, b), read_u16(bytes, b + 2), read_u32(bytes, b + 4),
                            read_u16(bytes, b + 14)};
        } else if (has_tag(bytes, at, "data")) {
            data = DataChunk{static_cast<size_t>(body), size};
        }
        // Chunk bodies are padded to an even length.
        offset = end + (size & 1u);
    }

    if (!format || format->tag != 1 || format->bitsPerSample != 16 || format->channels == 0 ||
        format->sampleRate == 0) {
        return common::Error("only PCM16 WAV input is supported");
    }

    DecodedAudio audio;
    audio.sampleRate = format->sampleRate;
    if (!data) return audio;

    const size_t channels = format->channels;
    const size_t frame_bytes = channels * 2;
    const size_t frames = data->size / frame_bytes;
    // Refused before any sample is decoded: a tiny stored rate would make
    // the 16 kHz copy of even a small file unbounded.
    if (resampled_length(frames, format->sampleRate) > STT_MAX_FILE_RESAMPLED_SAMPLES) {
        return common::Error("WAV audio of " + std::to_string(frames) + " frames at " +
                             std::to_string(format->sampleRate) +
                             " Hz is too long to resample to 16 kHz");
    }
    audio.samples.resize(frames);
    float* out = audio.samples.data();
    size_t at = data->offset;
    if (channels == 1) {
        // The general loop's arithmetic for one channel: 0 + s / 32767 is
        // s / 32767 (never -0), and dividing by a count of 1 changes nothing.
        for (size_t frame = 0; frame < frames; ++frame, at += 2) {
            out[frame] = static_cast<float>(static_cast<int16_t>(read_u16(bytes, at))) / 32767.0f;
        }
        return audio;
    }
    const float channel_count = static_cast<float>(format->channels);
    for (size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c, at += 2) {
            const auto sample = static_cast<int16_t>(read_u16(bytes, at));
            sum += static_cast<float>(sample) / 32767.0f;
        }
        out[frame] = sum / channel_count;
    }
    return audio;
}

}  // namespace quorvel::stt
