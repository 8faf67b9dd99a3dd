#include "lib/stt/stt_server_activity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorvel/common/unique_fd.h"

namespace quorvel::host {

namespace {

// A /proc file is small: a stat line, or a list of children.
constexpr size_t PROC_FILE_MAX_BYTES = 64 * 1024;
// More processes below a server than it ever starts: the walk stops there.
constexpr size_t PROCESS_TREE_MAX_PROCESSES = 256;

std::optional<std::string> read_proc_file(const std::string& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < PROC_FILE_MAX_BYTES) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::vector<std::string_view> split_on_spaces(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const size_t end = std::min(text.find_first_of(" \n"), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view word) {
    Number value{};
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// One process's own state and processor time from /proc/<pid>/stat: the
// fields after the command name (which may hold spaces, so the last ')'
// ends it) start with the state; utime, stime, cutime and cstime are the
// 12th to 15th of them.
std::optional<ProcessTreeActivity> read_process_activity(pid_t pid) {
    const std::optional<std::string> stat =
        read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const std::vector<std::string_view> fields =
        split_on_spaces(std::string_view(*stat).substr(name_end + 1));
    if (fields.size() < 15) return std::nullopt;
    ProcessTreeActivity activity;
    activity.runnable = fields[0] == "R";
    for (size_t i = 11; i <= 14; ++i) {
        const std::optional<uint64_t> ticks = parse_number<uint64_t>(fields[i]);
        if (!ticks) return std::nullopt;
        activity.processor_ticks += *ticks;
    }
    return activity;
}

// The children of every thread of `pid`; null when the list of its first
// thread cannot be read (the system keeps no such lists, or `pid` is gone).
std::optional<std::vector<pid_t>> read_children(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::string first = std::to_string(pid);
    std::optional<std::string> lists = read_proc_file(tasks + "/" + first + "/children");
    if (!lists) return std::nullopt;
    // Other threads may have started children too; a thread that ended
    // meanwhile has none to list.
    std::error_code error;
    for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end;
         task.increment(error)) {
        if (task->path().filename() == first) continue;
        if (std::optional<std::string> more = read_proc_file(task->path().string() + "/children"))
            lists->append(" ").append(*more);
    }
    std::vector<pid_t> children;
    for (std::string_view word : split_on_spaces(*lists)) {
        if (std::optional<pid_t> child = parse_number<pid_t>(word); child && *child > 0)
            children.push_back(*child);
    }
    return children;
}

}  // namespace

std::optional<ProcessTreeActivity> read_process_tree_activity(pid_t root) {
    std::optional<ProcessTreeActivity> total = read_process_activity(root);
    if (!total) return std::nullopt;
    std::optional<std::vector<pid_t>> pending = read_children(root);
    if (!pending) return std::nullopt;
    size_t seen = 1;
    while (!pending->empty() && seen < PROCESS_TREE_MAX_PROCESSES) {
        const pid_t pid = pending->back();
        pending->pop_back();
        ++seen;
        // A process that ended since its parent listed it adds nothing; its
        // time moves to its parent's reaped children's time.
        const std::optional<ProcessTreeActivity> own = read_process_activity(pid);
        if (!own) continue;
        total->processor_ticks += own->processor_ticks;
        total->runnable = total->runnable || own->runnable;
        if (std::optional<std::vector<pid_t>> children = read_children(pid)) {
            pending->insert(pending->end(), children->begin(), children->end());
        }
    }
    return total;
}

SttServerActivityWatch::SttServerActivityWatch(pid_t server, std::chrono::milliseconds idle_limit,
                                               Clock::time_point now)
    : server_(server), idle_limit_(idle_limit), last_work_(now) {
    if (const std::optional<ProcessTreeActivity> activity = read_process_tree_activity(server_))
        last_ticks_ = activity->processor_ticks;
}

bool SttServerActivityWatch::idle_for_limit(Clock::time_point now) {
    const std::optional<ProcessTreeActivity> activity = read_process_tree_activity(server_);
    if (!activity || activity->runnable || !last_ticks_ ||
        activity->processor_ticks != *last_ticks_) {
        last_work_ = now;
    }
    last_ticks_ = activity ? std::optional<uint64_t>(activity->processor_ticks) : std::nullopt;
    return now - last_work_ >= idle_limit_;
}

}  // namespace quorvel::host
