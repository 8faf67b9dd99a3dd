// A simulated one-hour meeting recorded at 60 times real time with live
// transcription, then stopped: every delivered sample reaches the tracks,
// the chunk ledger has each step of every chunk, the host's memory stays
// flat while recording, and the stop completes. Prints the figures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "host/soak/soak_support.h"

namespace quorvel::testing_support {
namespace {

constexpr uint32_t SOURCE_RATE = MEETING_SOURCE_RATE;
constexpr uint64_t MEETING_SECONDS = 3600;
constexpr double PACE = 60.0;

// User plus system CPU seconds of the process itself (children excluded).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    const size_t close = line.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += line[i];
        }
    }
    // utime and stime are fields 14 and 15; fields[0] is field 3.
    return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
           double(::sysconf(_SC_CLK_TCK));
}

TEST(LongMeeting, AnHourAtSixtyTimesRealTimeKeepsEverySampleAndAFlatMemory) {
    SceneDirectory directory;
    write_meeting_sources(directory.path(), MEETING_SECONDS);

    HostLineClient::Options options =
        scene_host(directory, recording_scene("far.wav", "near.wav", PACE));
    options.read_timeout_ms = 1'800'000;
    HostLineClient host(options);
    const std::string folder = directory.path() + "/meeting";
    ASSERT_TRUE(long_meeting_started(host, folder));

    // Sample the host's memory until both tracks hold the whole hour.
    const uint64_t microphone_samples = MEETING_SECONDS * SOURCE_RATE;
    const uint64_t system_samples = MEETING_SECONDS * 48000;
    const auto size_of = [](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
    };
    std::vector<long> rss_kib;
    const auto started = std::chrono::steady_clock::now();
    while (size_of(folder + "/microphone-track.wav") < 44 + 2 * microphone_samples ||
           size_of(folder + "/system-track.wav") < 44 + 2 * system_samples) {
        rss_kib.push_back(process_kib(host.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(20));
    }
    const double recording_cpu = process_cpu_seconds(host.pid());
    const long peak_while_recording = process_kib(host.pid(), "VmHWM");
    ASSERT_GE(rss_kib.size(), 8u);
    const size_t quarter = rss_kib.size() / 4;
    const long early = *std::max_element(rss_kib.begin(), rss_kib.begin() + quarter + 1);
    const long late = *std::max_element(rss_kib.end() - quarter, rss_kib.end());
    // Flat: what the last quarter needs, the first quarter needed already
    // (give or take allocator slack), however long the meeting runs.
    EXPECT_LE(late, early + 16 * 1024) << "early " << early << " KiB, late " << late << " KiB";

    const auto stop_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
    const std::vector<std::string> stop_lines = read_until_response(host, "stop");
    const double stop_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_started).count();
    ASSERT_EQ(stop_lines.back(), stopped_answer("stop"));
    const long peak_after_stop = process_kib(host.pid(), "VmHWM");

    const JsonValue finished =
        *common::parse_json_value(stop_lines[stop_lines.size() - 3]).value().find("event");
    const JsonValue& metrics = *finished.find("metrics");
    EXPECT_EQ(metrics.find("audioSampleCount")->as_f64(), double(system_samples));
    EXPECT_EQ(metrics.find("microphoneSampleCount")->as_f64(), double(microphone_samples));
    expect_final_header(folder + "/system-track.wav");
    expect_final_header(folder + "/microphone-track.wav");
    EXPECT_EQ(size_of(folder + "/system-track.wav"), 44 + 2 * system_samples);
    EXPECT_EQ(size_of(folder + "/microphone-track.wav"), 44 + 2 * microphone_samples);

    // Each chunk a live transcriber formed has its "queued", "running" and
    // "completed" lines, numbered from 0 without a gap. At this pace a
    // transcriber busy with speech may fall behind, its queue then drops
    // live copies (the tracks keep them), so there may be fewer chunks than
    // seconds; the stop then transcribes that source's saved track.
    std::map<std::string, std::map<std::string, std::vector<uint64_t>>> steps;
    std::ifstream ledger(folder + "/stt-chunks.jsonl");
    std::string line;
    while (std::getline(ledger, line)) {
        common::Result<JsonValue> value = common::parse_json_value(line);
        ASSERT_TRUE(value.ok()) << line;
        steps[member_text(*value, "source")][member_text(*value, "status")].push_back(
            value->find("chunkIndex")->as_unsigned());
    }
    std::map<std::string, uint64_t> chunk_counts;
    for (const char* source : {"microphone", "system"}) {
        std::map<std::string, std::vector<uint64_t>>& by_status = steps[source];
        EXPECT_EQ(by_status.size(), 3u) << source;
        const std::vector<uint64_t>& queued = by_status["queued"];
        for (uint64_t i = 0; i < queued.size(); ++i) ASSERT_EQ(queued[i], i) << source;
        EXPECT_EQ(by_status["running"], queued) << source;
        EXPECT_EQ(by_status["completed"], queued) << source;
        EXPECT_LE(queued.size(), MEETING_SECONDS) << source;
        chunk_counts[source] = queued.size();
    }
    EXPECT_GT(json_lines(read_text(folder + "/transcript.jsonl")).size(), 0u);

    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    std::printf("long meeting: live chunks microphone %llu, system %llu of %llu\n",
                static_cast<unsigned long long>(chunk_counts["microphone"]),
                static_cast<unsigned long long>(chunk_counts["system"]),
                static_cast<unsigned long long>(MEETING_SECONDS));
    std::printf(
        "long meeting: %llu s at pace %.0f; host CPU while recording %.1f s per recorded "
        "hour; resident memory early %ld KiB, late %ld KiB, peak while recording %ld KiB, "
        "peak after the stop %ld KiB; stop %.1f s\n",
        static_cast<unsigned long long>(MEETING_SECONDS), PACE, recording_cpu, early, late,
        peak_while_recording, peak_after_stop, stop_seconds);
}

}  // namespace
}  // namespace quorvel::testing_support
