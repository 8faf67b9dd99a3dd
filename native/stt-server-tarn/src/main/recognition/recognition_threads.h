#pragma once

namespace quorvel::stt {

// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset narrows it), at least 1.
int available_cpu_count();

// `threads`, but no more than available_cpu_count(). whisper.cpp sizes its
// thread count from the machine's CPUs and ignores the affinity mask, and
// its compute threads wait for each other by spinning: with more threads
// than CPUs a piece takes about twenty times as long. Wherever the process
// may use every CPU this is the number asked for.
int recognition_threads(int threads);

}  // namespace quorvel::stt
