/*
 * Runs the line reader over an in-memory source with adjustable piece sizes, checking that lines
 * come out the same however the bytes arrive, and that the end and errors are passed on.
 */
#include "quorvel/common/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::common {
namespace {

// Hands out its bytes a few at a time, then fails once if asked to.
class PieceReader : public ByteReader {
public:
    PieceReader(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    Result<size_t> read_some(std::span<char> buffer) override {
        // With a buffer of 4 and pieces of 3, a call gives 3 bytes, then fewer once less is left.
        const size_t n = std::min({buffer.size(), piece_, bytes_.size() - offset_});
        std::memcpy(buffer.data(), bytes_.data() + offset_, n);
        offset_ += n;
        if (n == 0 && fail_at_end) {
            fail_at_end = false;
            return Error("read failed");
        }
        return n;
    }
    bool fail_at_end = false;

private:
    std::string bytes_;
    size_t piece_;
    size_t offset_ = 0;
};

std::vector<std::string> all_lines(LineReader& reader) {
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        auto more = reader.read_line(line);
        // EXPECT rather than ASSERT, because ASSERT macros need a function returning void; the
        // check below then leaves the loop before a failed result is dereferenced.
        EXPECT_TRUE(more.ok());
        if (!more.ok() || !*more) break;
        lines.push_back(line);
    }
    return lines;
}

TEST(LineReader, SplitsAfterEachLineFeedWhateverThePieceAndBufferSizes) {
    const std::string input = "first\r\n\n{\"a\":1}\nlast without feed";
    const std::vector<std::string> expected = {"first\r\n", "\n", "{\"a\":1}\n",
                                               "last without feed"};
    // The input has 33 bytes, so a piece of 64 with the large buffer delivers it in one read,
    // while sizes of 1 force a refill for every byte.
    for (size_t piece : {1, 3, 64}) {
        for (size_t buffer : {1, 4, 4096}) {
            PieceReader source(input, piece);
            LineReader reader(source, buffer);
            EXPECT_EQ(all_lines(reader), expected) << "piece " << piece << " buffer " << buffer;
        }
    }
}

TEST(LineReader, EmptyStreamEndsAtOnceAndStaysEnded) {
    PieceReader source("", 8);
    LineReader reader(source);
    // Old content shows that the line is cleared even when nothing is read.
    std::string line = "stale";
    for (int i = 0; i < 2; ++i) {
        auto more = reader.read_line(line);
        ASSERT_TRUE(more.ok());
        EXPECT_FALSE(*more);
        EXPECT_EQ(line, "");
    }
}

TEST(LineReader, PassesReadErrorsOn) {
    PieceReader source("complete\npartial", 4);
    source.fail_at_end = true;
    LineReader reader(source, 4);
    std::string line;
    ASSERT_TRUE(reader.read_line(line).ok());
    EXPECT_EQ(line, "complete\n");
    // The third piece is "\npar", so this call first uses the buffered "par" and then meets the
    // error after "tial".
    auto failed = reader.read_line(line);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "read failed");
}

}  // namespace
}  // namespace quorvel::common
