/*
 * Checks the health report and its joined error text against real files, a directory, a dangling
 * link and paths that do not exist. Expected issues are compared as whole lists, which fixes their
 * wording and their order.
 */
#include "main/commands/runtime_health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "main/sessions/session_test_support.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;

class RuntimeHealthTest : public common::testing_support::ScratchDirectoryTest {
protected:
    void SetUp() override {
        model_ = (dir_ / "model.bin").string();
        std::ofstream(model_) << "x";
        // The link itself exists but its target does not, so a check that did not follow links
        // would wrongly find it.
        fs::create_symlink(dir_ / "missing-target", dir_ / "dangling");
    }

    // Replaces just the path, the one configuration field these tests vary.
    TranscriptionConfiguration with_model(const std::string& path) {
        auto configuration = testing_support::test_configuration();
        configuration.modelPath = path;
        return configuration;
    }

    std::string model_;
};

TEST_F(RuntimeHealthTest, ReportsIssuesModelFirst) {
    const std::string dangling = (dir_ / "dangling").string();
    const std::string directory = dir_.string();
    // An absent configuration and an empty path give the same issue. The path with a zero byte is
    // built with an explicit length of 3, since a plain literal would be cut to a.
    const struct {
        std::optional<TranscriptionConfiguration> configuration;
        std::optional<std::string> silero;
        std::vector<std::string> issues;
    } cases[] = {
        {with_model(model_), model_, {}},
        // Any kind of file that exists will do.
        {with_model(directory), directory, {}},
        {std::nullopt, model_, {"No managed local STT model is selected."}},
        {with_model(""), model_, {"No managed local STT model is selected."}},
        {with_model("/no/such/model.bin"),
         model_,
         {"The selected local STT model is missing from disk at `/no/such/model.bin`."}},
        {with_model(dangling),
         model_,
         {"The selected local STT model is missing from disk at `" + dangling + "`."}},
        {with_model(std::string("a\0b", 3)),
         model_,
         {"The selected local STT model is missing from disk at `" + std::string("a\0b", 3) +
          "`."}},
        {with_model(model_),
         std::nullopt,
         {"The required Silero ONNX VAD model is missing from disk."}},
        {with_model(model_),
         "/no/vad.onnx",
         {"The required Silero ONNX VAD model is missing from disk at `/no/vad.onnx`."}},
        {std::nullopt,
         std::nullopt,
         {"No managed local STT model is selected.",
          "The required Silero ONNX VAD model is missing from disk."}},
    };
    for (const auto& c : cases) {
        RuntimeHealth health = runtime_health(c.configuration, c.silero);
        EXPECT_EQ(health.runtimeVersion, "local-stt-server-v2");
        EXPECT_EQ(health.backendName, "whisper.cpp embedded + Silero ONNX VAD");
        EXPECT_EQ(health.issues, c.issues);
        // The flag must agree with the list in each case: available exactly when no issue is
        // expected.
        EXPECT_EQ(health.backendAvailable, c.issues.empty());
    }
}

// With no issues the result is absent, not an empty string. With two, a single space joins them
// and none is added at the end.
TEST_F(RuntimeHealthTest, IssuesErrorJoinsWithSingleSpaces) {
    EXPECT_EQ(runtime_issues_error(with_model(model_), model_), std::nullopt);
    EXPECT_EQ(runtime_issues_error(with_model("/m"), std::nullopt),
              "The selected local STT model is missing from disk at `/m`. "
              "The required Silero ONNX VAD model is missing from disk.");
}

}  // namespace
}  // namespace quorvel::stt
