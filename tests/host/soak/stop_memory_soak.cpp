// The stop of a meeting whose live transcription failed transcribes both
// saved tracks again with fresh servers. What the host needs for that must
// not grow with the meeting: the test records a short and a long simulated
// meeting, lets both live runs fail, and compares the host's peak during
// each stop with what it held just before. Prints the figures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// g++ 12 takes a string move inlined from scene_host, in this file, for a
// copy out of bounds (its known false positive with short strings).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include "host/host_scene_support.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "host/meeting_files_support.h"
#include "host/soak/soak_support.h"

namespace quorvel::testing_support {
namespace {

struct StopMemory {
    long before_kib = 0;  // resident just before stopSession
    long peak_kib = 0;    // highest resident during the stop
    int progress_events = 0;
};

// A stand-in for the server program: the first two launches (the live
// transcribers') exit at once, and echo removal fails, so the stop runs
// the saved-track fallback of both sources and nothing else of length.
// mkdir claims each failure atomically: the two live launches race.
std::string failing_live_server(const SceneDirectory& directory) {
    const std::string dir = directory.path();
    std::string script = "#!/bin/sh\nif [ \"$1\" = --cancel-echo ]; then exit 3; fi\n";
    for (const char* claim : {"/live-1", "/live-2"})
        script += "mkdir '" + dir + claim + "' 2>/dev/null && exit 1\n";
    script += "exec '" QUORVEL_STT_SERVER_PATH "' \"$@\"\n";
    const std::string path = directory.write_file("server.sh", script);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A host recording far.wav and near.wav at pace 0 (the scene delivers them
// as fast as the tracks take them), with the server above.
HostLineClient::Options failing_live_host(const SceneDirectory& directory) {
    HostLineClient::Options options =
        scene_host(directory, recording_scene("far.wav", "near.wav", 0));
    for (std::string& entry : options.extra_env) {
        if (entry.rfind("QUOR_VEL_STT_SERVER_PATH=", 0) == 0)
            entry = "QUOR_VEL_STT_SERVER_PATH=" + failing_live_server(directory);
    }
    options.read_timeout_ms = 1'800'000;
    return options;
}

StopMemory measure_stop(uint64_t meeting_seconds) {
    SceneDirectory directory;
    write_meeting_sources(directory.path(), meeting_seconds);

    HostLineClient host(failing_live_host(directory));
    const std::string folder = directory.path() + "/meeting";
    EXPECT_TRUE(long_meeting_started(host, folder));

    const uint64_t microphone_samples = meeting_seconds * MEETING_SOURCE_RATE;
    const uint64_t system_samples = meeting_seconds * 48000;
    wait_until_tracks_recorded(folder + "/system-track.wav", system_samples,
                               folder + "/microphone-track.wav", microphone_samples, 600);
    EXPECT_EQ(file_size(folder + "/system-track.wav"), 44 + 2 * system_samples);

    StopMemory memory;
    memory.before_kib = process_kib(host.pid(), "VmRSS");
    // "5" resets the peak to the current resident set: what VmHWM shows
    // after the stop is then the stop's own peak.
    {
        std::ofstream clear("/proc/" + std::to_string(host.pid()) + "/clear_refs");
        clear << "5";
        clear.close();
        EXPECT_TRUE(clear) << "cannot reset the host's peak resident set";
    }
    EXPECT_TRUE(host.send_line(R"({"id":"stop","command":"stopSession"})"));
    const std::vector<std::string> lines = read_until_response(host, "stop");
    memory.peak_kib = process_kib(host.pid(), "VmHWM");
    EXPECT_EQ(lines.back(), stopped_answer("stop"));
    for (const std::string& line : lines)
        memory.progress_events += describe(line) == "transcriptionProgress";

    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    const std::string stderr_text = host.read_stderr();
    // The live run failed, or (at pace 0 it may come first) missed blocks.
    for (const char* source : {"microphone", "system"}) {
        const std::string said =
            std::string("[QuorvelNativeHost] live ") + source + " transcription ";
        EXPECT_TRUE(stderr_text.find(said + "failed") != std::string::npos ||
                    stderr_text.find(said + "missed") != std::string::npos)
            << stderr_text;
    }
    return memory;
}

TEST(StopMemory, SavedTrackFallbackNeedsTheSameMemoryForAShortAndALongMeeting) {
    const uint64_t lengths[] = {10 * 60, 40 * 60};
    std::vector<long> growth_kib;
    for (const uint64_t seconds : lengths) {
        SCOPED_TRACE(seconds);
        const StopMemory memory = measure_stop(seconds);
        // Both sources pushed in 5-second chunks, each run with a last event.
        EXPECT_EQ(memory.progress_events, int(2 * (seconds / 5 + 1)));
        growth_kib.push_back(std::max(0L, memory.peak_kib - memory.before_kib));
        std::printf(
            "stop memory: %llu s meeting, live runs failed: resident before the stop %ld KiB, "
            "peak during it %ld KiB, growth %ld KiB\n",
            static_cast<unsigned long long>(seconds), memory.before_kib, memory.peak_kib,
            growth_kib.back());
    }
    // Four times the meeting, the same stop: allocator slack aside, nothing
    // of the stop may scale with the tracks (40 minutes of the system track
    // alone are 220 MiB).
    EXPECT_LE(growth_kib[1], growth_kib[0] + 16 * 1024);
    EXPECT_LE(growth_kib[1], 64 * 1024);
}

}  // namespace
}  // namespace quorvel::testing_support
