/*
 * Turns an MP3 into a mono WAV by pulling PCM from libmpg123 in blocks and appending each block to
 * a StagedOutput. The data size is unknown until decoding ends, so a header stating no data goes
 * first and is overwritten at offset 0 afterwards. An error return before commit() drops the
 * staged file and leaves the WAV path as it was.
 */
#include <mpg123.h>

#include <memory>
#include <vector>

#include "conversions.h"
#include "quorvel/common/wav_header.h"
#include "staged_output.h"

namespace quorvel::platform {

using common::Error;
using common::Ok;
using common::Status;

namespace {

constexpr size_t DECODE_BUFFER_BYTES = 1 << 16;

// Runs on each return path once the handle exists, including those taken before mpg123_open.
struct DecoderCloser {
    void operator()(mpg123_handle* handle) const {
        mpg123_close(handle);
        mpg123_delete(handle);
    }
};

Error decoder_error(mpg123_handle* handle, const std::string& what) {
    return Error(what + ": " + mpg123_strerror(handle));
}

}  // namespace

Status decode_mp3_to_wav(const std::string& mp3_path, const std::string& wav_path,
                         uint32_t sample_rate) {
    int code = MPG123_OK;
    // With no handle to ask for an error, the reason comes back through code, hence
    // mpg123_plain_strerror below.
    std::unique_ptr<mpg123_handle, DecoderCloser> decoder(mpg123_new(nullptr, &code));
    if (!decoder)
        return Error(std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(code));
    mpg123_handle* handle = decoder.get();
    // Only this output format is allowed, so the library mixes the channels
    // down and resamples to it.
    mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_MONO_MIX, 0);
    // The library's own resampler brings every MP3 rate to the one asked for.
    mpg123_param(handle, MPG123_FORCE_RATE, static_cast<long>(sample_rate), 0);
    mpg123_format_none(handle);
    if (mpg123_format(handle, static_cast<long>(sample_rate), MPG123_MONO, MPG123_ENC_SIGNED_16) !=
        MPG123_OK) {
        return decoder_error(
            handle, "the MP3 decoder cannot produce " + std::to_string(sample_rate) + " Hz mono");
    }
    if (mpg123_open(handle, mp3_path.c_str()) != MPG123_OK) {
        return decoder_error(handle, "cannot open " + mp3_path);
    }

    // Created only after the MP3 has opened, so an unreadable input leaves no temporary file.
    QUORVEL_ASSIGN_OR_RETURN(StagedOutput output, StagedOutput::create(wav_path));
    const auto placeholder = common::make_pcm16_wav_header(sample_rate, 1, 0);
    QUORVEL_TRY(output.write_all(placeholder.data(), placeholder.size()));

    std::vector<unsigned char> buffer(DECODE_BUFFER_BYTES);
    uint64_t data_bytes = 0;
    bool decoded_a_frame = false;
    for (;;) {
        size_t done = 0;
        const int result = mpg123_read(handle, buffer.data(), buffer.size(), &done);
        // Bytes are written before the result is examined, so a block that arrives together with
        // MPG123_DONE is kept.
        if (done > 0) {
            QUORVEL_TRY(output.write_all(buffer.data(), done));
            data_bytes += done;
        }
        if (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
            decoded_a_frame = true;
            continue;
        }
        if (result == MPG123_DONE) break;
        return decoder_error(handle, "cannot decode " + mp3_path);
    }
    if (!decoded_a_frame) return Error(mp3_path + " holds no MP3 audio");
    // Past 32 bits the header states "to the end of the file".
    const auto header = common::make_pcm16_wav_header(sample_rate, 1, data_bytes);
    // Replaces the placeholder in place, so both headers must have the same length or samples
    // would be overwritten.
    QUORVEL_TRY(output.write_all_at(header.data(), header.size(), 0));
    return output.commit();
}

}  // namespace quorvel::platform
