#pragma once

#include <cstdint>
#include <memory>

#include "main/backends/stt_backend.h"
#include "quorvel/common/frame_codec.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

inline constexpr int STT_POLL_INTERVAL_MILLISECONDS = 50;

struct ServerLoopOptions {
    // Frames either way may carry up to this many bytes.
    uint32_t frame_max_bytes = common::STT_FRAME_MAX_BYTES;
};

// Serves request frames from `input_fd` and writes response and event frames
// to `output_fd` until a successful shutdown, the end of input (after every
// request read before it is answered), or a fatal error. The backend is
// destroyed before returning.
common::Status run_server_loop(std::unique_ptr<SttBackend> backend, int input_fd, int output_fd,
                               ServerLoopOptions options = {});

}  // namespace quorvel::stt
