/*
 * Runs the strict and the lenient read over the same set of paths: a regular file, a link, a FIFO,
 * a folder, a missing name and an oversized file. Each result is flattened to one string so that a
 * table can hold texts and errors alike. A file exactly at the bound is checked separately by its
 * size.
 */
#include "lib/meeting/meeting_file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quorvel/common/file_io.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::host {
namespace {

namespace fs = std::filesystem;
using common::testing_support::ScratchDirectory;

// Only a regular file within the bound is read; what else stands at the
// path counts as empty where the caller allows it, and only a file past
// the bound is an error there too.
TEST(MeetingFileRead, ReadsOnlyTheRegularFileWithinTheBound) {
    ScratchDirectory dir;
    const std::string text = dir.write_file("transcript.jsonl", "{\"id\":\"a\"}\n").string();
    const std::string link = (dir.path() / "link.jsonl").string();
    fs::create_symlink(text, link);
    const std::string fifo = (dir.path() / "fifo.jsonl").string();
    // Nothing ever writes to this FIFO, so a read that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string at_bound = dir.write_file("at-bound.json", "").string();
    // Truncating upwards sets the size without writing any data, which makes a file of exactly 64
    // MiB cheap to create.
    ASSERT_EQ(::truncate(at_bound.c_str(), static_cast<off_t>(MEETING_FILE_MAX_BYTES)), 0);
    const std::string huge = dir.write_file("huge.json", "").string();
    // 1 << 40 is 1099511627776 bytes, the number expected in the message below. Reading such a
    // file before checking its size would not be practical.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
    const std::string too_large = huge + ": file too large: 1099511627776 bytes (max " +
                                  std::to_string(MEETING_FILE_MAX_BYTES) + ")";

    const struct {
        std::string path;
        std::string read;  // the text, or "error: " and the error
        std::string or_empty;
    } cases[] = {
        {text, "{\"id\":\"a\"}\n", "{\"id\":\"a\"}\n"},
        {link, std::string("error: ") + common::NOT_A_REGULAR_FILE_TEXT, ""},
        {fifo, std::string("error: ") + common::NOT_A_REGULAR_FILE_TEXT, ""},
        {dir.path().string(), std::string("error: ") + common::NOT_A_REGULAR_FILE_TEXT, ""},
        {(dir.path() / "missing").string(), "error: No such file or directory (os error 2)", ""},
        {huge, "error: " + too_large, "error: " + too_large},
    };
    const auto shown = [](const common::Result<std::string>& result) {
        return result.ok() ? *result : "error: " + result.error().chain_text();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(shown(read_meeting_file(c.path)), c.read);
        EXPECT_EQ(shown(read_meeting_file_or_empty(c.path)), c.or_empty);
    }
    auto bounded = read_meeting_file(at_bound);
    ASSERT_TRUE(bounded.ok()) << bounded.error().chain_text();
    // The bound is inclusive: only a larger file is refused.
    EXPECT_EQ(bounded->size(), MEETING_FILE_MAX_BYTES);
}

}  // namespace
}  // namespace quorvel::host
