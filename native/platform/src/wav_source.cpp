/*
 * Turns a WAV file, read whole into memory, into interleaved float samples. One pass over the RIFF
 * chunks gathers the format fields and the place of the sample data; decoding waits until the pass
 * ends, so the two chunks may come in either order. Failures come back as errors that name the
 * path.
 */
#include "wav_source.h"

#include <cstring>

#include "quorvel/common/file_io.h"
#include "quorvel/common/pcm16.h"

namespace quorvel::platform {
namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

bool tag_is(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

common::Result<WavSource> read_wav_source(const std::string& path) {
    auto read = common::read_whole_file(path);
    if (!read.ok()) return std::move(read).error().context("cannot read WAV file " + path);
    const std::vector<uint8_t>& bytes = *read;
    auto fail = [&](const std::string& problem) {
        return common::Error("WAV file " + path + ": " + problem);
    };
    if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE")) {
        return fail("not a RIFF WAVE file");
    }

    bool have_format = false;
    uint16_t format = 0;
    uint16_t bits = 0;
    WavSource source;
    // Points into `bytes`, so it is valid only while `read` lives; null means no data chunk was
    // seen.
    const uint8_t* data = nullptr;
    size_t data_bytes = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + at;
        size_t size = common::load_le_u32(chunk + 4);
        size_t body = at + 8;
        // A chunk may declare more bytes than the file holds; taking the smaller number lets a
        // cut-off recording still yield its samples.
        size_t available = std::min(size, bytes.size() - body);
        if (tag_is(chunk, "fmt ")) {
            if (available < 16) return fail("format chunk is too short");
            const uint8_t* f = chunk + 8;
            format = common::load_le_u16(f);
            source.channels = common::load_le_u16(f + 2);
            source.sampleRate = common::load_le_u32(f + 4);
            bits = common::load_le_u16(f + 14);
            if (format == FORMAT_EXTENSIBLE) {
                if (available < 26) return fail("extensible format chunk is too short");
                // The sub-format's first two bytes carry the plain format code, so both kinds of
                // header share the checks below.
                format = common::load_le_u16(f + 24);
            }
            have_format = true;
        } else if (tag_is(chunk, "data") && data == nullptr) {
            data = chunk + 8;
            data_bytes = available;
        }
        // Chunks start on even offsets: a size of 3 moves 4 bytes on.
        at = body + size + (size & 1);
    }
    if (!have_format) return fail("no format chunk");
    if (data == nullptr) return fail("no data chunk");
    if (source.channels == 0 || source.sampleRate == 0) {
        return fail("zero channels or sample rate");
    }

    if (format == FORMAT_PCM && bits == 16) {
        size_t count = data_bytes / 2;
        source.samples.resize(count);
        for (size_t i = 0; i < count; ++i) {
            source.samples[i] = static_cast<float>(common::load_le_i16(data + 2 * i)) / 32768.0f;
        }
    } else if (format == FORMAT_FLOAT && bits == 32) {
        size_t count = data_bytes / 4;
        source.samples.resize(count);
        std::memcpy(source.samples.data(), data, count * 4);
    } else {
        return fail("format " + std::to_string(format) + " with " + std::to_string(bits) +
                    " bits per sample is not 16-bit PCM or 32-bit float");
    }
    // Drops an incomplete last frame: 3 samples in 2 channels make 1 frame, so 2 samples stay.
    source.samples.resize(source.frames() * source.channels);
    return source;
}

}  // namespace quorvel::platform
