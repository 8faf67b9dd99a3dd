// The server program on inputs whose size or kind the client chooses: rates
// that would multiply a request or a file without limit, and paths that are
// not files. Each is refused with the protocol's error, on both backends,
// and the server goes on serving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/json_float_format.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/testing/scratch_directory.h"
#include "quorvel/common/wav_header.h"
#include "support/protocol_helpers.h"
#include "support/server_process.h"
#include "support/traced_child.h"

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

// The bytes of a finished mono file at `rate` whose "data" chunk is empty
// and is followed by a "LIST" chunk holding `list` (its RIFF size counting
// that chunk).
std::vector<uint8_t> empty_data_then_list(uint32_t rate, const std::vector<uint8_t>& list) {
    const auto header = common::make_pcm16_wav_header(rate, 1, 0);
    std::vector<uint8_t> bytes(header.size() + 8 + list.size());
    auto put_u32 = [&bytes](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i));
    };
    std::copy(header.begin(), header.end(), bytes.begin());
    const char tag[] = "LIST";
    std::copy(tag, tag + 4, bytes.begin() + header.size());
    put_u32(header.size() + 4, uint32_t(list.size()));
    std::copy(list.begin(), list.end(), bytes.begin() + header.size() + 8);
    put_u32(4, uint32_t(bytes.size() - 8));
    return bytes;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(common::replace_file_atomically(path, path.string() + ".writing", bytes).ok());
}

// A mono file at `rate` whose `data_bytes` of silence are a hole: it costs
// no disk however long it is.
void write_sparse_wav(const fs::path& path, uint32_t rate, uint64_t data_bytes) {
    const auto header = common::make_pcm16_wav_header(rate, 1, data_bytes);
    write_bytes(path, {header.begin(), header.end()});
    ASSERT_EQ(::truncate(path.c_str(), off_t(header.size() + data_bytes)), 0);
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

TEST_P(SttServerInputs, AnEmptyDataChunkBeforeAnotherChunkHoldsNoAudio) {
    common::testing_support::ScratchDirectory dir("stt_server_inputs");
    // Read as audio, the 2 MB after the empty chunk would be refused as
    // too long at 1 Hz.
    const fs::path path = dir.path() / "empty.wav";
    write_bytes(path, empty_data_then_list(1, std::vector<uint8_t>(2'000'000, 0x7f)));

    ServerProcess server(server_options(GetParam()));
    const JsonValue answered = answer(server, "f", "transcribe_file",
                                      configuration_json() + "," + file_path_json(path.string()));
    ASSERT_TRUE(answered.find("success")->as_bool()) << error_of(answered);
    EXPECT_TRUE(answered.find("segments")->as_array().empty());
    EXPECT_EQ(server.wait_exit(), 0);
}

// A file long enough that its working copies would not fit beside each
// other in the address space the server is given, served by both backends.
TEST_P(SttServerInputs, LongFilesAreRefusedFromTheHeaderOrReadWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    common::testing_support::ScratchDirectory dir("stt_server_inputs");
    constexpr uint64_t GIB = uint64_t{1} << 30;
    // 6 hours at 48 kHz: 716 MB at 16 kHz.
    const fs::path hours = dir.path() / "hours.wav";
    write_sparse_wav(hours, 48000, GIB);
    // 12.4 hours at 48 kHz, inside every bound: 2.9 GB at 16 kHz.
    const fs::path day = dir.path() / "day.wav";
    write_sparse_wav(day, 48000, 4 * GIB);
    // One frame more than 2^31 at 16 kHz: over the bound.
    const fs::path over = dir.path() / "over.wav";
    write_sparse_wav(over, 16000, 4 * GIB + 2);

    ServerProcess::Options options = server_options(GetParam());
    options.program = "/usr/bin/prlimit";
    options.args = {"--as=" + std::to_string(2 * GIB), QUORVEL_STT_SERVER_PATH};
    // A detector path that cannot be loaded ends the job right after the
    // file has been read, without minutes of voice activity.
    options.extra_env.push_back("QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH=/");
    ServerProcess server(options);
    expect_health_answers(server, "h0");
    const std::vector<pid_t> workers = server.children();

    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {hours, "failed to load Silero ONNX VAD model at /"},
        {day, "failed to read WAV file at " + day.string() +
                  ": not enough memory for 715827883 samples at 16 kHz"},
        {over,
         "unsupported WAV format for local STT: WAV audio of 2147483649 frames at 16000 Hz "
         "is too long to resample to 16 kHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const std::string error =
            error_of(answer(server, "f", "transcribe_file",
                            configuration_json() + "," + file_path_json(c.path.string())));
        EXPECT_EQ(error.rfind("runtime_error: " + c.error, 0), 0u) << error;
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

TEST(SttServerEchoInputs, AFailedReadOfAHeaderIsTheFilesFailureNotItsFormats) {
    common::testing_support::ScratchDirectory dir("stt_server_echo_inputs");
    const fs::path microphone = dir.path() / "microphone.wav";
    write_silent_wav(microphone, 48000, 16000);
    const fs::path reference = dir.path() / "reference.wav";
    write_silent_wav(reference, 48000, 16000);
    const fs::path output = dir.path() / "out.wav";
    const std::string log = (dir.path() / "strace.log").string();

    // The microphone file's first read, the one its header is walked
    // through, fails.
    ServerProcess::Options options = server_options();
    options.args = {"--cancel-echo", microphone.string(), reference.string(), output.string()};
    run_under_strace(options, {"-qq", "-o", log, "-P", microphone.string(), "-e", "trace=pread64",
                               "-e", "inject=pread64:error=EIO:when=1"});
    ServerProcess echo(options);
    const std::string report = echo.read_stderr();
    EXPECT_EQ(echo.wait_exit(), 1) << report;
    const auto traced = common::read_regular_file(log, 1 << 20);
    ASSERT_TRUE(traced.ok()) << "strace could not run the server (is ptrace allowed here?)";
    EXPECT_NE(std::string(traced->begin(), traced->end()).find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(report, "Error: failed to read " + microphone.string() +
                          "\n\nCaused by:\n    Input/output error (os error 5)\n");
    EXPECT_FALSE(fs::exists(output));
}

TEST(SttServerEchoInputs, AnEmptyMicrophoneDataChunkBeforeAnotherChunkHoldsNoAudio) {
    common::testing_support::ScratchDirectory dir("stt_server_echo_inputs");
    // 10 s of noise played on the loudspeaker, and the same bytes after the
    // microphone file's empty data chunk: read as audio they would be a
    // perfect echo.
    std::vector<int16_t> noise(160'000);
    uint32_t state = 1;
    for (int16_t& sample : noise) {
        state = state * 1664525u + 1013904223u;
        sample = int16_t(state >> 16);
    }
    std::vector<uint8_t> pcm;
    common::append_pcm16_le(pcm, noise);
    const fs::path microphone = dir.path() / "microphone.wav";
    write_bytes(microphone, empty_data_then_list(16000, pcm));
    const auto header = common::make_pcm16_wav_header(16000, 1, pcm.size());
    std::vector<uint8_t> reference_bytes(header.begin(), header.end());
    reference_bytes.insert(reference_bytes.end(), pcm.begin(), pcm.end());
    const fs::path reference = dir.path() / "reference.wav";
    write_bytes(reference, reference_bytes);
    const fs::path output = dir.path() / "out.wav";

    // The report line, written on standard output, is read with standard
    // error.
    ServerProcess::Options options = server_options();
    options.program = "/bin/sh";
    options.args = {"-c",
                    "exec \"$0\" \"$@\" >&2",
                    QUORVEL_STT_SERVER_PATH,
                    "--cancel-echo",
                    microphone.string(),
                    reference.string(),
                    output.string()};
    ServerProcess echo(options);
    const std::string report = echo.read_stderr();
    EXPECT_EQ(echo.wait_exit(), 0) << report;
    EXPECT_EQ(report,
              "{\"applied\":false,\"lagMilliseconds\":0.0,\"matchingWindows\":0,"
              "\"peakCorrelation\":0.0,\"processedSeconds\":0.0}\n");
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace quorvel::testing_support
