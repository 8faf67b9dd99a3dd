#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel/common/bounded_channel.h"

namespace quorvel::host {

// One delivered buffer of mono signed 16-bit samples at the source's rate.
using PcmBlock = std::vector<int16_t>;

inline constexpr size_t CAPTURE_QUEUE_CAPACITY = 128;

// The live copy of one source's blocks on their way to its transcriber. The
// sink only tries to send; the transcriber receives with waiting and sees
// the end once the recorder lets go of the sending end.
using CaptureSender = common::BoundedSender<PcmBlock>;
using CaptureReceiver = common::BoundedReceiver<PcmBlock>;

inline std::pair<CaptureSender, CaptureReceiver> make_capture_queue() {
    return common::make_bounded_channel<PcmBlock>(CAPTURE_QUEUE_CAPACITY);
}

}  // namespace quorvel::host
