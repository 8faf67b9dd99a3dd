/*
 * Plays float samples out as bytes in a stream's shape. The constructor works out once how many
 * output frames the source lasts, and read() walks them from position_. For each frame and
 * channel, sample_at() finds the place in the source, interpolates and maps channels, and
 * store_sample() encodes the value. read() relies on position_ never passing total_frames_, so
 * calls continue where the last one ended.
 */
#include "source_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::platform {
namespace {

template <typename Int>
Int to_signed(double value) {
    // Half the integer range: 127 + 1 = 128 for int8_t. For int64_t the maximum already rounds to
    // 2^63 as a double and adding 1 leaves it there, so the scale is exact for each width used
    // here.
    constexpr double scale = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
    double scaled = std::nearbyint(value * scale);
    // Written as a negated comparison so that NaN also ends here and gets the minimum; casting a
    // NaN to an integer is undefined.
    if (!(scaled > -scale)) return std::numeric_limits<Int>::min();
    // The upper end must be caught before the cast: 1.0 as int16_t scales to 32768, one more than
    // fits, and becomes 32767.
    if (scaled >= scale) return std::numeric_limits<Int>::max();
    return static_cast<Int>(scaled);
}

template <typename T>
void store(uint8_t* out, T value) {
    // Copied bytewise because `out` may not be aligned for T.
    std::memcpy(out, &value, sizeof(T));
}

}  // namespace

void store_sample(uint8_t* out, SampleFormat format, float value) {
    switch (format) {
        case SampleFormat::F32:
            store(out, value);
            break;
        case SampleFormat::F64:
            store(out, static_cast<double>(value));
            break;
        case SampleFormat::I8:
            store(out, to_signed<int8_t>(value));
            break;
        case SampleFormat::I16:
            store(out, to_signed<int16_t>(value));
            break;
        case SampleFormat::I24: {
            // Keeps the top 24 of 32 bits, so rounding and clamping happen at 32 bits first: 0.5
            // gives 0x40000000, then 0x400000, stored as 00 00 40.
            int32_t v = to_signed<int32_t>(value) >> 8;
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            out[2] = static_cast<uint8_t>(v >> 16);
            break;
        }
        case SampleFormat::I32:
            store(out, to_signed<int32_t>(value));
            break;
        case SampleFormat::I64:
            store(out, to_signed<int64_t>(value));
            break;
        case SampleFormat::U8:
            // Flipping the top bit adds half the range: -128 becomes 0x00, 0 becomes 0x80 and 127
            // becomes 0xFF. The wider unsigned formats do the same.
            store(out, static_cast<uint8_t>(to_signed<int8_t>(value) ^ 0x80));
            break;
        case SampleFormat::U16:
            store(out, static_cast<uint16_t>(to_signed<int16_t>(value) ^ 0x8000));
            break;
        case SampleFormat::U32:
            store(out, static_cast<uint32_t>(to_signed<int32_t>(value)) ^ 0x80000000u);
            break;
        case SampleFormat::U64:
            store(out, static_cast<uint64_t>(to_signed<int64_t>(value)) ^ (uint64_t{1} << 63));
            break;
    }
}

SourceReader::SourceReader(std::shared_ptr<const WavSource> source, StreamShape shape,
                           AfterEnd after_end)
    : source_(std::move(source)), shape_(shape), after_end_(after_end) {
    // Without a source, or with a rate of 0, total_frames_ stays 0. read() then never calls
    // sample_at(), which would dereference the null source or divide by zero. The division below
    // rounds up: 5 frames from 48000 to 24000 give 167999 / 48000 = 3, reading source frames 0, 2
    // and 4.
    if (source_ && source_->sampleRate > 0 && shape_.sampleRate > 0) {
        uint64_t src_frames = source_->frames();
        // Output frame i reads the source at i x src / dst; it exists while
        // that lies inside the source.
        total_frames_ =
            (src_frames * shape_.sampleRate + source_->sampleRate - 1) / source_->sampleRate;
    }
}

float SourceReader::source_sample(uint64_t frame, uint32_t channel) const {
    return source_->samples[frame * source_->channels + channel];
}

float SourceReader::sample_at(uint64_t frame, uint32_t channel) const {
    const uint32_t src_channels = source_->channels;
    const uint64_t src_frames = source_->frames();
    // The position is computed afresh from the frame number in integers, so no rounding error
    // builds up over a long source. From 24000 to 48000, frame 3 gives 72000: k = 1 and f = 0.5.
    const uint64_t scaled = frame * source_->sampleRate;
    const uint64_t k = scaled / shape_.sampleRate;
    const float f =
        static_cast<float>(scaled % shape_.sampleRate) / static_cast<float>(shape_.sampleRate);

    auto interpolated = [&](uint32_t c) {
        float a = source_sample(k, c);
        // After the last source frame there is nothing to blend with, so its value is held;
        // without the bound this would read past the samples.
        if (f != 0.0f && k + 1 < src_frames) a += (source_sample(k + 1, c) - a) * f;
        return a;
    };

    if (src_channels == shape_.channels) return interpolated(channel);
    if (src_channels == 1) return interpolated(0);
    if (shape_.channels == 1 || src_channels > shape_.channels) {
        // Average the source channels that fall on this output channel.
        float sum = 0.0f;
        uint32_t count = 0;
        // The stride is the stream's channel count: with four source channels onto two, output 0
        // averages 0 and 2, output 1 averages 1 and 3.
        for (uint32_t c = channel; c < src_channels; c += shape_.channels) {
            sum += interpolated(c);
            ++count;
        }
        return sum / static_cast<float>(count);
    }
    // Fewer source channels than the stream has: they repeat in turn, so two onto five give 0, 1,
    // 0, 1, 0.
    return interpolated(channel % src_channels);
}

size_t SourceReader::read(uint8_t* out, size_t frames) {
    const size_t sample_bytes = sample_format_bytes(shape_.sampleFormat);
    // Stores no more channels than fit in a frame, so a small bytesPerFrame drops the last
    // channels instead of writing into the next frame.
    const uint32_t stored_channels = std::min<uint32_t>(
        shape_.channels, static_cast<uint32_t>(shape_.bytesPerFrame / sample_bytes));
    const uint64_t left = total_frames_ - position_;
    size_t from_source = static_cast<size_t>(std::min<uint64_t>(frames, left));
    size_t count = after_end_ == AfterEnd::Stop ? from_source : frames;
    // Leaves before `out` is touched, so a call for zero frames may pass null.
    if (count == 0) return 0;

    // Clears the bytes of each frame that no stored channel covers.
    std::memset(out, 0, count * shape_.bytesPerFrame);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* frame = out + i * shape_.bytesPerFrame;
        for (uint32_t c = 0; c < stored_channels; ++c) {
            // Silence goes through store_sample() too, because in unsigned formats it is not all
            // zero bytes.
            float value = i < from_source ? sample_at(position_ + i, c) : 0.0f;
            store_sample(frame + c * sample_bytes, shape_.sampleFormat, value);
        }
    }
    // Silent frames are not counted, which keeps position_ at or below total_frames_ and the
    // subtraction above from wrapping.
    position_ += from_source;
    return count;
}

}  // namespace quorvel::platform
