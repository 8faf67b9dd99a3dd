// The server program on inputs whose size or kind the client chooses: rates
// that would multiply a request or a file without limit, and paths that are
// not files. Each is refused with the protocol's error, on both backends,
// and the server goes on serving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/json_float_format.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"
#include "support/protocol_helpers.h"
#include "support/server_process.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

JsonValue answer(ServerProcess& server, const std::string& id, const std::string& command,
                 const std::string& members) {
    EXPECT_TRUE(server.send(request_json(id, command, members)));
    return parse(server.receive_response(id));
}

// `count` zero samples at `rate`, as request members.
std::string samples_json(size_t count, double rate) {
    std::string json = "\"sampleRate\":";
    common::append_json_f64(json, rate);
    json += ",\"pcmSamples\":[";
    for (size_t i = 0; i < count; ++i) json += i ? ",0" : "0";
    return json + "]";
}

// A mono PCM16 file of `frames` silent frames stored at `rate`.
void write_silent_wav(const fs::path& path, uint32_t frames, uint32_t rate) {
    const auto header = common::make_pcm16_wav_header(rate, 1, frames * 2);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + size_t{frames} * 2, 0);
    ASSERT_TRUE(common::replace_file_atomically(path, path.string() + ".writing", bytes).ok());
}

std::string file_path_json(const std::string& path) {
    std::string json = "\"filePath\":";
    common::append_json_string(json, path);
    return json;
}

void expect_health_answers(ServerProcess& server, const std::string& id) {
    EXPECT_TRUE(answer(server, id, "health", "").find("success")->as_bool());
}

class SttServerInputs : public ::testing::TestWithParam<Backend> {};

TEST_P(SttServerInputs, RatesThatWouldMultiplyARequestWithoutLimitAreRefused) {
    ServerProcess server(server_options(GetParam()));
    const std::string session = "\"sessionID\":\"s1\"," + configuration_json();
    ASSERT_TRUE(answer(server, "start", "start_session", session).find("success")->as_bool());
    const std::vector<pid_t> workers = server.children();

    // A million samples at 1 Hz would be 64 GB at 16 kHz.
    const std::string huge = session + "," + samples_json(1'000'000, 1.0);
    for (const std::string command : {"push_audio_chunk", "transcribe_chunk"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error_of(answer(server, command, command, huge)),
                  "runtime_error: audio of 1000000 samples at 1 Hz is too long to resample to "
                  "16 kHz");
    }
    // A small request at a low rate is still accepted: 100 samples at 1 Hz
    // are 1.6 million of silence.
    const std::string small = session + "," + samples_json(100, 1.0);
    for (const std::string command : {"push_audio_chunk", "transcribe_chunk"}) {
        SCOPED_TRACE(command);
        const JsonValue accepted = answer(server, command + "-small", command, small);
        EXPECT_TRUE(accepted.find("success")->as_bool()) << error_of(accepted);
    }
    expect_health_answers(server, "h");
    // The same worker served it all.
    EXPECT_EQ(server.children(), workers);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST_P(SttServerInputs, FilesThatAreNotRegularOrTooLongAtTheirRateAreRefused) {
    common::testing_support::ScratchDirectory dir("stt_server_inputs");
    const std::string fifo = (dir.path() / "fifo.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 2 MB stored at 1 Hz.
    const fs::path slow = dir.path() / "slow.wav";
    write_silent_wav(slow, 1'000'000, 1);

    ServerProcess server(server_options(GetParam()));
    expect_health_answers(server, "h0");
    const std::vector<pid_t> workers = server.children();
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        // Nobody writes the FIFO: its open must not wait for a writer.
        {fifo, "failed to read WAV file at " + fifo + ": not a regular file"},
        {"/dev/zero", "failed to read WAV file at /dev/zero: not a regular file"},
        {dir.path().string(),
         "failed to read WAV file at " + dir.path().string() + ": not a regular file"},
        {slow.string(),
         "unsupported WAV format for local STT: WAV audio of 1000000 frames at 1 Hz is too "
         "long to resample to 16 kHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of(answer(server, "f", "transcribe_file",
                                  configuration_json() + "," + file_path_json(c.path))),
                  "runtime_error: " + c.error);
        expect_health_answers(server, "h");
    }
    EXPECT_EQ(server.children(), workers);
    EXPECT_EQ(server.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SttServerInputs,
                         ::testing::Values(Backend::Process, Backend::Inline),
                         [](const auto& info) {
                             return info.param == Backend::Process ? "WorkerProcess" : "InProcess";
                         });

TEST(SttServerEchoInputs, TinyRatesAndPathsThatAreNotFilesEndWithTheReport) {
    common::testing_support::ScratchDirectory dir("stt_server_echo_inputs");
    const fs::path slow = dir.path() / "slow.wav";
    write_silent_wav(slow, 1'000'000, 1);
    const fs::path reference = dir.path() / "reference.wav";
    write_silent_wav(reference, 48000, 16000);
    const std::string fifo = (dir.path() / "fifo.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path output = dir.path() / "out.wav";

    const struct {
        std::string microphone;
        std::string report;
    } cases[] = {
        {slow.string(), "Error: invalid WAV " + slow.string() +
                            "\n\nCaused by:\n    WAV audio of 1000000 frames at 1 Hz is too long "
                            "to resample to 16 kHz\n"},
        {fifo, "Error: failed to read " + fifo + "\n\nCaused by:\n    not a regular file\n"},
        {"/dev/zero", "Error: failed to read /dev/zero\n\nCaused by:\n    not a regular file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.microphone);
        ServerProcess::Options options = server_options();
        options.args = {"--cancel-echo", c.microphone, reference.string(), output.string()};
        ServerProcess echo(options);
        EXPECT_EQ(echo.wait_exit(), 1);
        EXPECT_EQ(echo.read_stderr(), c.report);
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace
}  // namespace quorvel::testing_support
