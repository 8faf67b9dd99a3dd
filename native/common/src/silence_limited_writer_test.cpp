#include "quorvel/common/silence_limited_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <string>

#include "quorvel/common/unique_fd.h"

namespace quorvel::common {
namespace {

using namespace std::chrono_literals;

// A peer that stops reading: the writer fills the pipe, then fails once
// the pipe has taken nothing for the limit.
TEST(SilenceLimitedFdWriter, FailsWithItsMessageWhenThePeerTakesNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    ASSERT_EQ(fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
    SilenceLimitedFdWriter writer(write_end.get(), 500ms, "the peer read nothing");
    const std::string bytes(1 << 20, 'x');
    const Status status = write_all(writer, bytes);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "the peer read nothing");
    EXPECT_TRUE(writer.went_silent());

    // Once the peer reads again, writing goes on.
    char drain[4096];
    ASSERT_GT(::read(read_end.get(), drain, sizeof drain), 0);
    SilenceLimitedFdWriter again(write_end.get(), 500ms, "the peer read nothing");
    auto written = again.write_some(std::span(bytes).first(16));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, 16u);
}

}  // namespace
}  // namespace quorvel::common
