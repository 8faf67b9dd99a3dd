#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/common/utc_time.h"

namespace quorvel::host {

// The ids of the host's requests. `source` is "system" or "microphone",
// `index` the chunk's number within its session counted from 0, and `secs`
// the clock when the id is made: each id reads it anew unless told.
std::string shutdown_request_id(uint64_t secs = common::unix_seconds_now());

std::string live_start_request_id(std::string_view source,
                                  uint64_t secs = common::unix_seconds_now());
std::string live_session_id(std::string_view source, uint64_t secs = common::unix_seconds_now());
std::string live_chunk_request_id(std::string_view source, uint64_t index,
                                  uint64_t secs = common::unix_seconds_now());
std::string live_finish_request_id(std::string_view source,
                                   uint64_t secs = common::unix_seconds_now());
std::string live_cancel_request_id(std::string_view source,
                                   uint64_t secs = common::unix_seconds_now());

std::string saved_track_start_request_id(std::string_view source,
                                         uint64_t secs = common::unix_seconds_now());
std::string saved_track_session_id(std::string_view source,
                                   uint64_t secs = common::unix_seconds_now());
std::string saved_track_chunk_request_id(std::string_view source, uint64_t index,
                                         uint64_t secs = common::unix_seconds_now());
std::string saved_track_finish_request_id(std::string_view source,
                                          uint64_t secs = common::unix_seconds_now());
std::string saved_track_cancel_request_id(std::string_view source,
                                          uint64_t secs = common::unix_seconds_now());

}  // namespace quorvel::host
