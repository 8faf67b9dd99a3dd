/*
 * Tests the writing side on a real file system: files written in place, files replaced through a
 * temporary one, files opened for append, and folder creation. Each test prepares dir_, calls one
 * or more of the functions and reads the outcome back with read_whole_file or from the folder's
 * listing. The cases lean on what may already stand at a name, such as longer content, a folder, a
 * link, a FIFO or a half-written line. Permissions, error texts and leftover names are checked as
 * strictly as content.
 */
#include "quorvel/common/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

class FileWrite : public testing_support::ScratchDirectoryTest {};

TEST_F(FileWrite, WholeFileReplacesLongerContentWithUmaskedMode) {
    const std::string path = dir_ / "out.txt";
    ASSERT_TRUE(write_whole_file(path, "a much longer first content").ok());
    ASSERT_TRUE(write_whole_file(path, "short").ok());
    auto bytes = read_whole_file(path);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "short");

    // umask can be read only by setting it, so it is set to 0 and put back at once. The mask
    // belongs to the whole process, and a file made between the two calls would get the wrong
    // mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mode asked for is 0666 and the mask takes bits away: a mask of 022 leaves 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// Sorted because a directory iterator promises no order. Names with a leading dot are listed too,
// so a temporary file left by replace_whole_file would appear here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileWrite, ReplaceWholeFileLeavesOnlyTheNewContent) {
    const std::string path = dir_ / "metadata.json";
    ASSERT_TRUE(replace_whole_file(path, "a much longer first content").ok());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mode comes from reserve_temporary_path, which creates the temporary with 0666. The later
    // open in replace_file_atomically_with names 0644, but a mode counts only when a file is
    // created. A mask of 002 therefore gives 0664 here.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    for (const std::string& content : {std::string("short"), std::string()}) {
        ASSERT_TRUE(replace_whole_file(path, content).ok());
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"metadata.json"});
    }
}

TEST_F(FileWrite, ReplaceWholeFileFailuresKeepTheOldFileAndNoTemporary) {
    // The rename cannot put a file over a folder that holds something.
    fs::create_directories(dir_ / "taken" / "inner");
    // The temporary file is written in full before the rename fails, so the listing below also
    // proves that it was removed.
    auto over_folder = replace_whole_file(dir_ / "taken", "x");
    ASSERT_FALSE(over_folder.ok());
    EXPECT_EQ(over_folder.error().chain_text(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});

    // This one fails earlier: reserve_temporary_path cannot create its file in a folder that does
    // not exist.
    auto missing_folder = replace_whole_file(dir_ / "missing" / "x", "y");
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().chain_text(), "No such file or directory (os error 2)");
}

TEST_F(FileWrite, ConcurrentReplacementsOfOneFileNeverMix) {
    // Every reader sees one writer's whole content; temporary names never
    // collide, so no writer's bytes end up under another's rename.
    const std::string path = dir_ / "speaker-map.json";
    ASSERT_TRUE(replace_whole_file(path, std::string(1000, 'a')).ok());
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (char fill : {'b', 'c', 'd', 'e'}) {
        // `fill` is captured by value, since the loop variable changes and ends while the thread
        // runs. Failures go into an atomic flag that is checked after the join, as an ASSERT here
        // would leave only this lambda.
        writers.emplace_back([&, fill] {
            for (int i = 0; i < 50; ++i) {
                // Each writer uses a single letter and a length from 1000 to 1049, so a reader can
                // tell mixed or cut content without knowing whose it is.
                if (!replace_whole_file(path, std::string(1000 + i, fill)).ok()) failed = true;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        const std::string text(bytes->begin(), bytes->end());
        // Also makes sure that text[0] below exists.
        ASSERT_GE(text.size(), 1000u);
        EXPECT_EQ(text, std::string(text.size(), text[0]));
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"speaker-map.json"});
}

// What holds a file's name in a folder is never followed out of it, opened
// or waited on: a file written in place replaces a link, a FIFO (read by
// someone or not), a socket or a device with a new file; an append refuses
// them; replace_if_not_regular_file puts only the new lines in their place.
TEST_F(FileWrite, FolderFilesAreNotFollowedOpenedOrWaitedOn) {
    const std::string outside = dir_ / "outside.txt";
    ASSERT_TRUE(write_whole_file(outside, "keep").ok());
    // A reader holds this FIFO open, so that an open for writing would
    // succeed and the writes would fill the pipe and wait for good.
    const std::string read_fifo = dir_ / "read-fifo";
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
    // Opened without blocking, or the open would wait for a writer.
    const int fifo_reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);

    enum class Kind { Link, Fifo, ReadFifo, Socket, Device };
    // Puts one kind of entry at `path` and returns false when the system did not allow it, so the
    // loop can skip that kind.
    const auto make = [&](Kind kind, const std::string& path) {
        switch (kind) {
            case Kind::Link:
                fs::create_symlink(outside, path);
                return true;
            case Kind::Fifo:
                return ::mkfifo(path.c_str(), 0600) == 0;
            case Kind::ReadFifo:
                // A hard link is a second name for the same FIFO, so the reader opened above
                // counts for this name too.
                fs::create_hard_link(read_fifo, path);
                return true;
            case Kind::Socket: {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                // One byte is held back so that the zeroed sun_path keeps its terminator.
                path.copy(address.sun_path, sizeof address.sun_path - 1);
                // Binding creates the socket's entry in the folder, and the entry stays after the
                // descriptor is closed.
                const bool bound =
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                ::close(fd);
                return bound;
            }
            case Kind::Device:
                // The device behind /dev/full; only a privileged user may make one.
                return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
        }
        return false;
    };
    for (const Kind kind : {Kind::Link, Kind::Fifo, Kind::ReadFifo, Kind::Socket, Kind::Device}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::string written = dir_ / ("written-" + std::to_string(static_cast<int>(kind)));
        if (!make(kind, written)) continue;
        ASSERT_TRUE(write_whole_file(written, "new").ok());
        // symlink_status looks at the entry itself; a link to a regular file would pass a plain
        // status check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
        EXPECT_EQ(fs::file_size(written), 3u);

        const std::string appended = dir_ / ("appended-" + std::to_string(static_cast<int>(kind)));
        // Asserted rather than skipped, because the same kind could be made a moment ago.
        ASSERT_TRUE(make(kind, appended));
        // O_NOFOLLOW refuses the link at the open. An entry that does open, such as the FIFO that
        // has a reader, is turned away by check_regular before a byte is written.
        EXPECT_FALSE(open_regular_file_for_append(appended).ok());
        auto replaced = replace_if_not_regular_file(appended, "line\n");
        ASSERT_TRUE(replaced.ok()) << replaced.error().chain_text();
        EXPECT_TRUE(*replaced);
        auto bytes = read_whole_file(appended);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "line\n");
    }
    // For a regular file the function returns false and writes nothing, leaving the append to the
    // caller.
    auto regular = replace_if_not_regular_file(outside, "more");
    ASSERT_TRUE(regular.ok());
    EXPECT_FALSE(*regular);

    char buffer[8];
    // Zero also means that no writer still holds the FIFO; with one open, this non-blocking read
    // would fail with EAGAIN.
    EXPECT_EQ(::read(fifo_reader, buffer, sizeof buffer), 0);  // nothing was written into it
    ::close(fifo_reader);
    // Neither the writes through the links nor the "more" above reached this file.
    auto bytes = read_whole_file(outside);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "keep");

    // A folder stays, and the write fails.
    fs::create_directory(dir_ / "folder");
    // remove_if_special leaves folders alone, and opening one for writing fails.
    EXPECT_FALSE(create_or_truncate_file(dir_ / "folder").ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

// A last line cut short by a failed write is ended before the next one.
TEST_F(FileWrite, PartialLastLineIsEndedOnce) {
    for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {"{\"a\":1}\n", "{\"a\":1}\n"},
             {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n{\"b\":\n"},
             {"x", "x\n"},
         }) {
        SCOPED_TRACE(before);
        const std::string path = dir_ / "stt-chunks.jsonl";
        ASSERT_TRUE(write_whole_file(path, before).ok());
        // The descriptor must be readable as well, since end_partial_last_line looks at the last
        // byte before it writes. Append mode puts the line feed at the end.
        auto fd = open_regular_file_for_append(path);
        ASSERT_TRUE(fd.ok()) << fd.error().chain_text();
        ASSERT_TRUE(end_partial_last_line(fd->get()).ok());
        // The second call must change nothing. For "x" the first finds 'x' as the last byte and
        // makes "x\n"; the second finds the line feed and stops. An empty file has no line to end
        // and stays empty.
        ASSERT_TRUE(end_partial_last_line(fd->get()).ok());
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), after);
    }
}

TEST_F(FileWrite, DirectoriesWithParentsAndSystemErrors) {
    const std::string nested = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(create_directory_all(nested).ok());
    // Folders that already exist are not an error, so callers need not look first.
    ASSERT_TRUE(create_directory_all(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));

    ASSERT_TRUE(write_whole_file(dir_ / "file", "").ok());
    auto under_file = create_directory_all(dir_ / "file" / "sub");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().chain_text(), "Not a directory (os error 20)");

    // write_whole_file does not create missing parents; that is left to create_directory_all.
    auto missing_parent = write_whole_file(dir_ / "missing" / "x", "y");
    ASSERT_FALSE(missing_parent.ok());
    EXPECT_EQ(missing_parent.error().chain_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::common
