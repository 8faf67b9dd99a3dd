/*
 * Tests the scratch folder and the scoped environment variable by letting objects go out of scope
 * and checking what is left. In the environment cases an outer object sets up the state that the
 * inner one must restore.
 */
#include "quorvel/common/testing/scratch_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quorvel/common/testing/scoped_environment_variable.h"

namespace quorvel::common::testing_support {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirectory, EachIsFreshAndGoesWithEverythingInIt) {
    fs::path kept;
    {
        const ScratchDirectory first;
        const ScratchDirectory second("other");
        // Copied out of the block so that the path can be checked once first is gone.
        kept = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(fs::is_directory(first.path()));
        EXPECT_TRUE(fs::is_empty(first.path()));
        // write_file does not make parent folders, so they come first. The nesting also makes the
        // removal go more than one level deep.
        fs::create_directories(first.path() / "inner" / "deeper");
        first.write_file("inner/deeper/note", "text");
        const fs::path script = first.write_script("run", "exit 3\n");
        EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(first.file("run"), script.string());
    }
    EXPECT_FALSE(fs::exists(kept));
}

// Keeps an unset variable (nullopt) apart from an empty one, which the case that starts from ""
// depends on.
std::optional<std::string> current(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnvironmentVariable, PutsBackWhatWasThereIncludingNothing) {
    const char* const NAME = "QUORVEL_SCOPED_ENVIRONMENT_TEST";
    ::unsetenv(NAME);
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> during;
    };
    for (const Case& c : {Case{std::nullopt, "set"}, Case{std::nullopt, std::nullopt},
                          Case{"old", "new"}, Case{"old", std::nullopt}, Case{"", "x"}}) {
        SCOPED_TRACE(c.before.value_or("<unset>") + " -> " + c.during.value_or("<unset>"));
        std::optional<ScopedEnvironmentVariable> before;
        // With no earlier value the variable is already unset, so no outer object is needed.
        if (c.before) before.emplace(NAME, c.before);
        {
            const ScopedEnvironmentVariable during(NAME, c.during);
            EXPECT_EQ(current(NAME), c.during);
        }
        EXPECT_EQ(current(NAME), c.before);
        // Ending the outer object must unset the name again, which the next case relies on.
        before.reset();
        EXPECT_EQ(current(NAME), std::nullopt);
    }
}

}  // namespace
}  // namespace quorvel::common::testing_support
