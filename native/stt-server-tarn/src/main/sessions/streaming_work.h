#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/protocol/transcription_segment.h"
#include "main/sessions/streaming_session.h"
#include "quorvel/common/result.h"

namespace quorvel::stt {

// The successful outcome of one dispatched streaming job, as a backend hands
// it back. Segment times are already offset by the job's startSeconds.
struct StreamingResult {
    std::string sessionID;
    std::string chunkID;
    std::vector<TranscriptionSegment> segments;

    bool operator==(const StreamingResult&) const = default;
};

// A dispatched job's result or its error, with the session of the job so
// that a failure is counted against the session that dispatched it.
struct StreamingOutcome {
    StreamingOutcome(StreamingResult value)
        : sessionID(value.sessionID), result(std::move(value)) {}
    // A failed job of session `session_id`.
    StreamingOutcome(std::string session_id, common::Error error)
        : sessionID(std::move(session_id)), result(std::move(error)) {}
    // A failure that no job can be named for (an unreadable or unknown
    // reply); it counts against whichever session is active when consumed.
    explicit StreamingOutcome(common::Error error) : result(std::move(error)) {}

    bool ok() const { return result.ok(); }

    std::optional<std::string> sessionID;
    common::Result<StreamingResult> result;
};

// How a backend runs a session's jobs. The session code decides what to run
// and applies the results; only these steps touch models, pipes or workers.
class StreamingWork {
public:
    virtual ~StreamingWork() = default;

    // Starts one job (the in-process backend may run it to the end here).
    // Its outcome is handed back later by take or wait. A failure means the
    // job was not started; dispatch then stops and drops the rest.
    virtual common::Status start_streaming_job(StreamingJob job) = 0;

    // Outcomes that are finished now, oldest first; never blocks.
    virtual std::vector<StreamingOutcome> take_finished_streaming_results() = 0;

    // Blocks until the next outcome of a started job is available. An error
    // here is a failure to wait (e.g. the worker is gone), not a failed job.
    virtual common::Result<StreamingOutcome> wait_for_streaming_result() = 0;
};

}  // namespace quorvel::stt
