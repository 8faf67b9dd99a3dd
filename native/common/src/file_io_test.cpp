/*
 * Tests the file reading and atomic replacement of file_io.h, together with the PCM16 and WAV
 * header helpers and the lookup of the running program's path. The file tests work in the scratch
 * folder dir_ and check three things after a call: the returned status, the exact error text, and
 * which files are left. The audio tests need no files and compare bytes and sizes with values
 * worked out by hand. Many texts and numbers here are therefore a fixed contract, and changing a
 * message or a header field breaks them.
 */
#include "quorvel/common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/common/executable_path.h"
#include "quorvel/common/fd_io.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

class FileIo : public testing_support::ScratchDirectoryTest {};

TEST_F(FileIo, ReplaceThenReadBackWholeFile) {
    const std::string path = dir_ / "out.bin";
    const std::string temp = dir_ / "out.writing";
    std::vector<uint8_t> bytes(200000);
    // 7 is odd, so the pattern repeats only every 256 bytes and misplaced pieces are noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    for (bool durable : {false, true}) {
        ASSERT_TRUE(replace_file_atomically(path, temp, bytes, {durable}).ok());
        EXPECT_FALSE(fs::exists(temp));
        auto read = read_whole_file(path);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read, bytes);
        // The durable pass writes just 3 bytes over the 200000 of the first one, so a leftover
        // tail would fail the comparison.
        bytes.resize(3);
    }
}

TEST_F(FileIo, FailuresCarryTheSystemTextAndLeaveNoTemporaryFile) {
    auto missing = read_whole_file(dir_ / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");

    // The rename fails because the destination is a non-empty directory.
    fs::create_directories(dir_ / "taken" / "inner");
    const std::string temp = dir_ / "taken.writing";
    const std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(replace_file_atomically(dir_ / "taken", temp, bytes).ok());
    EXPECT_FALSE(fs::exists(temp));

    // With this option a failed rename leaves the finished content under the temporary name, where
    // the caller can still get at it.
    ReplaceOptions keep;
    keep.keep_temp_after_failed_rename = true;
    EXPECT_FALSE(replace_file_atomically(dir_ / "taken", temp, bytes, keep).ok());
    auto kept = read_whole_file(temp);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, bytes);
}

TEST_F(FileIo, ContentWrittenInPiecesReplacesTheFileOnlyWhenItAllSucceeds) {
    const std::string path = dir_ / "out.bin";
    const std::string temp = dir_ / "out.writing";
    ASSERT_TRUE(replace_file_atomically(path, temp, std::vector<uint8_t>{9}).ok());
    const std::vector<uint8_t> piece{1, 2, 3};
    // Builds a writer that puts down one piece and then either fails or writes the piece again.
    // `fail_midway` is captured by value because the writer is used after this lambda has
    // returned; `piece` outlives both.
    auto pieces = [&](bool fail_midway) {
        return [&piece, fail_midway](int fd) -> Status {
            QUORVEL_TRY(write_all(fd, piece));
            if (fail_midway) return Error("cleaning failed");
            return write_all(fd, piece);
        };
    };

    // A failure after part of the content was written leaves the old file
    // and no temporary one, even where a failed rename would keep it.
    ReplaceOptions keep;
    keep.keep_temp_after_failed_rename = true;
    const Status failed = replace_file_atomically_with(path, temp, pieces(true), keep);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain_text(), "cleaning failed");
    EXPECT_FALSE(fs::exists(temp));
    // The old content is still there because the rename is reached only after the writer has
    // succeeded.
    EXPECT_EQ(*read_whole_file(path), std::vector<uint8_t>{9});

    ASSERT_TRUE(replace_file_atomically_with(path, temp, pieces(false), keep).ok());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(*read_whole_file(path), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
}

TEST_F(FileIo, ReadRegularFileRefusesWhatIsNotARegularFileOrTooLarge) {
    const std::string fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = dir_ / "file.bin";
    const std::vector<uint8_t> bytes(1000, 7);
    ASSERT_TRUE(replace_file_atomically(file, file + ".writing", bytes).ok());

    const struct {
        std::string path;
        uint64_t max_bytes;
        std::string error;
    } refused[] = {
        // Nobody writes the FIFO: a blocking open would wait for good.
        {fifo, 1u << 20, "not a regular file"},
        {"/dev/zero", 1u << 20, "not a regular file"},
        {dir_.string(), 1u << 20, "not a regular file"},
        {file, 999, "file too large: 1000 bytes (max 999)"},
        {dir_ / "missing", 1u << 20, "No such file or directory (os error 2)"},
    };
    for (const auto& c : refused) {
        // The first three rows fail on the file's type, so their limit of 1 MiB plays no part. The
        // fourth is a regular file one byte over its limit, and the last fails in the open.
        auto read = read_regular_file(c.path, c.max_bytes);
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(read.error().chain_text(), c.error) << c.path;
        // Only the oversized row has the limit 999, so that number also marks the one error that
        // must be recognised as too large.
        EXPECT_EQ(is_file_too_large(read.error()), c.max_bytes == 999) << c.path;
    }
    // The limit is inclusive: 1000 bytes pass a limit of 1000, while 999 refused them above.
    auto read = read_regular_file(file, 1000);
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    EXPECT_EQ(*read, bytes);

    // A link is followed only when the caller says so.
    const std::string link = dir_ / "link.bin";
    fs::create_symlink(file, link);
    auto followed = read_regular_file(link, 1000, LinkPolicy::Follow);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(*followed, bytes);
    auto refused_link = read_regular_file(link, 1000, LinkPolicy::Refuse);
    ASSERT_FALSE(refused_link.ok());
    EXPECT_EQ(refused_link.error().chain_text(), NOT_A_REGULAR_FILE_TEXT);
    // Refuse concerns links only; the plain file behind the link still opens under it.
    EXPECT_TRUE(read_regular_file(file, 1000, LinkPolicy::Refuse).ok());
}

// A sparse file far larger than memory is refused from its length, before
// any buffer exists.
TEST_F(FileIo, HugeSparseFileIsRefusedBeforeItIsRead) {
    const std::string sparse = dir_ / "transcript.jsonl";
    ASSERT_TRUE(replace_file_atomically(sparse, sparse + ".writing", {}).ok());
    // truncate extends the empty file to 2^40 = 1099511627776 bytes without writing data, so it
    // takes up almost no disk space. The limit below, 64 << 20, is the 67108864 in the message.
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 40), 0);
    auto read = read_regular_file(sparse, 64u << 20);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain_text(), "file too large: 1099511627776 bytes (max 67108864)");
}

TEST(Pcm16, RoundTripAndOddTrailingByte) {
    const std::vector<int16_t> samples{0, 1, -1, 32767, -32768, 258};
    std::vector<uint8_t> bytes;
    append_pcm16_le(bytes, samples);
    // The sixth sample starts at byte 10. 258 is 0x0102, and the low byte comes first.
    EXPECT_EQ(bytes[10], 0x02);
    EXPECT_EQ(bytes[11], 0x01);
    // A thirteenth byte is half a sample; decoding drops it and still returns the six.
    bytes.push_back(0x7F);
    EXPECT_EQ(decode_pcm16_le(bytes), samples);
}

TEST(WavHeader, CanonicalBytesAndSaturatedRiffSize) {
    // The rate 48000 is 0xBB80. One channel of two bytes gives 96000 bytes a second, the same
    // number as the data size, so 0x00017700 appears twice. The RIFF size counts the 36 header
    // bytes after it as well: 96036, or 0x00017724.
    const auto h = make_pcm16_wav_header(48000, 1, 96000);
    const std::vector<uint8_t> expected{
        'R',  'I',  'F', 'F', 0x24, 0x77, 0x01, 0x00, 'W', 'A',  'V',  'E',  'f',  'm',  't',
        ' ',  16,   0,   0,   0,    1,    0,    1,    0,   0x80, 0xBB, 0x00, 0x00, 0x00, 0x77,
        0x01, 0x00, 2,   0,   16,   0,    'd',  'a',  't', 'a',  0x00, 0x77, 0x01, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), expected);
    // The data size fits its field and is stated, but 36 more would pass 32 bits, so the RIFF size
    // stops at 0xFFFFFFFF instead of wrapping to 0x14. Two channels of two bytes make the block
    // size 4.
    const auto full = make_pcm16_wav_header(16000, 2, 0xFFFFFFF0u);
    EXPECT_EQ(load_le_u32(&full[4]), 0xFFFFFFFFu);
    EXPECT_EQ(load_le_u32(&full[40]), 0xFFFFFFF0u);
    EXPECT_EQ(load_le_u16(&full[32]), 4);
}

TEST(WavHeader, DataPastThirtyTwoBitsRunsToTheEndOfTheFile) {
    // Every size that fits is stated as it is; one that does not, as
    // "to the end of the file".
    for (const auto& [data_bytes, size_field, riff_size] :
         std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{
             {0, 0, 36},
             {0xFFFFFFFEull, 0xFFFFFFFEu, 0xFFFFFFFFu},
             {0x100000000ull, WAV_DATA_SIZE_TO_END, 0xFFFFFFFFu},
             {5'000'000'000ull, WAV_DATA_SIZE_TO_END, 0xFFFFFFFFu},
         }) {
        SCOPED_TRACE(data_bytes);
        const auto h = make_pcm16_wav_header(48000, 1, data_bytes);
        EXPECT_EQ(load_le_u32(&h[40]), size_field);
        EXPECT_EQ(load_le_u32(&h[4]), riff_size);
        EXPECT_EQ(wav_data_size_field(data_bytes), size_field);
    }

    // A 44-byte header and 5,000,000,000 bytes of data, the last size of the table above.
    constexpr uint64_t LONG_FILE = 5'000'000'044ull;
    struct Case {
        uint64_t body;
        uint32_t size_field;
        uint64_t length;
        uint64_t end;
    };
    // The end is body plus stated size, cut to the file's length: 44 + 100 = 144, while 44 + 5000
    // stops at 1000. A size of 0 or WAV_DATA_SIZE_TO_END means the file's length instead. 44 +
    // 0xFFFFFFFE is 4294967338, which is past 32 bits, so the sum has to be made in 64.
    for (const Case& c : {
             Case{44, 100, 1000, 144},                              // stated
             Case{44, 956, 1000, 1000},                             // reaching the end
             Case{44, 5000, 1000, 1000},                            // past the end
             Case{44, 0, 1000, 1000},                               // never finished
             Case{44, WAV_DATA_SIZE_TO_END, LONG_FILE, LONG_FILE},  // too long for the field
             Case{44, 0, LONG_FILE, LONG_FILE},                     //
             Case{44, 0xFFFFFFFEu, LONG_FILE, 44 + 0xFFFFFFFEull},  // a real size, however long
             Case{1000, 0, 1000, 1000},                             // empty at the end
         }) {
        SCOPED_TRACE(c.size_field);
        EXPECT_EQ(wav_data_chunk_end(c.body, c.size_field, c.length), c.end);
    }
    EXPECT_TRUE(wav_data_size_runs_to_end(0));
    EXPECT_TRUE(wav_data_size_runs_to_end(WAV_DATA_SIZE_TO_END));
    EXPECT_FALSE(wav_data_size_runs_to_end(0xFFFFFFFEu));
}

TEST(ExecutablePath, NamesThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path.ok());
    // This is the file name of the test binary, so renaming the build target means changing it
    // here.
    EXPECT_EQ(fs::path(*path).filename(), "common_tests");
}

}  // namespace
}  // namespace quorvel::common
