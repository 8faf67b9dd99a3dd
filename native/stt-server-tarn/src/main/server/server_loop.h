#pragma once

#include <memory>

#include "main/backends/stt_backend.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

inline constexpr int STT_POLL_INTERVAL_MILLISECONDS = 50;

// Serves request frames from `input_fd` and writes response and event frames
// to `output_fd` until a successful shutdown, the end of input, or a fatal
// error. The backend is destroyed before returning.
common::Status run_server_loop(std::unique_ptr<SttBackend> backend, int input_fd, int output_fd);

}  // namespace quorvel::stt
