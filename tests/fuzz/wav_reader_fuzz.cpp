// Arbitrary file bytes through the WAV reader, and what it decodes through
// the 16 kHz resampler.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "main/audio/audio_bounds.h"
#include "main/audio/block_resampler.h"
#include "main/audio/resampler.h"
#include "main/audio/wav_reader.h"

using namespace quorvel;

// Upsampling from a tiny rate multiplies the sample count by up to 16,000.
// The reader refuses what would pass its bound, which is still far more
// than a fuzzer can afford per input, so larger outputs are not tried.
constexpr double MAX_RESAMPLED = 1 << 22;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = stt::read_pcm16_wav({data, size});
    if (!decoded.ok()) return 0;
    const stt::DecodedAudio& audio = *decoded;
    FUZZ_CHECK(audio.sampleRate != 0);
    FUZZ_CHECK(audio.samples.size() <= size / 2);
    FUZZ_CHECK(stt::resampled_length(audio.samples.size(), audio.sampleRate) <=
               stt::STT_MAX_FILE_RESAMPLED_SAMPLES);
    float low = 0.0f, high = 0.0f;
    for (float s : audio.samples) {
        FUZZ_CHECK(s >= -1.0001f && s <= 1.0001f);
        low = std::min(low, s);
        high = std::max(high, s);
    }

    const double expected = std::round(double(audio.samples.size()) / audio.sampleRate * 16000.0);
    if (expected > MAX_RESAMPLED) return 0;
    const std::vector<float> resampled = stt::resample_to_16k(audio.samples, audio.sampleRate);
    // Fed in blocks, the resampler gives the same values.
    stt::BlockResampler blocks(audio.sampleRate, audio.samples.size());
    std::vector<float> fed;
    const size_t block = 1 + size % 97;
    for (size_t at = 0; at < audio.samples.size(); at += block) {
        blocks.feed(std::span<const float>(audio.samples)
                        .subspan(at, std::min(block, audio.samples.size() - at)),
                    fed);
    }
    FUZZ_CHECK(fed == resampled);
    if (audio.sampleRate == 16000 || audio.samples.empty()) {
        FUZZ_CHECK(resampled == audio.samples);
        return 0;
    }
    FUZZ_CHECK(resampled.size() <= size_t(expected));
    FUZZ_CHECK(size_t(expected) - resampled.size() <= 1);
    // Interpolation never leaves the range of the input.
    for (float s : resampled) FUZZ_CHECK(s >= low - 1e-6f && s <= high + 1e-6f);
    return 0;
}
