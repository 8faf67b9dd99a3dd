/*
 * Checks the reader on two files: one built byte by byte to control its chunk layout, one written
 * by the scene helper. Both are read back from a scratch directory and compared exactly, which
 * works because the expected values need no rounding.
 */
#include "wav_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quorvel/common/pcm16.h"
#include "quorvel/platform/testing/scene_files.h"

namespace quorvel::platform {
namespace {

using testing_support::SceneDirectory;

void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
// Grows the buffer first, then stores into the new tail, so fields land in file order.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.resize(out.size() + 2);
    common::store_le_u16(out.data() + out.size() - 2, v);
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 4);
    common::store_le_u32(out.data() + out.size() - 4, v);
}

// An extensible-format float file with an odd-sized chunk before its data:
// the reader must take the sub-format and step over the pad byte.
TEST(WavSource, ReadsExtensibleFloatPastOddChunks) {
    const float samples[] = {0.25f, -0.5f, 1.0f, 0.0f};
    std::vector<uint8_t> file;
    put_tag(file, "RIFF");
    put_u32(file, 0);  // sizes of the RIFF chunk are not relied on
    put_tag(file, "WAVE");
    put_tag(file, "fmt ");
    // 16 basic bytes, a 2-byte extension size and the 22 bytes it announces.
    put_u32(file, 40);
    put_u16(file, 0xFFFE);
    put_u16(file, 2);
    put_u32(file, 22050);
    // Bytes per second: each frame is 2 channels of 4 bytes.
    put_u32(file, 22050 * 8);
    put_u16(file, 8);
    put_u16(file, 32);
    put_u16(file, 22);
    put_u16(file, 32);
    put_u32(file, 3);
    put_u16(file, 3);  // sub-format: IEEE float
    // Fills the sub-format up to 16 bytes.
    file.insert(file.end(), 14, 0);
    put_tag(file, "LIST");
    // The size leaves out the pad byte, so 4 bytes follow a size of 3.
    put_u32(file, 3);
    file.insert(file.end(), {'a', 'b', 'c', 0});
    put_tag(file, "data");
    put_u32(file, sizeof(samples));
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    file.insert(file.end(), bytes, bytes + sizeof(samples));

    SceneDirectory dir;
    auto source = read_wav_source(dir.write_file(
        "ext.wav", std::string_view(reinterpret_cast<const char*>(file.data()), file.size())));
    ASSERT_TRUE(source.ok()) << source.error().chain_text();
    EXPECT_EQ(source->sampleRate, 22050u);
    EXPECT_EQ(source->channels, 2u);
    EXPECT_EQ(source->samples, std::vector<float>(std::begin(samples), std::end(samples)));
}

TEST(WavSource, Pcm16IsScaledAndAnIncompleteLastFrameIsDropped) {
    SceneDirectory dir;
    const int16_t samples[] = {-32768, 16384, 1};
    std::string path = dir.write_pcm16_wav("short.wav", 8000, 2, samples);
    auto source = read_wav_source(path);
    ASSERT_TRUE(source.ok()) << source.error().chain_text();
    // -32768 / 32768 is -1 and 16384 / 32768 is 0.5; the third sample has no partner in the second
    // channel.
    EXPECT_EQ(source->samples, (std::vector<float>{-1.0f, 0.5f}));
}

}  // namespace
}  // namespace quorvel::platform
