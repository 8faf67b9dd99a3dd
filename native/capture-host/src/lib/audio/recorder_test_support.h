#pragma once

// Helpers shared by the recorder tests: what the platform still holds, and
// waiting for a recorder's counters.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/audio/capture_queue.h"
#include "lib/audio/capture_sink.h"
#include "quorvel/platform/audio_backend.h"

namespace quorvel::host::testing_support {

inline platform::AllocatedObjects allocated_platform_objects() {
    auto objects = platform::system_backend()->allocated_objects();
    EXPECT_TRUE(objects.has_value());
    return objects.value_or(platform::AllocatedObjects{});
}

// Waits until the counters reach `samples` mono samples; a guard against a
// hang, not a speed check.
inline bool wait_for_samples(const CaptureCounters& counters, uint64_t samples) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counters.sampleCount.load() < samples) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the sending side has let go, after taking what is still queued.
inline bool queue_is_closed(CaptureReceiver& receiver, std::vector<PcmBlock>* drained = nullptr) {
    for (;;) {
        PcmBlock block;
        auto status = receiver.try_receive(block);
        if (status == common::ReceiveStatus::Received) {
            if (drained) drained->push_back(std::move(block));
            continue;
        }
        return status == common::ReceiveStatus::Disconnected;
    }
}

}  // namespace quorvel::host::testing_support
