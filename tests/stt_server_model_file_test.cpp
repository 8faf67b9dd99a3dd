// The server program with broken model files, against both backends: a
// model cut short anywhere is refused with the reason, the server goes on,
// and the whole model still loads and transcribes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main/recognition/model_file/whisper_model_file.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"
#include "support/protocol_helpers.h"
#include "support/server_process.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

// Feeds a running server model paths it must refuse and compares each error, as a whole string,
// with the text expected for that path. For cut models the expected reason comes from running
// check_whisper_model_file in the test on the same leading bytes, so the wording is not repeated
// here. One file is shortened in place through the lengths from cut_sizes, then written back
// whole, and the same server process must prepare it and transcribe with it. The second test gives
// paths that are not regular files.
std::string model_configuration_json(const std::string& model_path) {
    std::string json = "\"configuration\":{\"modelIdentifier\":\"random\",\"modelPath\":";
    common::append_json_string(json, model_path);
    return json + ",\"language\":\"en\"}";
}

// Gives a bare member without braces, so callers can join it to the configuration with a comma.
std::string file_path_json(const std::string& path) {
    std::string json = "\"filePath\":";
    common::append_json_string(json, path);
    return json;
}

// The first three seconds of jfk.wav, which hold speech: the model is
// needed, so transcribe_file loads it.
void write_speech_wav(const std::string& path) {
    auto jfk = common::read_whole_file(QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav");
    ASSERT_TRUE(jfk.ok());
    std::vector<int16_t> samples =
        common::decode_pcm16_le(std::span(*jfk).subspan(common::WAV_HEADER_BYTES));
    // The min keeps a shorter recording at its own length, since resize would pad it with zeros.
    // At most 3 * 16000 = 48,000 samples remain, which the header below counts as 96,000 bytes.
    samples.resize(std::min<size_t>(samples.size(), 3 * 16000));
    const auto header = common::make_pcm16_wav_header(16000, 1, uint32_t(samples.size() * 2));
    std::vector<uint8_t> wav(header.begin(), header.end());
    common::append_pcm16_le(wav, samples);
    ASSERT_TRUE(common::replace_file_atomically(path, path + ".tmp", wav).ok());
}

// Every region boundary of the model and points inside each region, with
// the few sizes seen to break the library before the check, largest first.
std::vector<uint64_t> cut_sizes(const stt::WhisperModelFileLayout& layout, uint64_t whole) {
    // A cut of N keeps bytes 0 to N-1: mel_filters_end - 1 loses the last byte of that region,
    // while mel_filters_end keeps the region whole and drops everything after it.
    std::vector<uint64_t> cuts = {0,
                                  4,
                                  20,
                                  48,
                                  52,
                                  56,
                                  32188,
                                  layout.mel_filters_end - 1,
                                  layout.mel_filters_end,
                                  layout.mel_filters_end + 4,
                                  layout.mel_filters_end + 9,
                                  layout.vocabulary_end - 1};
    for (const stt::WhisperTensorExtent& t : layout.tensors) {
        // For each tensor: gone entirely, cut around the twelfth byte of its header, header
        // without data, half the data, and all but the last data byte.
        for (uint64_t cut :
             {t.header_offset, t.header_offset + 11, t.header_offset + 12, t.data_offset - 1,
              t.data_offset, (t.data_offset + t.data_end) / 2, t.data_end - 1}) {
            cuts.push_back(cut);
        }
    }
    cuts.push_back(whole - 1);
    // Descending order matters because the test truncates one file in place: lengthening it again
    // would fill it with zeros, not model bytes. Sorting also puts equal cuts side by side, as
    // unique needs.
    std::sort(cuts.begin(), cuts.end(), std::greater<>());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

// GoogleTest builds a new fixture for every test and backend, so each run has its own directory
// and server.
class SttServerModelFileWhisperTest : public ::testing::TestWithParam<Backend> {
protected:
    // Sends one request and blocks for its answer. The check is EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    JsonValue call(const std::string& id, const std::string& command, const std::string& members) {
        EXPECT_TRUE(server_.send(request_json(id, command, members)));
        return parse(server_.receive_response(id));
    }

    // Declared first because the paths below are built from it; members are destroyed in reverse,
    // so the server goes before the directory.
    const common::testing_support::ScratchDirectory scratch_{"model-file"};
    const std::string model_ = scratch_.file("model.bin");
    const std::string wav_ = scratch_.file("speech.wav");
    ServerProcess server_{server_options(GetParam())};
};

TEST_P(SttServerModelFileWhisperTest, AModelCutAnywhereIsRefusedAndTheWholeModelStillTranscribes) {
    auto whole = common::read_whole_file(QUORVEL_TEST_WHISPER_MODEL);
    ASSERT_TRUE(whole.ok());
    // The uncut model must pass the check, so that later refusals can only come from the cut.
    auto layout = stt::check_whisper_model_file(stt::MemoryModelFileBytes(*whole));
    ASSERT_TRUE(layout.ok()) << layout.error().chain_text();
    ASSERT_TRUE(common::replace_file_atomically(model_, model_ + ".tmp", *whole).ok());
    write_speech_wav(wav_);
    const std::string configuration = model_configuration_json(model_);

    // transcribe_file too at one cut per region, and at the sizes that broke
    // the library (a GGML_ASSERT abort at 20 bytes, an "empty model" at 4,
    // 48 and 32,188 bytes, unbounded allocation after the vocabulary size).
    const std::vector<uint64_t> transcribed = {4,
                                               20,
                                               48,
                                               32188,
                                               layout->mel_filters_end + 4,
                                               layout->vocabulary_end - 1,
                                               layout->tensors[10].header_offset + 12,
                                               layout->tensors[10].data_offset,
                                               whole->size() - 1};
    int n = 0;
    for (uint64_t cut : cut_sizes(*layout, whole->size())) {
        // The path stays the same while the contents shrink, so one configuration string serves
        // every round.
        ASSERT_EQ(::truncate(model_.c_str(), off_t(cut)), 0);
        auto reason =
            stt::check_whisper_model_file(stt::MemoryModelFileBytes(std::span(*whole).first(cut)));
        ASSERT_FALSE(reason.ok()) << cut;
        const std::string refused = "runtime_error: failed to load whisper model at " + model_ +
                                    ": " + reason.error().chain_text();

        // One number per cut keeps ids distinct: p0 and f0 for the first, then p1.
        const std::string id = std::to_string(n++);
        EXPECT_EQ(error_of(call("p" + id, "prepare_model", configuration)), refused) << cut;
        if (std::find(transcribed.begin(), transcribed.end(), cut) != transcribed.end()) {
            EXPECT_EQ(error_of(call("f" + id, "transcribe_file",
                                    file_path_json(wav_) + "," + configuration)),
                      refused)
                << cut;
        }
    }

    // Truncation cannot bring bytes back, so the full contents are written again.
    ASSERT_TRUE(common::replace_file_atomically(model_, model_ + ".tmp", *whole).ok());
    JsonValue prepared = call("whole", "prepare_model", configuration);
    EXPECT_TRUE(prepared.find("success")->as_bool()) << to_json_string(prepared);
    JsonValue transcript =
        call("file", "transcribe_file", file_path_json(wav_) + "," + configuration);
    EXPECT_TRUE(transcript.find("success")->as_bool()) << to_json_string(transcript);
    EXPECT_NE(transcript.find("segments"), nullptr);

    EXPECT_TRUE(call("h", "health", "").find("success")->as_bool());
    // End of input is what lets the server exit, so it must come before the wait; stderr is read
    // once the process has ended.
    server_.close_input();
    EXPECT_EQ(server_.wait_exit(), 0);
    EXPECT_EQ(server_.read_stderr().find("[New"), std::string::npos);
}

TEST_P(SttServerModelFileWhisperTest, AModelPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the request.
    const std::string fifo = scratch_.file("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, scratch_.path().string()}) {
        EXPECT_EQ(
            error_of(call("p", "prepare_model", model_configuration_json(path))),
            "runtime_error: failed to load whisper model at " + path + ": not a regular file");
    }
    EXPECT_TRUE(call("h", "health", "").find("success")->as_bool());
    server_.close_input();
    EXPECT_EQ(server_.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SttServerModelFileWhisperTest,
                         ::testing::Values(Backend::Process, Backend::Inline),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             // The returned text becomes the suffix of the test name, so it must
                             // be unique per backend and hold no spaces or dashes.
                             return info.param == Backend::Process ? "Worker" : "InProcess";
                         });

}  // namespace
}  // namespace quorvel::testing_support
