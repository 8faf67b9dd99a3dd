#include "main/voice_activity/silero_model_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::stt {
namespace {

namespace fs = std::filesystem;

class SileroModelPath : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "silero_path_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string file(const std::string& relative) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "model";
        return path.string();
    }

    std::string dir(const std::string& relative) {
        fs::create_directories(root_ / relative);
        return (root_ / relative).string();
    }

    fs::path root_;
};

TEST_F(SileroModelPath, SearchesVariablesThenProgramThenWorkingDirectory) {
    SileroSearchContext context{
        file("env/onnx.onnx"),
        file("env/vad.onnx"),
        (root_ / "App/Contents/MacOS/server").string(),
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
    for (const std::string& path : expected) {
        EXPECT_EQ(resolve_silero_model_path(context), path);
        fs::remove(path);
    }
    EXPECT_EQ(resolve_silero_model_path(context), std::nullopt);
}

TEST_F(SileroModelPath, SkipsVariablesThatDoNotQualify) {
    const std::string fallback = file("fallback.onnx");
    for (const std::string& bad :
         {std::string(), std::string("\xff\xfe"), (root_ / "missing.onnx").string()}) {
        EXPECT_EQ(resolve_silero_model_path({bad, fallback, {}, {}}), fallback) << bad;
    }
    // Any existing path qualifies, a directory too, and comes back as set.
    const std::string directory = dir("models") + "//./";
    EXPECT_EQ(resolve_silero_model_path({directory, fallback, {}, {}}), directory);
}

TEST_F(SileroModelPath, CandidatesMustBeRegularFilesAfterLinks) {
    dir("App/Contents/MacOS/silero-vad.onnx");
    const std::string helpers = file("App/Contents/Helpers/silero-vad.onnx");
    const SileroSearchContext context{{}, {}, (root_ / "App/Contents/MacOS/server").string(), {}};
    EXPECT_EQ(resolve_silero_model_path(context), helpers);

    fs::create_directories(root_ / "bin");
    fs::create_symlink(helpers, root_ / "bin/silero-vad.onnx");
    fs::create_symlink(root_ / "nowhere", root_ / "Helpers");
    EXPECT_EQ(resolve_silero_model_path({{}, {}, (root_ / "bin/server").string(), {}}),
              (root_ / "bin/silero-vad.onnx").string());
}

TEST_F(SileroModelPath, FoundPathIsMadeValidUtf8) {
    file("bad\xff/silero-vad.onnx");
    const SileroSearchContext context{{}, {}, (root_ / "bad\xff/server").string(), {}};
    EXPECT_EQ(resolve_silero_model_path(context),
              (root_ / "bad\xEF\xBF\xBD/silero-vad.onnx").string());
}

TEST_F(SileroModelPath, NoArgumentFormReadsTheEnvironment) {
    const std::string model = file("from-env.onnx");
    ASSERT_EQ(::setenv("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH", model.c_str(), 1), 0);
    const auto found = resolve_silero_model_path();
    ::unsetenv("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH");
    EXPECT_EQ(found, model);
}

}  // namespace
}  // namespace quorvel::stt
