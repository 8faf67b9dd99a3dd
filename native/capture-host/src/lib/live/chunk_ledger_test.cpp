/*
 * Checks the chunk ledger through its public functions: each test opens a ledger in a scratch
 * directory, appends lines, and reads the file back as text or parsed JSON. Together they cover
 * the exact bytes of a line, the mode and error of opening, two threads sharing one ledger, and
 * recovery from lines cut short. The cut is produced by a temporary file-size limit, so no full
 * disk is needed.
 */
#include "lib/live/chunk_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/live/live_test_support.h"
#include "lib/stt/stt_test_support.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/testing/scoped_file_size_limit.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

using common::testing_support::ScopedFileSizeLimit;
using common::testing_support::ScratchDirectory;
using namespace testing_support;

// An unreadable file gives an empty string, so a caller sees a failed comparison or line count and
// not an error of its own.
std::string file_text(const fs::path& path) {
    auto bytes = common::read_whole_file(path.string());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(ChunkLedger, AppendsCompactLinesWithSortedKeysAfterTheLinesAlreadyThere) {
    ScratchDirectory dir;
    const fs::path path = dir.path() / "stt-chunks.jsonl";
    dir.write_file("stt-chunks.jsonl", "{\"earlier\":true}\n",
                   fs::perms::owner_read | fs::perms::owner_write);
    // The 3600 second offset must show in each finite time: the second line's 1.5 to 2.0 is
    // expected as 3601.5 to 3602.0.
    auto ledger = open_chunk_ledger(path.string(), 3600.0);
    ASSERT_TRUE(ledger.ok()) << ledger.error().chain_text();
    EXPECT_EQ(ledger->timeOffsetSeconds(), 3600.0);

    ASSERT_TRUE(append_chunk_ledger_line(*ledger, "native-host-system-live-7", "system", 0,
                                         "queued", 0.0, 1.0, 48000, std::nullopt, std::nullopt)
                    .ok());
    ASSERT_TRUE(append_chunk_ledger_line(*ledger, "native-host-system-live-7", "system", 1,
                                         "completed", 1.5, 2.0, 24000, 3, std::nullopt)
                    .ok());
    // Infinity and NaN stay non-finite after the offset is added, so both times must come out as
    // null; a bare inf or nan would not be JSON. The error text holds quotes to check their
    // escaping.
    ASSERT_TRUE(append_chunk_ledger_line(*ledger, "s", "microphone", 2, "failed",
                                         std::numeric_limits<double>::infinity(), std::nan(""), 0,
                                         std::nullopt, "outer: \"cause\"")
                    .ok());

    std::string text = file_text(path);
    // Each stamp reads like 2026-12-16T16:26:30.123Z; then it is masked.
    const std::string key = "\"recordedAt\":\"";
    // The search goes on from one past the key just handled, so each stamp is masked once.
    // Replacing 24 characters by one shortens only the text after the key, which leaves `at`
    // valid.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::string stamp = text.substr(at + key.size(), 24);
        for (size_t k = 0; k < stamp.size(); ++k) {
            const char shape = std::string_view("dddd-dd-ddTdd:dd:dd.dddZ")[k];
            EXPECT_TRUE(shape == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[k])) != 0
                                     : stamp[k] == shape)
                << stamp;
        }
        text.replace(at + key.size(), 24, "T");
    }
    // The whole file is compared, so a changed key order, number format or space fails here, as
    // does any loss of the line that was there before the open.
    EXPECT_EQ(
        text,
        "{\"earlier\":true}\n"
        "{\"chunkID\":\"native-host-system-live-7:system:0\",\"chunkIndex\":0,"
        "\"endTimeSeconds\":3601.0,\"error\":null,\"recordedAt\":\"T\",\"sampleCount\":48000,"
        "\"segmentCount\":null,\"sessionID\":\"native-host-system-live-7\",\"source\":\"system\","
        "\"startTimeSeconds\":3600.0,\"status\":\"queued\"}\n"
        "{\"chunkID\":\"native-host-system-live-7:system:1\",\"chunkIndex\":1,"
        "\"endTimeSeconds\":3602.0,\"error\":null,\"recordedAt\":\"T\",\"sampleCount\":24000,"
        "\"segmentCount\":3,\"sessionID\":\"native-host-system-live-7\",\"source\":\"system\","
        "\"startTimeSeconds\":3601.5,\"status\":\"completed\"}\n"
        "{\"chunkID\":\"s:microphone:2\",\"chunkIndex\":2,\"endTimeSeconds\":null,"
        "\"error\":\"outer: \\\"cause\\\"\",\"recordedAt\":\"T\",\"sampleCount\":0,"
        "\"segmentCount\":null,\"sessionID\":\"s\",\"source\":\"microphone\","
        "\"startTimeSeconds\":null,\"status\":\"failed\"}\n");
}

TEST(ChunkLedger, CreatesTheFileWithTheUmaskAppliedAndReportsOpenFailures) {
    ScratchDirectory dir;
    // The umask belongs to the whole process, so it is put back straight after the open, before an
    // assertion can leave the test. With 022, the requested 0666 becomes 0644.
    const mode_t previous = umask(022);
    auto ledger = open_chunk_ledger((dir.path() / "new.jsonl").string(), 0.0);
    umask(previous);
    ASSERT_TRUE(ledger.ok());
    struct stat status {};
    ASSERT_EQ(stat((dir.path() / "new.jsonl").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // The parent directory does not exist, so the open itself fails. The text is matched in full:
    // a context added to the system's error on the way out would break it.
    const std::string missing = (dir.path() / "missing" / "stt-chunks.jsonl").string();
    auto failed = open_chunk_ledger(missing, 0.0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain_text(), "No such file or directory (os error 2)");
}

TEST(ChunkLedger, TwoWritersInterleaveWholeLinesOnly) {
    ScratchDirectory dir;
    const fs::path path = dir.path() / "stt-chunks.jsonl";
    auto opened = open_chunk_ledger(path.string(), 0.0);
    ASSERT_TRUE(opened.ok());
    // Long lines make a torn write likely if the lock did not cover a line.
    const std::string long_error(20000, 'e');
    constexpr uint64_t LINES = 300;
    // The ledger is taken by value, so each thread works on its own copy; the copies still share
    // one descriptor and one mutex, which is what is tested.
    auto write_lines = [&](ChunkLedger ledger, std::string source) {
        for (uint64_t i = 0; i < LINES; ++i) {
            EXPECT_TRUE(append_chunk_ledger_line(ledger, "s", source, i, "failed", 0.0, 1.0, 1,
                                                 std::nullopt, long_error)
                            .ok());
        }
    };
    std::thread system(write_lines, *opened, "system");
    std::thread microphone(write_lines, *opened, "microphone");
    system.join();
    microphone.join();

    // A source seen for the first time starts at 0. The two sources may mix in any order, but
    // within each the indexes must run from 0 to 299 without a gap, and 600 lines must be there in
    // all.
    std::map<std::string, uint64_t> next_index;
    const std::vector<common::JsonValue> lines = read_ledger_lines(path.string());
    ASSERT_EQ(lines.size(), 2 * LINES);
    for (const common::JsonValue& line : lines) {
        const std::string source = line.find("source")->as_string();
        EXPECT_EQ(line.find("chunkIndex")->as_unsigned(), next_index[source]++);
        EXPECT_EQ(line.find("error")->as_string(), long_error);
    }
}

// A line that a full disk cut short, in an earlier recording or in this
// one, is ended before the next line, so that only the cut lines are lost.
TEST(ChunkLedger, LinesCutShortByAFullDiskAreEndedBeforeTheNext) {
    ScratchDirectory dir;
    const fs::path path = dir.path() / "stt-chunks.jsonl";
    dir.write_file("stt-chunks.jsonl", "{\"earlier\":true}\n{\"earl",
                   fs::perms::owner_read | fs::perms::owner_write);
    // Opening ends the leftover piece with a newline, so the 23 bytes written above have become 24
    // before the limit is worked out.
    auto ledger = open_chunk_ledger(path.string(), 0.0);
    ASSERT_TRUE(ledger.ok()) << ledger.error().chain_text();
    const auto append = [&](uint64_t index) {
        return append_chunk_ledger_line(*ledger, "s", "system", index, "queued", 0.0, 1.0, 48000,
                                        std::nullopt, std::nullopt);
    };

    // The file-size limit lets 20 bytes of the next line through.
    ScopedFileSizeLimit limit(file_text(path).size() + 20);
    ASSERT_TRUE(limit.in_place());
    // With 24 bytes in the file the limit is 44, so this write stops after 20 bytes and must
    // report a failure.
    const common::Status cut = append(1);
    // Lifted before the next appends, which need room for the newline that ends the cut line as
    // well as for their own lines.
    limit.restore();
    EXPECT_FALSE(cut.ok());
    ASSERT_TRUE(append(2).ok());
    ASSERT_TRUE(append(3).ok());

    std::vector<std::string> lines;
    std::string text = file_text(path);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Text after the last newline would mean an unfinished line, which fails the test here.
        ASSERT_NE(end, std::string::npos) << text;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // In order: the earlier line, its cut neighbour, the 20 byte piece of chunk 1, then chunks 2
    // and 3. Only 0, 3 and 4 are whole and must parse.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[1], "{\"earl");
    EXPECT_EQ(lines[2].size(), 20u);
    for (const size_t whole : {size_t{0}, size_t{3}, size_t{4}})
        EXPECT_TRUE(common::parse_json_value(lines[whole]).ok()) << lines[whole];
    EXPECT_NE(lines[4].find("\"chunkIndex\":3"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::host
