/*
 * Pins the exact text that Error produces and the way Result carries a value or an error through
 * context().
 */
#include "quorvel/common/error.h"

#include <gtest/gtest.h>

#include "quorvel/common/result.h"

namespace quorvel::common {
namespace {

TEST(Error, ChainTextJoinsOutermostFirst) {
    Error e = Error("root").context("middle").context("outer");
    EXPECT_EQ(e.message(), "outer");
    EXPECT_EQ(e.chain_text(), "outer: middle: root");
}

TEST(Error, ReportForms) {
    EXPECT_EQ(Error("alone").report(), "Error: alone\n");
    // A single cause is indented by four spaces and gets no number.
    EXPECT_EQ(Error("No such file").context("failed to spawn STT worker process").report(),
              "Error: failed to spawn STT worker process\n\nCaused by:\n    No such file\n");
    // With two causes the numbering starts at 0 for the message right below the outermost one.
    EXPECT_EQ(Error("c").context("b").context("a").report(),
              "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(Result, CarriesValueOrContextualisedError) {
    Result<int> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    Result<int> bad = Error("inner");
    Result<int> wrapped = std::move(bad).context("outer");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().chain_text(), "outer: inner");
    // A default-constructed Status counts as success, which functions returning {} depend on.
    Status done;
    EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace quorvel::common
