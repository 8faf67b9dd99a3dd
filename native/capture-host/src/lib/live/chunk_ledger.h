#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/common/result.h"

namespace quorvel::host {

inline constexpr std::string_view CHUNK_LEDGER_POISONED_MESSAGE =
    "STT chunk ledger lock was poisoned";

// The meeting's chunk ledger (stt-chunks.jsonl), opened for appending and
// shared by the two live transcribers: copies share one descriptor and one
// mutex, held for exactly one line at a time.
class ChunkLedger {
public:
    // The session's resume offset, added to every time written.
    double timeOffsetSeconds() const { return timeOffsetSeconds_; }

private:
    friend common::Result<ChunkLedger> open_chunk_ledger(const std::string& path,
                                                         double time_offset_seconds);
    friend common::Status append_chunk_ledger_line(const ChunkLedger& ledger,
                                                   std::string_view live_session_id,
                                                   std::string_view source, uint64_t chunk_index,
                                                   std::string_view status, double start_seconds,
                                                   double end_seconds, uint64_t sample_count,
                                                   std::optional<uint64_t> segment_count,
                                                   std::optional<std::string_view> error_text);

    struct File;
    std::shared_ptr<File> file_;
    double timeOffsetSeconds_ = 0.0;
};

// Opens `path` for appending, creating it (mode 0666 before the umask) when
// missing; lines already there stay.
common::Result<ChunkLedger> open_chunk_ledger(const std::string& path, double time_offset_seconds);

// Writes one line: {"chunkID","chunkIndex","endTimeSeconds","error",
// "recordedAt","sampleCount","segmentCount","sessionID","source",
// "startTimeSeconds","status"}. The seconds are given before the offset is
// added; a time that is not finite after it is written as null.
common::Status append_chunk_ledger_line(const ChunkLedger& ledger, std::string_view live_session_id,
                                        std::string_view source, uint64_t chunk_index,
                                        std::string_view status, double start_seconds,
                                        double end_seconds, uint64_t sample_count,
                                        std::optional<uint64_t> segment_count,
                                        std::optional<std::string_view> error_text);

}  // namespace quorvel::host
