/*
 * Checks how the request loop ends when its streams fail: a read error must come back after the
 * complete lines before it were answered, and a write error must come back from the first answer
 * that cannot be written. Both tests feed the loop from memory through a reader that ends in an
 * error instead of an end of input.
 */
#include "lib/host/host_request_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/protocol/host_output_test_support.h"

namespace quorvel::host {
namespace {

// Gives its bytes, then fails the next read.
class FailingAfterReader : public common::ByteReader {
public:
    explicit FailingAfterReader(std::string bytes) : bytes_(std::move(bytes)) {}
    common::Result<size_t> read_some(std::span<char> buffer) override {
        // Returning 0 would mean a normal end of input, and the loop would then finish with
        // success.
        if (offset_ == bytes_.size()) return common::Error("Input/output error (os error 5)");
        const size_t n = std::min(buffer.size(), bytes_.size() - offset_);
        std::memcpy(buffer.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string bytes_;
    size_t offset_ = 0;
};

TEST(HostRequestLoop, ReadErrorEndsTheLoopWithThatErrorAfterTheLinesBeforeIt) {
    // The second request has no newline, so the loop has to read again to complete it and meets
    // the error. Only request 1 is answered.
    FailingAfterReader input("{\"id\":\"1\",\"command\":\"audioLevel\"}\n{\"id\":\"2\"");
    testing_support::StringWriter output;
    const common::Status outcome = run_host_request_loop(input, output);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().report(), "Error: Input/output error (os error 5)\n");
    EXPECT_EQ(output.text,
              "{\"type\":\"response\",\"id\":\"1\",\"ok\":true,"
              "\"payload\":{\"audioLevel\":0.0}}\n");
}

TEST(HostRequestLoop, WriteErrorOfAnAnswerEndsTheLoop) {
    // The first line already calls for an answer. The expected error is the writer's, which shows
    // that the loop stopped there and did not run on to the reader's error.
    FailingAfterReader input("{}\n{\"id\":\"1\",\"command\":\"shutdown\"}\n");
    testing_support::FailingWriter output;
    const common::Status outcome = run_host_request_loop(input, output);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().chain_text(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace quorvel::host
