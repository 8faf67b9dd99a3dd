// The server program under faults: its worker killed, its output closed,
// stalled or huge input, long runs of requests. Each must end the way the
// protocol says, never with a crash or a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/common/json_value.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/unique_fd.h"
#include "support/protocol_helpers.h"
#include "support/server_process.h"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using common::JsonValue;

void expect_health_answers(ServerProcess& server, const std::string& id) {
    ASSERT_TRUE(server.send(request_json(id, "health")));
    JsonValue health = parse(server.receive_response(id));
    EXPECT_TRUE(health.find("success")->as_bool());
    EXPECT_NE(health.find("health"), nullptr);
}

// Whether health lists the worker's loss, with the backend unavailable.
bool health_reports_stopped_worker(ServerProcess& server, const std::string& id) {
    EXPECT_TRUE(server.send(request_json(id, "health")));
    const JsonValue answer = parse(server.receive_response(id));
    const JsonValue* health = answer.find("health");
    if (health == nullptr) return false;
    bool listed = false;
    for (const JsonValue& issue : health->find("issues")->as_array()) {
        listed = listed || issue.as_string() == "The STT worker process has stopped.";
    }
    if (listed) {
        EXPECT_FALSE(health->find("backendAvailable")->as_bool()) << to_json_string(answer);
    }
    return listed;
}

pid_t only_worker(const ServerProcess& server) {
    const std::vector<pid_t> workers = server.children();
    EXPECT_EQ(workers.size(), 1u);
    return workers.empty() ? -1 : workers[0];
}

// One value of /proc/<pid>/status, in kB.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// User plus system time of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    // Fields after the command name, which is in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// The pipes a process holds, by the descriptor's link ("pipe:[inode]").
std::set<std::string> pipes_of(const fs::path& descriptors) {
    std::set<std::string> pipes;
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target.rfind("pipe:", 0) == 0) pipes.insert(target);
    }
    return pipes;
}

// The descriptor a worker writes its frames to: the pipe it holds beyond
// its standard streams (standard output itself points at standard error, so
// that no library's print can reach the frames) and beyond whatever it
// inherited from us; none until the worker has set its output up.
std::optional<std::string> frame_output_of(pid_t worker) {
    const fs::path descriptors = "/proc/" + std::to_string(worker) + "/fd";
    const std::set<std::string> ours = pipes_of("/proc/self/fd");
    std::set<std::string> standard;
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        std::error_code ignored;
        standard.insert(fs::read_symlink(descriptors / std::to_string(fd), ignored).string());
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(descriptors)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target.rfind("pipe:", 0) == 0 && !standard.count(target) && !ours.count(target)) {
            return entry.path().string();
        }
    }
    return std::nullopt;
}

// The worker's frame output, once the worker has set it up; empty when it
// never does.
std::string wait_for_frame_output(pid_t worker) {
    std::string output;
    wait_until([&] {
        output = frame_output_of(worker).value_or("");
        return !output.empty();
    });
    return output;
}

// Bytes written to the process's standard input (a pipe) and not yet read.
int queued_input_bytes(pid_t pid) {
    const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
    common::UniqueFd pipe(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int queued = 0;
    if (!pipe.valid() || ::ioctl(pipe.get(), FIONREAD, &queued) != 0) return -1;
    return queued;
}

TEST(SttServerFaults, WorkerKilledDuringTranscribeFile) {
    ServerProcess server(server_options());
    ASSERT_TRUE(server.send(request_json("p", "prepare_model", configuration_json())));
    ASSERT_TRUE(parse(server.receive_response("p")).find("success")->as_bool());
    const pid_t worker = only_worker(server);

    // Stopped, the worker cannot answer; it is killed only once the request
    // waits in its input, so the server is surely waiting for the reply.
    ASSERT_TRUE(stop_process(worker));
    std::string file_path;
    common::append_json_string(file_path, "/dev/null");
    ASSERT_TRUE(server.send(
        request_json("f", "transcribe_file", configuration_json() + ",\"filePath\":" + file_path)));
    ASSERT_TRUE(wait_until([&] { return queued_input_bytes(worker) > 0; }));
    ASSERT_EQ(kill(worker, SIGKILL), 0);

    JsonValue failed = parse(server.receive_response("f"));
    EXPECT_EQ(error_of(failed), "runtime_error: STT worker process stopped before replying");
    EXPECT_TRUE(health_reports_stopped_worker(server, "h"));
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(SttServerFaults, WorkerKilledWhileIdle) {
    ServerProcess server(server_options());
    EXPECT_FALSE(health_reports_stopped_worker(server, "h1"));
    const pid_t worker = only_worker(server);
    ASSERT_EQ(kill(worker, SIGKILL), 0);

    // Health knows before any request has failed, once the server has
    // reaped the worker: a killed worker's other threads may still hold its
    // pipes for a moment after its main thread shows as a zombie.
    int polls = 0;
    ASSERT_TRUE(wait_until(
        [&] { return health_reports_stopped_worker(server, "h2-" + std::to_string(polls++)); }));
    ASSERT_TRUE(server.send(request_json("p", "prepare_model", configuration_json())));
    EXPECT_EQ(error_of(parse(server.receive_response("p"))),
              "runtime_error: Broken pipe (os error 32)");
    EXPECT_TRUE(health_reports_stopped_worker(server, "h3"));
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(SttServerFaults, ABrokenWorkerFrameBetweenSessionsReachesTheClientWithoutASession) {
    ServerProcess server(server_options());
    expect_health_answers(server, "h1");
    const pid_t worker = only_worker(server);
    // A second writer on the idle worker's output pipe puts a frame there
    // that is not a response, as a broken worker would.
    const std::string worker_output = wait_for_frame_output(worker);
    ASSERT_FALSE(worker_output.empty());
    common::UniqueFd pipe(open(worker_output.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(pipe.valid()) << worker_output;
    const std::string frame = std::string{'\0', '\0', '\0', '\3'} + "abc";
    ASSERT_EQ(write(pipe.get(), frame.data(), frame.size()), ssize_t(frame.size()));
    pipe.reset();

    // Nothing more is sent: the loop's poll delivers it.
    EXPECT_EQ(server.receive().value_or(""),
              "{\"version\":4,\"id\":\"streaming-events\",\"success\":true,\"event\":"
              "{\"eventType\":\"error\",\"error\":{\"code\":\"runtime_error\",\"message\":"
              "\"invalid STT worker response JSON: expected value at line 1 column 1\"}},"
              "\"runtimeState\":{\"preparedModelIdentifier\":null,\"activeSessionID\":null}}");
    expect_health_answers(server, "h2");
    server.close_input();
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(SttServerFaults, AStoppedWorkerEndsWithItsKilledServer) {
    ServerProcess server(server_options());
    // Answered by the worker itself, so it has started up completely.
    ASSERT_TRUE(server.send(request_json("r", "reset_runtime")));
    ASSERT_TRUE(parse(server.receive_response("r")).find("success")->as_bool());
    const pid_t worker = only_worker(server);
    // Stopped, the worker can read nothing: only the kernel can end it.
    ASSERT_TRUE(stop_process(worker));
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    EXPECT_EQ(server.wait_exit(), -SIGKILL);
    const bool ended = wait_until_exited(worker);
    EXPECT_TRUE(ended) << "worker " << worker << " outlived";
    if (!ended) kill(worker, SIGKILL);
}

TEST(SttServerFaults, AWorkerAnswersEveryRequestItReadBeforeItsInputEnded) {
    // Model work queued behind a model load, then the end of the input: the
    // worker answers both requests in order, then ends cleanly. (Its
    // server's death ends it at once; AStoppedWorkerEndsWithItsKilledServer.)
    ServerProcess::Options options = server_options();
    options.args = {"--stt-worker-process"};
    ServerProcess worker(options);
    std::string chunk = configuration_json() + ",\"sampleRate\":16000.0,\"pcmSamples\":[";
    for (int i = 0; i < 16000; ++i) chunk += i ? ",0" : "0";
    chunk += "]";
    ASSERT_TRUE(worker.send(request_json("worker-1", "prepare_model", configuration_json())));
    ASSERT_TRUE(worker.send(request_json("worker-2", "transcribe_chunk", chunk)));
    worker.close_input();
    // Everything it writes until its output ends: the answers, each
    // followed by the command's own events.
    std::vector<std::string> answered;
    while (const std::optional<std::string> frame = worker.receive()) {
        const JsonValue envelope = parse(frame);
        if (!envelope.find("event")) answered.push_back(envelope.find("id")->as_string());
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"worker-1", "worker-2"}));
    EXPECT_EQ(worker.wait_exit(), 0);
}

TEST(SttServerFaults, ABrokenReplyWhileFinalizeWaitsLeavesNothingToWaitFor) {
    // Fixed one-second chunks: the detector path names a directory.
    ServerProcess::Options options = server_options();
    options.extra_env = {"QUOR_VEL_SILERO_ONNX_VAD_MODEL_PATH=/"};
    ServerProcess server(options);
    std::string configuration = configuration_json();
    configuration.insert(configuration.size() - 1, ",\"chunkDurationSeconds\":1.0");
    ASSERT_TRUE(server.send(
        request_json("start", "start_session", "\"sessionID\":\"s1\"," + configuration)));
    ASSERT_TRUE(parse(server.receive_response("start")).find("success")->as_bool());
    const pid_t worker = only_worker(server);
    // Its frames go out on a descriptor of their own once it has set that up;
    // stopped after that, it never answers the chunk the push sends it.
    const std::string worker_output = wait_for_frame_output(worker);
    ASSERT_FALSE(worker_output.empty());
    ASSERT_TRUE(stop_process(worker));
    std::string push = "\"sessionID\":\"s1\",\"sampleRate\":16000,\"pcmSamples\":[0";
    for (int i = 1; i < 16000; ++i) push += ",0";
    ASSERT_TRUE(server.send(request_json("push", "push_audio_chunk", push + "]")));
    ASSERT_TRUE(parse(server.receive_response("push")).find("success")->as_bool());

    ASSERT_TRUE(server.send(request_json("fin1", "finalize_session", "\"sessionID\":\"s1\"")));
    // Whether the finalize or the loop's poll meets it, the broken reply is
    // counted as the chunk's failure.
    common::UniqueFd pipe(open(worker_output.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(pipe.valid()) << worker_output;
    const std::string frame = std::string{'\0', '\0', '\0', '\3'} + "abc";
    ASSERT_EQ(write(pipe.get(), frame.data(), frame.size()), ssize_t(frame.size()));
    pipe.reset();
    const JsonValue first = parse(server.receive_response("fin1"));
    if (!first.find("success")->as_bool()) {
        EXPECT_EQ(error_of(first),
                  "session_mismatch: invalid STT worker response JSON: expected value at line 1 "
                  "column 1");
        // Nothing is left running: the next finalize ends the session.
        ASSERT_TRUE(server.send(request_json("fin2", "finalize_session", "\"sessionID\":\"s1\"")));
        const JsonValue second = parse(server.receive_response("fin2"));
        EXPECT_TRUE(second.find("success")->as_bool()) << error_of(second);
    }
    expect_health_answers(server, "h");
    kill(worker, SIGCONT);
    EXPECT_EQ(server.wait_exit(), 0);
}

TEST(SttServerFaults, ClosedOutputEndsWithTheBrokenPipeReport) {
    ServerProcess server(server_options());
    server.close_output();
    ASSERT_TRUE(server.send(request_json("h", "health")));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.read_stderr(), "Error: Broken pipe (os error 32)\n");
}

TEST(SttServerFaults, ClosedStandardErrorStillServes) {
    for (const Backend backend : {Backend::Process, Backend::Inline}) {
        SCOPED_TRACE(backend == Backend::Process ? "worker process" : "in process");
        ServerProcess::Options options = server_options(backend);
        options.program = "/bin/sh";
        options.args = {"-c", "exec \"$0\" 2>&-", QUORVEL_STT_SERVER_PATH};
        ServerProcess server(options);
        expect_health_answers(server, "h1");
        expect_health_answers(server, "h2");
        EXPECT_EQ(server.children().size(), backend == Backend::Process ? 1u : 0u);
        EXPECT_EQ(server.wait_exit(), 0);
    }
}

TEST(SttServerFaults, StalledFrameIsAwaitedQuietlyThenReportedWhenInputEnds) {
    ServerProcess server(server_options());
    // Started up completely, so that only the wait is measured.
    expect_health_answers(server, "h");
    // 8 MiB announced, a few bytes given, then nothing.
    ASSERT_TRUE(server.send_raw(std::string("\x00\x80\x00\x00{\"version\"", 14)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(pid_alive(server.pid()));
    const long used = cpu_ticks(server.pid()) - before;
    // A busy wait would use about 100 ticks a second; the loop's 50 ms polls
    // use next to none, even on a loaded machine under the sanitizers.
    EXPECT_LE(used, 20) << "ticks used while waiting for the rest of the frame";

    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.read_stderr(), "Error: failed to fill whole buffer\n");
}

TEST(SttServerFaults, TenThousandRequestsKeepMemoryFlat) {
    constexpr int COUNT = 10000;
    constexpr long PEAK_LIMIT_KB = 200 * 1024;
    ServerProcess server(server_options());
    // Written from another thread so that neither pipe fills while the
    // other side waits.
    std::thread writer([&] {
        for (int i = 0; i < COUNT; ++i) {
            if (!server.send(request_json("h" + std::to_string(i), "health"))) return;
        }
    });
    int answered = 0;
    for (int i = 0; i < COUNT; ++i) {
        auto response = server.receive();
        if (!response) break;
        answered += response->find("\"health\":") != std::string::npos;
        if (response->find("\"id\":\"h9999\"") != std::string::npos) break;
    }
    writer.join();
    EXPECT_EQ(answered, COUNT);

    const long peak = status_kb(server.pid(), "VmHWM");
    std::printf("peak RSS after %d requests: %ld kB\n", COUNT, peak);
    RecordProperty("peak_rss_kb", std::to_string(peak));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, PEAK_LIMIT_KB);
    EXPECT_EQ(server.wait_exit(), 0);
}

// 2,000,000 samples written as "0," fit in one frame of under 8 MiB.
std::string two_million_zeros() {
    std::string json = "\"sampleRate\":16000,\"pcmSamples\":[";
    json.reserve(4'100'000);
    for (int i = 0; i < 2'000'000; ++i) json += "0,";
    json.back() = ']';
    return json;
}

TEST(SttServerFaults, TwoMillionSamplesInOneRequestAreAnswered) {
    const std::string samples = two_million_zeros();
    ServerProcess server(server_options());
    ASSERT_TRUE(server.send(
        request_json("start", "start_session", "\"sessionID\":\"s1\"," + configuration_json())));
    ASSERT_TRUE(parse(server.receive_response("start")).find("success")->as_bool());

    // Silence throughout: the session drops it, the one-shot job finds no
    // speech, so both answer with no segments.
    for (const std::string command : {"push_audio_chunk", "transcribe_chunk"}) {
        SCOPED_TRACE(command);
        const std::string request =
            request_json(command, command, "\"sessionID\":\"s1\"," + samples);
        ASSERT_LT(request.size(), 8388608u);
        ASSERT_TRUE(server.send(request));
        JsonValue answer = parse(server.receive_response(command));
        ASSERT_TRUE(answer.find("success")->as_bool()) << error_of(answer);
        EXPECT_TRUE(answer.find("segments")->as_array().empty());
    }
    ASSERT_TRUE(server.send(request_json("fin", "finalize_session", "\"sessionID\":\"s1\"")));
    JsonValue finalized = parse(server.receive_response("fin"));
    EXPECT_TRUE(finalized.find("success")->as_bool()) << error_of(finalized);
    EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace quorvel::testing_support
