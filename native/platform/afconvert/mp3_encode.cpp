/*
 * Encodes a WAV file by reading blocks of whole frames from WavInput, passing them through LAME
 * and appending the bytes to a StagedOutput. The order is fixed: settings, lame_init_params,
 * sample blocks, flush, then the Info frame written over the start of the file. Only commit() at
 * the end makes the MP3 visible under its own name.
 */
#include <lame/lame.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "conversions.h"
#include "staged_output.h"
#include "wav_input.h"

namespace quorvel::platform {

using common::Error;
using common::Ok;
using common::Status;

namespace {

// 73728 frames a read, about 1.5 seconds at 48000 Hz, which bounds memory whatever the file's
// length.
constexpr size_t FRAMES_PER_READ = 1152 * 64;

struct LameCloser {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
};

bool is_mp3_rate(uint32_t rate) {
    static constexpr uint32_t RATES[] = {8000,  11025, 12000, 16000, 22050,
                                         24000, 32000, 44100, 48000};
    return std::find(std::begin(RATES), std::end(RATES), rate) != std::end(RATES);
}

// The encoder's worst case for n frames, from lame.h: 1.25 n + 7200.
size_t mp3_buffer_bytes(size_t frames) { return frames + frames / 4 + 7200; }

}  // namespace

Status encode_wav_to_mp3(const std::string& wav_path, const std::string& mp3_path) {
    QUORVEL_ASSIGN_OR_RETURN(WavInput input, WavInput::open(wav_path));
    std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
    if (!lame) return Error("cannot start the MP3 encoder");
    const bool mono = input.channels() == 1;
    lame_set_num_channels(lame.get(), input.channels());
    lame_set_in_samplerate(lame.get(), static_cast<int>(input.sampleRate()));
    // For other rates, such as 96000, the output rate stays unset and LAME chooses it in
    // lame_init_params.
    if (is_mp3_rate(input.sampleRate())) {
        lame_set_out_samplerate(lame.get(), static_cast<int>(input.sampleRate()));
    }
    lame_set_mode(lame.get(), mono ? MONO : JOINT_STEREO);
    lame_set_VBR(lame.get(), vbr_off);
    lame_set_brate(lame.get(), mono ? MP3_MONO_KBPS : MP3_STEREO_KBPS);
    lame_set_quality(lame.get(), MP3_QUALITY);
    // The Info frame carries the encoder delay and padding, so decoders can
    // give back exactly the input's length.
    lame_set_bWriteVbrTag(lame.get(), 1);
    // Settings take effect here, so they must all be made before this call.
    if (lame_init_params(lame.get()) < 0) {
        return Error("the MP3 encoder refused a " + std::to_string(input.sampleRate()) + " Hz " +
                     (mono ? "mono" : "stereo") + " input");
    }

    QUORVEL_ASSIGN_OR_RETURN(StagedOutput output, StagedOutput::create(mp3_path));
    // Sized for a full block: 73728 + 18432 + 7200 = 99360 bytes. The flush and the Info frame
    // reuse it.
    std::vector<unsigned char> mp3(mp3_buffer_bytes(FRAMES_PER_READ));
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(std::vector<int16_t> frames, input.read_frames(FRAMES_PER_READ));
        if (frames.empty()) break;
        // LAME counts samples per channel: a full stereo block holds 147456 values but counts as
        // 73728.
        const int count = static_cast<int>(frames.size() / input.channels());
        const int encoded =
            mono ? lame_encode_buffer(lame.get(), frames.data(), frames.data(), count, mp3.data(),
                                      static_cast<int>(mp3.size()))
                 : lame_encode_buffer_interleaved(lame.get(), frames.data(), count, mp3.data(),
                                                  static_cast<int>(mp3.size()));
        // Zero is a normal result, since LAME holds samples back until it can complete a frame;
        // only negative values are errors.
        if (encoded < 0) return Error("MP3 encoding failed with code " + std::to_string(encoded));
        QUORVEL_TRY(output.write_all(mp3.data(), static_cast<size_t>(encoded)));
    }
    // Drains the samples LAME still holds; without it the end of the audio would be lost.
    const int flushed = lame_encode_flush(lame.get(), mp3.data(), static_cast<int>(mp3.size()));
    if (flushed < 0) return Error("MP3 encoding failed with code " + std::to_string(flushed));
    QUORVEL_TRY(output.write_all(mp3.data(), static_cast<size_t>(flushed)));

    // The first frame was a placeholder of the Info frame's size.
    const size_t tag_size = lame_get_lametag_frame(lame.get(), mp3.data(), mp3.size());
    if (tag_size > 0) QUORVEL_TRY(output.write_all_at(mp3.data(), tag_size, 0));
    return output.commit();
}

}  // namespace quorvel::platform
