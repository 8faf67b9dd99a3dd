/*
 * Checks the reader through its public calls: rate and channel conversion, what follows the end of
 * a source, and the exact bytes of stored samples. The conversion cases use F32 so that read_f32()
 * can turn the delivered bytes back into floats and compare values. The others compare raw bytes,
 * since clamping, offset and byte order show only there.
 */
#include "source_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorvel::platform {
namespace {

// `samples` is interleaved: all channels of frame 0, then those of frame 1.
std::shared_ptr<const WavSource> source(uint32_t rate, uint16_t channels,
                                        std::vector<float> samples) {
    return std::make_shared<const WavSource>(WavSource{rate, channels, std::move(samples)});
}

// Expects an F32 shape with no padding in its frames, as it takes each 4 bytes as one float. The
// result holds only delivered frames, so its size shows a short read.
std::vector<float> read_f32(SourceReader& reader, const StreamShape& shape, size_t frames,
                            size_t* delivered = nullptr) {
    std::vector<uint8_t> bytes(frames * shape.bytesPerFrame);
    size_t got = reader.read(bytes.data(), frames);
    if (delivered != nullptr) *delivered = got;
    std::vector<float> out(got * shape.bytesPerFrame / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(SourceReader, ConvertsRateAndChannels) {
    struct Case {
        const char* what;
        uint32_t src_rate;
        uint16_t src_channels;
        std::vector<float> samples;
        uint32_t rate;
        uint32_t channels;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"same shape", 48000, 2, {0.1f, 0.2f, 0.3f, 0.4f}, 48000, 2, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"stereo averaged to mono", 48000, 2, {0.2f, 0.4f, -1.0f, 0.0f}, 48000, 1, {0.3f, -0.5f}},
        {"mono repeated to stereo", 48000, 1, {0.5f, -0.5f}, 48000, 2, {0.5f, 0.5f, -0.5f, -0.5f}},
        {"doubled rate interpolates, last frame held",
         24000,
         1,
         {0.0f, 1.0f},
         48000,
         1,
         {0.0f, 0.5f, 1.0f, 1.0f}},
        {"halved rate drops every other frame",
         48000,
         1,
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
         24000,
         1,
         {0.1f, 0.3f, 0.5f}},
        {"four channels onto two average pairs",
         48000,
         4,
         {0.1f, 0.2f, 0.3f, 0.4f},
         48000,
         2,
         {0.2f, 0.3f}},
    };
    for (const Case& c : cases) {
        StreamShape shape{c.rate, c.channels, SampleFormat::F32, 4 * c.channels};
        SourceReader reader(source(c.src_rate, c.src_channels, c.samples), shape, AfterEnd::Stop);
        size_t delivered = 0;
        // Asks for 100 frames, more than any case lasts, so AfterEnd::Stop has to cut the read at
        // the converted length.
        std::vector<float> got = read_f32(reader, shape, 100, &delivered);
        EXPECT_EQ(delivered * c.channels, c.expected.size()) << c.what;
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        // Averaging and interpolation round in float, hence the tolerance instead of equality.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.what;
        EXPECT_EQ(reader.read(nullptr, 0), 0u);
    }
}

// One source frame, three asked for: 0.5 becomes 16384, or 0x4000, and with the top bit flipped
// 0xC000, stored as 00 C0. The two frames after it are silence.
TEST(SourceReader, SilenceAfterTheEndOrWithoutSource) {
    StreamShape shape{48000, 1, SampleFormat::U16, 2};
    SourceReader reader(source(48000, 1, {0.5f}), shape, AfterEnd::Silence);
    std::vector<uint8_t> bytes(6);
    ASSERT_EQ(reader.read(bytes.data(), 3), 3u);
    // Unsigned silence sits at half range.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xC0, 0x00, 0x80, 0x00, 0x80}), bytes);

    // Without a source there are zero frames to deliver, and Stop adds no silence. `bytes` holds 6
    // bytes while a frame here takes 8, so this call depends on nothing being written.
    SourceReader none(nullptr, StreamShape{48000, 2, SampleFormat::F32, 8}, AfterEnd::Stop);
    EXPECT_EQ(none.read(bytes.data(), 1), 0u);
}

TEST(SourceReader, StoresSamplesInEachFormat) {
    struct Case {
        SampleFormat format;
        float value;
        std::vector<uint8_t> bytes;
    };
    // Each value is scaled by half the format's range and stored low byte first: 0.5 as I16 is
    // 16384, or 0x4000, and -0.5 as I32 is -2^30, or 0xC0000000. In the unsigned formats -1.0
    // lands on 0 and 0.0 on the middle.
    const std::vector<Case> cases = {
        {SampleFormat::I16, 0.5f, {0x00, 0x40}},
        {SampleFormat::I16, -1.0f, {0x00, 0x80}},
        {SampleFormat::I16, 1.0f, {0xFF, 0x7F}},  // clamped
        {SampleFormat::U16, -1.0f, {0x00, 0x00}},
        {SampleFormat::I8, 0.5f, {0x40}},
        {SampleFormat::U8, 0.0f, {0x80}},
        {SampleFormat::I24, 0.5f, {0x00, 0x00, 0x40}},
        {SampleFormat::I32, -0.5f, {0x00, 0x00, 0x00, 0xC0}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.bytes.size());
        store_sample(out.data(), c.format, c.value);
        EXPECT_EQ(out, c.bytes) << sample_format_name(c.format) << " " << c.value;
    }
}

}  // namespace
}  // namespace quorvel::platform
