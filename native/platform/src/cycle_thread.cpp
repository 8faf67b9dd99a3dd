/*
 * Runs a callback on a thread of its own, in step with the wall clock, until told to stop. The
 * constructor moves the callback into a heap block that the thread co-owns, and the loop works on
 * that block alone, not on the CycleThread. stop() sets a flag there under the mutex and wakes the
 * loop, which tests the flag before each cycle.
 */
#include "cycle_thread.h"

#include <chrono>

namespace quorvel::platform {

CycleThread::CycleThread(double frames_per_second, double pace, uint32_t frames_per_cycle,
                         Cycle cycle)
    : shared_(std::make_shared<Shared>()) {
    shared_->cycle = std::move(cycle);
    thread_ = std::thread(run, shared_, frames_per_second, pace, frames_per_cycle);
}

CycleThread::~CycleThread() {
    stop();
    // Only left joinable when destroyed from its own cycle: the thread holds
    // `shared_` (and the cycle in it) by itself, so it may outlive this.
    if (thread_.joinable()) thread_.detach();
}

void CycleThread::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    // A thread cannot join itself, so a stop() from inside a cycle leaves the thread joinable for
    // a later call.
    if (thread_.joinable() && !is_current_thread()) thread_.join();
}

void CycleThread::run(std::shared_ptr<Shared> shared, double frames_per_second, double pace,
                      uint32_t frames_per_cycle) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // At 48000 frames per second and pace 2 this is 1/96000 s, so 480 frames take 5 ms.
    const double wall_seconds_per_frame =
        pace > 0.0 && frames_per_second > 0.0 ? 1.0 / (frames_per_second * pace) : 0.0;
    uint64_t delivered = 0;
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            if (wall_seconds_per_frame > 0.0) {
                // Due times count from `start`, not from the previous cycle, so one late cycle
                // does not delay the later ones. The first cycle also waits its full length.
                auto due = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(
                                           static_cast<double>(delivered + frames_per_cycle) *
                                           wall_seconds_per_frame));
                shared->wake.wait_until(lock, due, [&] { return shared->stopping; });
            }
            if (shared->stopping) return;
        }
        // The mutex is free during the cycle, which lets the callback itself call stop().
        size_t frames = shared->cycle();
        if (frames == 0) break;
        delivered += frames;
    }
    std::unique_lock lock(shared->mutex);
    shared->wake.wait(lock, [&] { return shared->stopping; });
}

}  // namespace quorvel::platform
