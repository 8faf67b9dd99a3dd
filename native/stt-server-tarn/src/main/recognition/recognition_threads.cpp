/*
 * Clamps a requested thread count between one and the CPUs in the calling thread's affinity mask,
 * taking a failed query as one CPU.
 */
#include "main/recognition/recognition_threads.h"

#include <sched.h>

#include <algorithm>

namespace quorvel::stt {

int available_cpu_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    return std::max(1, CPU_COUNT(&cpus));
}

int recognition_threads(int threads) {
    return std::min(available_cpu_count(), std::max(1, threads));
}

}  // namespace quorvel::stt
