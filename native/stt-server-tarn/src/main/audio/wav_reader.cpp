/*
 * Decodes a WAV file already in memory by offering its bytes as a WavByteSource to the shared
 * chunk walk. The layout that comes back says where the frames start and how many to decode into
 * floats. Errors of the walk go to the caller unchanged.
 */
#include "main/audio/wav_reader.h"

#include <algorithm>

#include "main/audio/wav_layout.h"

namespace quorvel::stt {

namespace {

class MemoryBytes final : public WavByteSource {
public:
    explicit MemoryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    common::Status read(uint64_t offset, std::span<uint8_t> out) override {
        // Copies without a bounds check; the walk compares each range with size() before it asks.
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return {};
    }

private:
    std::span<const uint8_t> bytes_;
};

}  // namespace

common::Result<DecodedAudio> read_pcm16_wav(std::span<const uint8_t> bytes) {
    MemoryBytes source(bytes);
    QUORVEL_ASSIGN_OR_RETURN(const Pcm16WavLayout layout, read_pcm16_wav_layout(source));
    DecodedAudio audio;
    audio.sampleRate = layout.sampleRate;
    // Within the buffer: the frames lie inside the data chunk, which the
    // walk checked against the buffer's length.
    const auto frames = static_cast<size_t>(layout.frameCount);
    audio.samples.resize(frames);
    // Without a data chunk dataOffset is 0, but samples is then empty and nothing is decoded.
    decode_pcm16_frames(bytes.subspan(static_cast<size_t>(layout.dataOffset)), layout.channels,
                        audio.samples);
    return audio;
}

}  // namespace quorvel::stt
