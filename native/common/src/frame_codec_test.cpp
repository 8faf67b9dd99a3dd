/*
 * Checks the frame codec against in-memory streams and real pipes. The in-memory reader and writer
 * move only a few bytes per call, so the codec's loops over partial transfers are exercised too.
 * Input frames are built with a local header helper rather than the codec's own encoder, so an
 * error in the byte order cannot cancel itself out. The cases cover the size limit, streams that
 * end early, frames that follow one another, and a failed write.
 */
#include "quorvel/common/frame_codec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel/common/unique_fd.h"

namespace quorvel::common {
namespace {

// Serves fixed bytes in pieces of at most `step`, then the end of stream.
class MemoryReader : public ByteReader {
public:
    explicit MemoryReader(std::string bytes, size_t step = 3)
        : bytes_(std::move(bytes)), step_(step) {}
    // Returns 0 once the bytes are used up, which is how the codec recognises the end of stream.
    // With the default step of 3, a four-byte length takes two reads, 3 bytes and then 1.
    Result<size_t> read_some(std::span<char> buffer) override {
        size_t n = std::min({buffer.size(), bytes_.size() - pos_, step_});
        std::copy_n(bytes_.data() + pos_, n, buffer.data());
        pos_ += n;
        return n;
    }
    size_t consumed() const { return pos_; }

private:
    std::string bytes_;
    size_t step_;
    size_t pos_ = 0;
};

class MemoryWriter : public ByteWriter {
public:
    Result<size_t> write_some(std::span<const char> bytes) override {
        size_t n = std::min<size_t>(bytes.size(), 7);  // force partial writes
        out.append(bytes.data(), n);
        return n;
    }
    std::string out;
};

std::string header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

TEST(FrameCodec, WritesBigEndianLengthThenPayload) {
    MemoryWriter writer;
    std::string payload(300, 'x');
    ASSERT_TRUE(write_frame(writer, payload).ok());
    ASSERT_EQ(writer.out.size(), 304u);
    // The explicit size of 4 is needed because the literal starts with zero bytes, at which a
    // plain C string would end. 300 is 0x012C.
    EXPECT_EQ(writer.out.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
    EXPECT_EQ(writer.out.substr(4), payload);
}

TEST(FrameCodec, LimitIsInclusiveForReadAndWrite) {
    std::string payload(STT_FRAME_MAX_BYTES, ' ');
    // The large step lets the 8 MiB payload arrive in few reads.
    MemoryReader ok_reader(header(STT_FRAME_MAX_BYTES) + payload, 1 << 20);
    FrameRead read = read_frame(ok_reader);
    EXPECT_EQ(read.kind, FrameRead::Kind::Frame);
    EXPECT_EQ(read.payload.size(), STT_FRAME_MAX_BYTES);

    MemoryReader big_reader(header(STT_FRAME_MAX_BYTES + 1) + "rest");
    read = read_frame(big_reader);
    EXPECT_EQ(read.kind, FrameRead::Kind::TooLarge);
    EXPECT_EQ(read.error.message(), "frame too large: 8388609 bytes (max 8388608)");
    EXPECT_EQ(big_reader.consumed(), 4u);  // the payload is left unread

    MemoryWriter writer;
    payload.push_back(' ');
    Status status = write_frame(writer, payload);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "payload too large: 8388609 bytes (max 8388608)");
    // A refused payload must not leave even its length on the stream, or the peer would wait for
    // bytes that never come.
    EXPECT_TRUE(writer.out.empty());
}

TEST(FrameCodec, CallerChosenLimitReplacesTheDefault) {
    MemoryReader ok_reader(header(5) + "12345");
    EXPECT_EQ(read_frame(ok_reader, 5).payload, "12345");

    MemoryReader big_reader(header(6) + "123456");
    FrameRead read = read_frame(big_reader, 5);
    EXPECT_EQ(read.kind, FrameRead::Kind::TooLarge);
    EXPECT_EQ(read.error.message(), "frame too large: 6 bytes (max 5)");

    MemoryWriter writer;
    Status status = write_frame(writer, "123456", 5);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "payload too large: 6 bytes (max 5)");
    EXPECT_TRUE(writer.out.empty());
}

TEST(FrameCodec, EndOfStreamInsideLengthIsCleanInsidePayloadIsAnError) {
    struct Case {
        std::string bytes;
        FrameRead::Kind kind;
        std::string message;
    };
    // In turn: no bytes, half a length, 10 of 100 promised payload bytes, and a zero length, which
    // is a valid empty frame and not the end of input.
    const std::vector<Case> cases = {
        {"", FrameRead::Kind::EndOfInput, ""},
        {std::string("\x00\x00", 2), FrameRead::Kind::EndOfInput, ""},
        {header(100) + std::string(10, 'a'), FrameRead::Kind::InputError,
         "failed to fill whole buffer"},
        {header(0), FrameRead::Kind::Frame, ""},
    };
    for (const Case& c : cases) {
        MemoryReader reader(c.bytes);
        FrameRead read = read_frame(reader);
        EXPECT_EQ(read.kind, c.kind) << c.bytes.size();
        if (!c.message.empty()) {
            EXPECT_EQ(read.error.message(), c.message);
        }
    }
}

TEST(FrameCodec, ConsecutiveFramesOverAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdReader reader{UniqueFd(fds[0])};
    {
        // The inner scope ends the writer's life before the reads, so the last read meets the end
        // of the pipe instead of waiting for more.
        FdWriter writer{UniqueFd(fds[1])};
        ASSERT_TRUE(write_frame(writer, "{\"a\":1}").ok());
        ASSERT_TRUE(write_frame(writer, "[]").ok());
    }
    // One buffered reader serves all three reads, since it may already hold bytes of the next
    // frame.
    BufferedReader buffered(reader);
    EXPECT_EQ(read_frame(buffered).payload, "{\"a\":1}");
    EXPECT_EQ(read_frame(buffered).payload, "[]");
    EXPECT_EQ(read_frame(buffered).kind, FrameRead::Kind::EndOfInput);
}

TEST(FrameCodec, WriteToClosedPipeFailsWithThePlatformText) {
    // By default SIGPIPE would end the test process; when ignored, the write fails with EPIPE,
    // which is 32 on Linux.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FdWriter writer{UniqueFd(fds[1])};
    Status status = write_frame(writer, "{}");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quorvel::common
