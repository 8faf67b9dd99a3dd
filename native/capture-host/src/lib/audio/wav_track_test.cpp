/*
 * Checks both directions of the track format: the exact header bytes written for ordinary and
 * extreme inputs, and where the reader finds samples in intact, damaged and foreign files. Small
 * builders assemble the files with sizes stated independently of the real contents, so each kind
 * of damage can be produced on purpose. The layout walk is run over memory and over a descriptor,
 * and the two must agree. Tracks beyond 4 GiB are made as sparse files, and the last tests cover
 * unreadable paths and sample decoding.
 */
#include "lib/audio/wav_track.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lib/audio/track_sample_reader.h"
#include "lib/audio/track_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/unique_fd.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScratchDirectoryTest;
using testing_support::file_bytes;
using testing_support::u32_at;
using testing_support::write_bytes;

class WavTrackFile : public ScratchDirectoryTest {};

TEST_F(WavTrackFile, HeaderFieldsAtTheEdges) {
    struct Case {
        uint64_t data_bytes;
        double rate;
        uint32_t riff_size, rate_field, byte_rate, data_field;
    };
    // The RIFF size is the data size plus 36, and 4294967259 is the largest length for which that
    // sum still fits in 32 bits. Rates round to a whole number, so 44100.5 gives 44101 and a byte
    // rate of 88202, while 1e12 is clamped to 4294967295, whose double modulo 2^32 is 4294967294.
    // The last length, 13 hours at 48 kHz, is 4492800000 bytes.
    const Case cases[] = {
        {0, 48000.0, 36, 48000, 96000, 0},
        {2880, 44100.5, 2916, 44101, 88202, 2880},
        {0, 44100.4, 36, 44100, 88200, 0},
        {0, -1.0, 36, 0, 0, 0},
        {0, std::nan(""), 36, 0, 0, 0},
        {0, 1e12, 36, 4294967295u, 4294967294u, 0},  // byte rate wraps
        // The RIFF size saturates; the data size states what fits, and
        // "to the end of the file" for what does not.
        {4294967295u, 48000.0, 4294967295u, 48000, 96000, 4294967295u},
        {4294967260u, 48000.0, 4294967295u, 48000, 96000, 4294967260u},
        {4294967259u, 48000.0, 4294967295u, 48000, 96000, 4294967259u},
        {4294967258u, 48000.0, 4294967294u, 48000, 96000, 4294967258u},
        {4294967296u, 48000.0, 4294967295u, 48000, 96000, 4294967295u},
        {uint64_t{2} * 48000 * 3600 * 13, 48000.0, 4294967295u, 48000, 96000, 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.data_bytes);
        const std::string file = path("h.wav");
        {
            common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
            ASSERT_TRUE(write_wav_header(fd.get(), c.data_bytes, c.rate).ok());
        }
        const auto bytes = file_bytes(file);
        ASSERT_EQ(bytes.size(), 44u);
        EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
        EXPECT_EQ(u32_at(bytes, 4), c.riff_size);
        EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(u32_at(bytes, 16), 16u);
        EXPECT_EQ(u32_at(bytes, 20), 0x00010001u);  // PCM, one channel
        EXPECT_EQ(u32_at(bytes, 24), c.rate_field);
        EXPECT_EQ(u32_at(bytes, 28), c.byte_rate);
        EXPECT_EQ(u32_at(bytes, 32), 0x00100002u);  // block align 2, 16 bits
        EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
        EXPECT_EQ(u32_at(bytes, 40), c.data_field);
    }
}

TEST_F(WavTrackFile, HeaderWriteFailureIsReported) {
    // On Linux, writing to /dev/full fails with ENOSPC, so the very first header field already
    // fails.
    common::UniqueFd full(::open("/dev/full", O_WRONLY));
    ASSERT_TRUE(full.valid());
    const auto status = write_wav_header(full.get(), 0, 48000.0);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message(), ::testing::HasSubstr("No space"));
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

void put_u32(std::vector<uint8_t>& bytes, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> counting(size_t n, uint8_t start = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// RIFF, a size, `form`, a 16-byte fmt chunk with `rate`, then `rest`.
std::vector<uint8_t> riff_file(const std::string& form, uint32_t rate,
                               const std::vector<uint8_t>& rest) {
    auto bytes = bytes_of("RIFF");
    // The RIFF size can stay 0 because the walk never looks at it. With the form and the fmt chunk
    // in place, `rest` begins at byte 36, where the walk expects the next chunk.
    put_u32(bytes, 0);
    auto tail = bytes_of(form + "fmt ");
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    put_u32(bytes, 16);
    put_u32(bytes, 0x00010001);
    put_u32(bytes, rate);
    put_u32(bytes, rate * 2);
    put_u32(bytes, 0x00100002);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// `size` is written as given and need not match `body`, and no pad byte is added; a case that
// needs one puts it in `body`.
std::vector<uint8_t> chunk(const std::string& id, uint32_t size, const std::vector<uint8_t>& body) {
    auto bytes = bytes_of(id);
    put_u32(bytes, size);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(WavTrackFile, ReaderWalksChunksAndFallsBack) {
    const auto samples = counting(960);
    const auto hundred = counting(100, 7);
    const auto twenty = counting(20);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> data;
        double rate;
    };
    // A zero size before real samples, or a size of 5000 over 960 bytes, gives everything to the
    // end of the file. A stated 4 before 960 bytes gives just 4. The LIST chunk starts at 36 with
    // its body at 44; its 5 bytes are padded to 6, so the data chunk is found at 50 and its
    // samples at 58. Without RIFF the walk is skipped, and 100 bytes yield the 56 after the header
    // length; 10 bytes yield none.
    const Case cases[] = {
        {"fresh header", riff_file("WAVE", 44100, chunk("data", 0, {})), {}, 44100.0},
        {"never rewritten", riff_file("WAVE", 16000, chunk("data", 0, samples)), samples, 16000.0},
        {"size past the end", riff_file("WAVE", 48000, chunk("data", 5000, samples)), samples,
         48000.0},
        {"size reaching the end exactly", riff_file("WAVE", 48000, chunk("data", 960, samples)),
         samples, 48000.0},
        {"chunk after data ignored",
         riff_file("WAVE", 48000, concat(chunk("data", 4, samples), {})),
         {samples.begin(), samples.begin() + 4},
         48000.0},
        {"odd foreign chunk padded",
         riff_file("WAVE", 22050,
                   concat(chunk("LIST", 5, {9, 9, 9, 9, 9, 0}), chunk("data", 6, counting(6)))),
         counting(6), 22050.0},
        {"no WAVE: walked at 48 kHz", riff_file("AVI ", 8000, chunk("data", 4, counting(4))),
         counting(4), 48000.0},
        // A damaged 0 Hz header counts at the fallback rate, not as 1 Hz.
        {"rate field 0", riff_file("WAVE", 0, chunk("data", 2, {1, 2})), {1, 2}, 48000.0},
        {"ten bytes", counting(10), {}, 48000.0},
        {"hundred bytes, not RIFF", hundred, {hundred.begin() + 44, hundred.end()}, 48000.0},
        {"RIFF without a data chunk",
         riff_file("WAVE", 24000, twenty),
         // fmt ends at 36; the walk reads 8 header bytes at 36 and skips
         // past the file, so the fallback keeps everything after 44.
         {twenty.begin() + 8, twenty.end()},
         24000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes go through the walk three ways: from memory here, then through
        // read_wav_track, then through a descriptor, whose layout has to match this one.
        const auto layout = locate_wav_track_data(c.file);
        EXPECT_EQ(layout.sampleRate, c.rate);
        const std::string file = path("t.wav");
        write_bytes(file, c.file);
        auto track = read_wav_track(file);
        ASSERT_TRUE(track.ok());
        EXPECT_EQ(track->pcmBytes, c.data);
        EXPECT_EQ(track->sampleRate, c.rate);
        common::UniqueFd fd(::open(file.c_str(), O_RDONLY));
        auto from_fd = locate_wav_track_data(fd.get());
        ASSERT_TRUE(from_fd.ok());
        EXPECT_EQ(from_fd->dataOffset, layout.dataOffset);
        EXPECT_EQ(from_fd->dataBytes, layout.dataBytes);
    }
}

// A track of 13 hours at 48 kHz, holes but for its header and last two
// samples; the data-size field is `size_field`.
std::string write_sparse_long_track(const std::string& file, uint32_t size_field,
                                    uint64_t data_bytes) {
    // Only the header and the last four bytes are written; ftruncate sets the full length in
    // between, and the unwritten range reads as zeros.
    auto header = common::make_pcm16_wav_header(48000, 1, 0);
    common::store_le_u32(header.data() + 40, size_field);
    common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    EXPECT_EQ(::pwrite(fd.get(), header.data(), header.size(), 0), 44);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(44 + data_bytes)), 0);
    const uint8_t last[] = {0x34, 0x12, 0xFF, 0x7F};
    EXPECT_EQ(::pwrite(fd.get(), last, 4, static_cast<off_t>(44 + data_bytes - 4)), 4);
    return file;
}

TEST_F(WavTrackFile, DataPastFourGibibytesAreReadToTheEndOfTheFile) {
    const uint64_t data_bytes = uint64_t{2} * 48000 * 3600 * 13;
    struct Case {
        const char* name;
        uint32_t size_field;
        uint64_t read_bytes;
    };
    // The first two fields read all 4492800000 bytes. The third states 4294967294, one less than
    // the value meaning "to the end", and so leaves out the last 197832706 bytes.
    const Case cases[] = {
        {"too long for the field", common::WAV_DATA_SIZE_TO_END, data_bytes},
        {"never rewritten", 0, data_bytes},
        // A size that is not one of the two still ends the data.
        {"stated", 0xFFFFFFFEu, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            write_sparse_long_track(path("long.wav"), c.size_field, data_bytes);
        common::UniqueFd fd(::open(file.c_str(), O_RDONLY));
        auto layout = locate_wav_track_data(fd.get());
        ASSERT_TRUE(layout.ok());
        EXPECT_EQ(layout->dataOffset, 44u);
        EXPECT_EQ(layout->dataBytes, c.read_bytes);
        // The full track is 2246400000 samples, or 46800 seconds. Exact equality works because
        // both sides do the same division.
        EXPECT_EQ(wav_track_duration_seconds(file),
                  static_cast<double>(c.read_bytes / 2) / 48000.0);

        // The mix, the merge, the statistics and the saved-track runs read
        // through this reader.
        auto reader = TrackSampleReader::open(file);
        ASSERT_TRUE(reader.ok());
        ASSERT_EQ(reader->sampleCount(), c.read_bytes / 2);
        // In the stated-size case the two marked samples lie past the end of the data, where the
        // reader cannot reach them.
        if (c.read_bytes == data_bytes) {
            // This small window starts past 4 GiB, so a file offset cut to 32 bits would read the
            // wrong bytes.
            auto window = reader->window(reader->sampleCount() - 2, 2);
            ASSERT_TRUE(window.ok());
            EXPECT_EQ((*window)[0], 0x1234);
            EXPECT_EQ((*window)[1], 32767);
        }
    }
}

TEST_F(WavTrackFile, OnlyAnUnreadableFileIsAnError) {
    EXPECT_FALSE(read_wav_track(path("missing.wav")).ok());
    EXPECT_FALSE(read_wav_track(dir_.string()).ok());
    // A FIFO in a track's place is unreadable at once; opening it for
    // reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
    EXPECT_FALSE(read_wav_track(path("fifo.wav")).ok());
    EXPECT_EQ(wav_track_duration_seconds(path("fifo.wav")), 0.0);
    // An empty file is still readable: it has no samples and gets the fallback rate.
    write_bytes(path("empty.wav"), {});
    auto empty = read_wav_track(path("empty.wav"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->pcmBytes.empty());
    EXPECT_EQ(empty->sampleRate, 48000.0);
}

TEST(DecodePcm16Samples, PairsLittleEndianAndDropsAnOddByte) {
    // Seven bytes make three pairs; 0x00 0x80 is 0x8000, or -32768, and the lone 0x05 is dropped.
    const std::vector<uint8_t> bytes = {0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x05};
    EXPECT_EQ(decode_pcm16_samples(bytes), (std::vector<int16_t>{1, 32767, -32768}));
}

}  // namespace
}  // namespace quorvel::host
