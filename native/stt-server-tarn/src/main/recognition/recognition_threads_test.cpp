#include "main/recognition/recognition_threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace quorvel::stt {
namespace {

TEST(RecognitionThreads, NeverMoreThanAskedNorThanTheCpusTheProcessMayUse) {
    const int cpus = available_cpu_count();
    ASSERT_GE(cpus, 1);
    for (int asked : {1, 2, 4, 64}) {
        EXPECT_EQ(recognition_threads(asked), std::min(asked, cpus)) << asked;
    }
    EXPECT_EQ(recognition_threads(0), 1);
}

// A thread confined to one CPU (as a process under `taskset -c 0`) gets one
// recognition thread however many it asks for; whisper.cpp's own count
// would still be the machine's.
TEST(RecognitionThreads, AnAffinityOfOneCpuGivesOneThread) {
    int confined = -1;
    int threads = -1;
    std::thread worker([&] {
        cpu_set_t own;
        CPU_ZERO(&own);
        if (sched_getaffinity(0, sizeof own, &own) != 0) return;
        int first = 0;
        while (!CPU_ISSET(first, &own)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        confined = available_cpu_count();
        threads = recognition_threads(4);
    });
    worker.join();
    EXPECT_EQ(confined, 1);
    EXPECT_EQ(threads, 1);
}

}  // namespace
}  // namespace quorvel::stt
