#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::host {

// What a process and every process below it (a server and its worker) are
// doing: the processor time they have used, their reaped children's
// included, in clock ticks, and whether one of them is running or waiting
// for a processor.
struct ProcessTreeActivity {
    uint64_t processor_ticks = 0;
    bool runnable = false;
};

// Null when the tree cannot be seen whole: `root` is gone, or the system
// does not list a process's children.
std::optional<ProcessTreeActivity> read_process_tree_activity(pid_t root);

// Tells a server that has stopped working from a busy one: a server that
// owes an answer and works on it (recognizing a backlog, which it may do
// for long without a word) uses processor time, itself or in its worker; a
// hung or stopped one uses none.
class SttServerActivityWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Counts the server as working at `now`.
    SttServerActivityWatch(pid_t server, std::chrono::milliseconds idle_limit,
                           Clock::time_point now);

    // Looks at the server at `now`: true once neither it nor a process
    // below it has used processor time, or been runnable, for the idle
    // limit. A tree that cannot be read counts as working.
    bool idle_for_limit(Clock::time_point now);

private:
    pid_t server_;
    std::chrono::milliseconds idle_limit_;
    Clock::time_point last_work_;
    std::optional<uint64_t> last_ticks_;
};

}  // namespace quorvel::host
