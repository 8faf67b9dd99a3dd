#include "main/audio/wav_layout.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "main/audio/audio_bounds.h"
#include "main/audio/resampler.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::stt {

namespace {

constexpr uint64_t HEADER_BYTES = 12;
constexpr uint64_t CHUNK_HEADER_BYTES = 8;
constexpr uint64_t MIN_FILE_BYTES = 44;
constexpr uint32_t MIN_FMT_BYTES = 16;

uint16_t read_u16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t read_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool has_tag(const uint8_t* bytes, const char (&tag)[5]) { return std::memcmp(bytes, tag, 4) == 0; }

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

}  // namespace

common::Result<Pcm16WavLayout> read_pcm16_wav_layout(WavByteSource& source) {
    const uint64_t length = source.size();
    std::array<uint8_t, HEADER_BYTES> header{};
    if (length < MIN_FILE_BYTES) return common::Error("expected RIFF/WAVE data");
    QUORVEL_TRY(source.read(0, header));
    if (!has_tag(header.data(), "RIFF") || !has_tag(header.data() + 8, "WAVE")) {
        return common::Error("expected RIFF/WAVE data");
    }
    // Where the RIFF size says the file ends; only an empty data chunk's
    // reading depends on it.
    const uint64_t riff_end = CHUNK_HEADER_BYTES + read_u32(header.data() + 4);

    std::optional<Format> format;
    std::optional<DataChunk> data;
    // 64-bit offsets: a 32-bit size field added to an offset cannot wrap.
    uint64_t offset = HEADER_BYTES;
    while (offset + CHUNK_HEADER_BYTES <= length) {
        std::array<uint8_t, CHUNK_HEADER_BYTES> chunk{};
        QUORVEL_TRY(source.read(offset, chunk));
        const uint32_t size = read_u32(chunk.data() + 4);
        const uint64_t body = offset + CHUNK_HEADER_BYTES;
        const bool is_data = has_tag(chunk.data(), "data");
        if (is_data && (size == common::WAV_DATA_SIZE_TO_END || (size == 0 && riff_end <= body))) {
            // Data too long for the field, or a header never finished (a
            // track whose writer was killed): the samples are the rest of
            // the file, and no chunk follows them.
            data = DataChunk{body, length - body};
            break;
        }
        const uint64_t end = body + size;
        if (end > length) return common::Error("invalid WAV chunk size");

        if (has_tag(chunk.data(), "fmt ")) {
            if (size < MIN_FMT_BYTES) return common::Error("invalid WAV fmt chunk");
            std::array<uint8_t, MIN_FMT_BYTES> fmt{};
            QUORVEL_TRY(source.read(body, fmt));
            format = Format{read_u16(fmt.data()), read_u16(fmt.data() + 2),
                            read_u32(fmt.data() + 4), read_u16(fmt.data() + 14)};
        } else if (is_data) {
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
    layout.sampleRate = format->sampleRate;
    layout.channels = format->channels;
    if (!data) return layout;
    layout.dataOffset = data->offset;
    layout.frameCount = data->size / (uint64_t{format->channels} * 2);
    // Refused before any sample is read: a tiny stored rate would make the
    // 16 kHz copy of even a small file unbounded.
    if (resampled_length(layout.frameCount, layout.sampleRate) > STT_MAX_FILE_RESAMPLED_SAMPLES) {
        return common::Error("WAV audio of " + std::to_string(layout.frameCount) + " frames at " +
                             std::to_string(layout.sampleRate) +
                             " Hz is too long to resample to 16 kHz");
    }
    return layout;
}

void decode_pcm16_frames(std::span<const uint8_t> bytes, uint16_t channels, std::span<float> out) {
    const uint8_t* at = bytes.data();
    if (channels == 1) {
        // The general loop's arithmetic for one channel: 0 + s / 32767 is
        // s / 32767 (never -0), and dividing by a count of 1 changes nothing.
        for (float& value : out) {
            value = static_cast<float>(static_cast<int16_t>(read_u16(at))) / 32767.0f;
            at += 2;
        }
        return;
    }
    const float channel_count = static_cast<float>(channels);
    for (float& value : out) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c, at += 2) {
            sum += static_cast<float>(static_cast<int16_t>(read_u16(at))) / 32767.0f;
        }
        value = sum / channel_count;
    }
}

}  // namespace quorvel::stt
