#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorvel/platform/audio_input.h"
#include "wav_source.h"

namespace quorvel::platform {

enum class AfterEnd { Silence, Stop };

// The shape of the frames a stream delivers.
struct StreamShape {
    uint32_t sampleRate = 48000;
    uint32_t channels = 1;
    SampleFormat sampleFormat = SampleFormat::F32;
    // At least one sample of each channel when it fits; the rest of a frame
    // is zero.
    uint32_t bytesPerFrame = 4;
};

// Plays a source in a stream's shape: its rate by linear interpolation, its
// channels repeated or averaged, its samples in the stream's format. Without
// a source it plays silence.
class SourceReader {
public:
    SourceReader(std::shared_ptr<const WavSource> source, StreamShape shape, AfterEnd after_end);

    // Writes up to `frames` frames to `out` (frames x bytesPerFrame bytes);
    // returns how many. Fewer than asked only at the end of the source with
    // AfterEnd::Stop.
    size_t read(uint8_t* out, size_t frames);

    // Frames the source lasts in the stream's rate.
    uint64_t source_frames() const { return total_frames_; }

private:
    float sample_at(uint64_t frame, uint32_t channel) const;
    float source_sample(uint64_t frame, uint32_t channel) const;

    std::shared_ptr<const WavSource> source_;
    StreamShape shape_;
    AfterEnd after_end_;
    uint64_t total_frames_ = 0;
    uint64_t position_ = 0;
};

// Stores one sample in [-1, 1) in the format (integers rounded and clamped,
// unsigned ones offset by half their range), little-endian.
void store_sample(uint8_t* out, SampleFormat format, float value);

}  // namespace quorvel::platform
