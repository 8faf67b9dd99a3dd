/*
 * Checks the full write, the read at an offset and their failures on a temporary file and on
 * /dev/full.
 */
#include "quorvel/common/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quorvel/common/unique_fd.h"

namespace quorvel::common {
namespace {

TEST(FdIo, WritesAllThenReadsExactlyOrReportsTheEnd) {
    char name[] = "/tmp/quorvel-fd-io-XXXXXX";
    UniqueFd fd(::mkstemp(name));
    ASSERT_TRUE(fd.valid());
    // Larger than a single small write, with contents that vary, so that bytes read from a wrong
    // offset are likely to show.
    std::vector<uint8_t> bytes(300000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(write_all(fd.get(), bytes).ok());

    std::vector<uint8_t> middle(1000);
    ASSERT_TRUE(pread_exact(fd.get(), 123456, middle).ok());
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), bytes.begin() + 123456));

    // Ten bytes are left for a request of 1000.
    const auto past_end = pread_exact(fd.get(), bytes.size() - 10, middle);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message(), "unexpected end of file");

    // Writes to this device fail with ENOSPC.
    UniqueFd full(::open("/dev/full", O_WRONLY));
    EXPECT_FALSE(write_all(full.get(), bytes).ok());
    ::unlink(name);
}

}  // namespace
}  // namespace quorvel::common
