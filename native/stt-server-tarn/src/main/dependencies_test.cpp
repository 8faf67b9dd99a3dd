// Both native dependencies link and start.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <whisper.h>

#include <string>

TEST(Dependencies, OnnxRuntimeCreatesAnEnvironment) {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "dependencies_test");
    // The exact comparison also pins the library release: linking against a different version
    // fails here even when the environment starts normally.
    EXPECT_EQ(std::string(Ort::GetVersionString()), "1.29.0");
}

TEST(Dependencies, WhisperReportsItsVersion) { EXPECT_EQ(std::string(whisper_version()), "1.9.1"); }
