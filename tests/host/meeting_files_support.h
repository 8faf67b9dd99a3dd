#pragma once

// Reading what a recording left behind (tracks, JSON lines, the host's
// answer lines) and finding the host's server children, for the process
// tests.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/pcm16.h"
#include "quorvel/common/wav_header.h"

namespace quorvel::testing_support {

using common::JsonValue;

inline std::string read_text(const std::string& path) {
    common::Result<std::vector<uint8_t>> bytes = common::read_whole_file(path);
    if (!bytes.ok()) return "<unreadable>";
    return std::string(bytes->begin(), bytes->end());
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

inline size_t file_size(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? size_t(status.st_size) : 0;
}

// Waits (`limit_seconds`, 30 s unless told) until the two tracks being
// recorded hold the given numbers of 16-bit samples after their headers.
inline bool wait_until_tracks_recorded(const std::string& system_track, size_t system_samples,
                                       const std::string& microphone_track,
                                       size_t microphone_samples, int limit_seconds = 30) {
    for (int i = 0; i < 100 * limit_seconds; ++i) {
        if (file_size(system_track) >= common::WAV_HEADER_BYTES + 2 * system_samples &&
            file_size(microphone_track) >= common::WAV_HEADER_BYTES + 2 * microphone_samples)
            return true;
        ::usleep(10'000);
    }
    return false;
}

// The samples of a 16-bit PCM WAV file, found by walking its chunks.
inline std::vector<int16_t> wav_samples(const std::string& path, uint32_t* rate = nullptr) {
    common::Result<std::vector<uint8_t>> bytes = common::read_whole_file(path);
    if (!bytes.ok() || bytes->size() < 12) return {};
    const std::vector<uint8_t>& file = *bytes;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string id(file.begin() + at, file.begin() + at + 4);
        const uint32_t size = common::load_le_u32(file.data() + at + 4);
        if (id == "fmt " && rate) *rate = common::load_le_u32(file.data() + at + 12);
        if (id == "data") {
            const size_t end = std::min(file.size(), at + 8 + size_t{size});
            return common::decode_pcm16_le(std::span(file).subspan(at + 8, end - at - 8));
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

inline double rms(const std::vector<int16_t>& samples) {
    double sum = 0.0;
    for (int16_t s : samples) sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

// A track the stop finished: both size fields match the file's length.
inline void expect_final_header(const std::string& path) {
    common::Result<std::vector<uint8_t>> bytes = common::read_whole_file(path);
    ASSERT_TRUE(bytes.ok()) << path;
    ASSERT_GE(bytes->size(), common::WAV_HEADER_BYTES) << path;
    EXPECT_EQ(common::load_le_u32(bytes->data() + 4), bytes->size() - 8) << path;
    EXPECT_EQ(common::load_le_u32(bytes->data() + 40), bytes->size() - common::WAV_HEADER_BYTES)
        << path;
}

inline std::vector<JsonValue> json_lines(const std::string& text) {
    std::vector<JsonValue> values;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        common::Result<JsonValue> value = common::parse_json_value(text.substr(begin, end - begin));
        EXPECT_TRUE(value.ok()) << text.substr(begin, end - begin);
        if (value.ok()) values.push_back(std::move(value).value());
        begin = end + 1;
    }
    return values;
}

inline std::string member_text(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.find(key);
    return member && member->is_string() ? member->as_string() : "";
}

// The `error` text of a response line; empty when it has none.
inline std::string answer_error(const std::string& line) {
    common::Result<JsonValue> message = common::parse_json_value(line);
    return message.ok() ? member_text(*message, "error") : "";
}

// One line of the stop as the application sees it: "state: detail" for
// state changes, the kind for other events, "response" for the answer.
inline std::string describe(const std::string& line) {
    common::Result<JsonValue> message = common::parse_json_value(line);
    if (!message.ok()) return "<not json>";
    if (member_text(*message, "type") == "response") return "response";
    const JsonValue* event = message->find("event");
    if (!event) return "<no event>";
    const std::string kind = member_text(*event, "kind");
    if (kind == "stateChanged")
        return member_text(*event, "state") + ": " + member_text(*event, "detail");
    return kind;
}

// The process ids of the children of `parent` that have not exited yet
// (zombies left out).
inline std::vector<pid_t> running_child_pids(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat_file("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat_line;
        std::getline(stat_file, stat_line);
        const size_t close = stat_line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos ||
            std::sscanf(stat_line.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
            continue;
        if (ppid == parent && state != 'Z') children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

// Sends SIGKILL to every running child of `parent`; returns how many.
inline int kill_children(pid_t parent) {
    int killed = 0;
    for (pid_t pid : running_child_pids(parent)) killed += ::kill(pid, SIGKILL) == 0;
    return killed;
}

}  // namespace quorvel::testing_support
