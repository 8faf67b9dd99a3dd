#pragma once

#include <cstdint>

#include "main/audio/sample_rate.h"
#include "main/sessions/streaming_session.h"

namespace quorvel::stt {

// Window counts are of 512-sample detector windows.
inline constexpr uint64_t MIN_TRAILING_SILENCE_WINDOWS = 10;
inline constexpr uint64_t MIN_SILENCE_CUT_WINDOWS = 31;
inline constexpr uint64_t SILENT_FLUSH_WINDOWS = 156;
inline constexpr uint64_t FORCED_CUT_WINDOWS = 375;
inline constexpr uint64_t FORCED_CUT_LOOKBACK_WINDOWS = 62;
inline constexpr uint64_t MIN_FIXED_CHUNK_SAMPLES = STT_SAMPLE_RATE;  // one second
// The longest job a session makes: 80 s. Every job must fit the frame to the
// worker child (checked beside the worker's requests), and both backends cut
// the same chunks, so that they give the same segments. Real sessions cut at
// pauses within 12 s, or at the 20 s default without a detector.
inline constexpr uint64_t MAX_STREAMING_JOB_SAMPLES = 80 * STT_SAMPLE_RATE;

// Scores every whole unscored window of the buffer and cuts chunks at pauses,
// after long silence or, failing both, at a forced length. Speech chunks are
// queued; silent ones are dropped but keep the clock and numbering going. A
// detector error drops the detector (the session falls back to fixed-length
// chunks). Does nothing without a detector.
void chunk_session_audio(StreamingSession& session);

// Without a detector: the length of fixed chunks for a chunk duration, at
// least MIN_FIXED_CHUNK_SAMPLES and at most MAX_STREAMING_JOB_SAMPLES.
uint64_t fixed_chunk_length(double chunk_duration_seconds);

// Without a detector: cuts and queues fixed-length chunks while the buffer
// holds enough.
void cut_fixed_length_chunks(StreamingSession& session);

// Minimum buffer, and minimum growth since the last preview, for a preview.
inline constexpr uint64_t PREVIEW_MIN_NEW_SAMPLES = 24000;

// Queues a preview of the whole buffer when previews are wanted, nothing is
// queued or running, the detector has heard speech and the buffer has grown
// enough. At most one preview per call.
void emit_preview_chunk(StreamingSession& session);

}  // namespace quorvel::stt
