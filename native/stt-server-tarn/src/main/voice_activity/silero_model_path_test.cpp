/*
 * Checks the model search against real files in a scratch directory, mostly through hand-built
 * contexts so that the real environment plays no part. The fixture helpers create a file or
 * directory and return its path, which lets one call both set up a candidate and name the expected
 * answer. Only the last test goes through the process environment.
 */
#include "main/voice_activity/silero_model_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/common/testing/scratch_directory.h"

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;

class SileroModelPath : public common::testing_support::ScratchDirectoryTest {
protected:
    std::string file(const std::string& relative) {
        const fs::path path = dir_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "model";
        return path.string();
    }

    std::string dir(const std::string& relative) {
        fs::create_directories(dir_ / relative);
        return (dir_ / relative).string();
    }
};

TEST_F(SileroModelPath, SearchesVariablesThenProgramThenWorkingDirectory) {
    SileroSearchContext context{
        file("env/onnx.onnx"),
        file("env/vad.onnx"),
        (dir_ / "App/Contents/MacOS/server").string(),
        dir("work"),
    };
    const std::string expected[] = {
        *context.onnx_model_path_variable,
        *context.model_path_variable,
        file("App/Contents/MacOS/silero-vad.onnx"),
        file("App/Contents/Helpers/silero-vad.onnx"),
        file("work/.build/release-macos/Helpers/silero-vad.onnx"),
        file("work/native/stt-server-tarn/models/silero-vad.onnx"),
    };
    // All six files exist before the loop starts. Each pass removes the current winner, so the
    // next pass must fall through to the following place, and after six passes nothing is left to
    // find.
    for (const std::string& path : expected) {
        EXPECT_EQ(resolve_silero_model_path(context), path);
        fs::remove(path);
    }
    EXPECT_EQ(resolve_silero_model_path(context), std::nullopt);
}

TEST_F(SileroModelPath, SkipsVariablesThatDoNotQualify) {
    const std::string fallback = file("fallback.onnx");
    // The three values are empty, not valid UTF-8 and naming nothing on disk; each must give way
    // to the second variable.
    for (const std::string& bad :
         {std::string(), std::string("\xff\xfe"), (dir_ / "missing.onnx").string()}) {
        EXPECT_EQ(resolve_silero_model_path({bad, fallback, {}, {}}), fallback) << bad;
    }
    // Any existing path qualifies, a directory too, and comes back as set.
    const std::string directory = dir("models") + "//./";
    EXPECT_EQ(resolve_silero_model_path({directory, fallback, {}, {}}), directory);
}

TEST_F(SileroModelPath, CandidatesMustBeRegularFilesAfterLinks) {
    // A directory bearing the model's name sits beside the program and must be passed over for the
    // regular file in Helpers.
    dir("App/Contents/MacOS/silero-vad.onnx");
    const std::string helpers = file("App/Contents/Helpers/silero-vad.onnx");
    const SileroSearchContext context{{}, {}, (dir_ / "App/Contents/MacOS/server").string(), {}};
    EXPECT_EQ(resolve_silero_model_path(context), helpers);

    fs::create_directories(dir_ / "bin");
    fs::create_symlink(helpers, dir_ / "bin/silero-vad.onnx");
    // A dangling Helpers link sits in the bundle directory, yet the linked file beside the program
    // still wins. The result is the link's own path, not its target.
    fs::create_symlink(dir_ / "nowhere", dir_ / "Helpers");
    EXPECT_EQ(resolve_silero_model_path({{}, {}, (dir_ / "bin/server").string(), {}}),
              (dir_ / "bin/silero-vad.onnx").string());
}

TEST_F(SileroModelPath, FoundPathIsMadeValidUtf8) {
    file("bad\xff/silero-vad.onnx");
    const SileroSearchContext context{{}, {}, (dir_ / "bad\xff/server").string(), {}};
    // The single byte FF becomes the three-byte replacement character U+FFFD, so the result
    // differs from the name on disk.
    EXPECT_EQ(resolve_silero_model_path(context),
              (dir_ / "bad\xEF\xBF\xBD/silero-vad.onnx").string());
}

TEST_F(SileroModelPath, NoArgumentFormReadsTheEnvironment) {
    const std::string model = file("from-env.onnx");
    // This variable is tried first, so the answer does not depend on the test's working directory
    // or program location.
    const common::testing_support::ScopedEnvironmentVariable variable(
        "QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH", model);
    const auto found = resolve_silero_model_path();
    EXPECT_EQ(found, model);
}

}  // namespace
}  // namespace quorvel::stt
