#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvel::platform {

// A thread that runs one delivery cycle after another, paced against the
// wall clock: `frames_per_cycle` frames of simulated time at
// `frames_per_second` take that time divided by `pace` (0: no waiting).
// A cycle returns the frames it delivered; 0 ends the deliveries and the
// thread waits to be stopped.
class CycleThread {
public:
    using Cycle = std::function<size_t()>;

    CycleThread(double frames_per_second, double pace, uint32_t frames_per_cycle, Cycle cycle);
    // Stops the thread and waits for it; destroyed from its own cycle, it
    // leaves the thread to finish that cycle on its own.
    ~CycleThread();

    CycleThread(const CycleThread&) = delete;
    CycleThread& operator=(const CycleThread&) = delete;

    // Returns after the last cycle has returned. Called from a cycle itself
    // it only asks the thread to end after that cycle; a later stop() from
    // another thread waits for it.
    void stop();

    bool is_current_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        Cycle cycle;
    };

    static void run(std::shared_ptr<Shared> shared, double frames_per_second, double pace,
                    uint32_t frames_per_cycle);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace quorvel::platform
