#pragma once

// Long source files for the simulated meetings of the soak tests, and the
// host's memory as the kernel counts it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_scene_support.h"
#include "host/meeting_files_support.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::testing_support {

inline constexpr uint32_t MEETING_SOURCE_RATE = 16000;

// Kibibytes of the process's resident set ("VmRSS") or peak ("VmHWM").
inline long process_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// `seconds` of a quiet tone with a stretch of `speech` every ten minutes,
// starting `speech_offset_seconds` in, as a 16 kHz mono WAV file written in
// pieces so the test never holds the whole meeting.
inline void write_meeting_source(const std::string& path, uint64_t seconds,
                                 const std::vector<int16_t>& speech, double tone_hz,
                                 uint64_t speech_offset_seconds) {
    const uint64_t total = seconds * MEETING_SOURCE_RATE;
    const auto header = common::make_pcm16_wav_header(MEETING_SOURCE_RATE, 1, total * 2);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(header.data(), 1, header.size(), file);
    std::vector<int16_t> block(MEETING_SOURCE_RATE);
    for (uint64_t second = 0; second < seconds; ++second) {
        const uint64_t into_ten_minutes = (second + 600 - speech_offset_seconds % 600) % 600;
        for (uint32_t i = 0; i < MEETING_SOURCE_RATE; ++i) {
            const uint64_t n = second * MEETING_SOURCE_RATE + i;
            const uint64_t speech_index = into_ten_minutes * MEETING_SOURCE_RATE + i;
            block[i] = speech_index < speech.size()
                           ? speech[speech_index]
                           : int16_t(1000.0 * std::sin(2.0 * M_PI * tone_hz * double(n) /
                                                       MEETING_SOURCE_RATE));
        }
        std::fwrite(block.data(), 2, block.size(), file);
    }
    ASSERT_EQ(std::fclose(file), 0) << path;
}

// The two sources of a long meeting in `directory`, far.wav and near.wav:
// `seconds` of two tones, each with four seconds of speech every ten
// minutes, at offsets of their own.
inline void write_meeting_sources(const std::string& directory, uint64_t seconds) {
    const std::vector<int16_t> jfk =
        wav_samples(QUORVEL_DEPS_DIR "/whisper.cpp/bindings/go/samples/jfk.wav");
    ASSERT_GT(jfk.size(), MEETING_SOURCE_RATE * 8u);
    const std::vector<int16_t> speech(jfk.begin(), jfk.begin() + 4 * MEETING_SOURCE_RATE);
    write_meeting_source(directory + "/far.wav", seconds, speech, 330.0, 100);
    write_meeting_source(directory + "/near.wav", seconds, speech, 440.0, 400);
}

// Starts the meeting "Long" into `folder`, with the test model; whether the
// host accepted it.
inline bool long_meeting_started(HostLineClient& host, const std::string& folder) {
    const std::string start =
        R"({"id":"s","command":"startSession","title":"Long","startedAt":"2026-03-04T09:30:00Z",)"
        R"("targetDirectory":")" +
        folder + R"(","transcriptionConfiguration":{"modelIdentifier":"m","modelPath":")" +
        QUORVEL_TEST_WHISPER_MODEL R"("}})";
    return host.send_line(start) && read_until_response(host, "s").back().rfind(
                                        R"({"type":"response","id":"s","ok":true)", 0) == 0;
}

}  // namespace quorvel::testing_support
