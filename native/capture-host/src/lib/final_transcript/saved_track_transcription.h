#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/host_output.h"
#include "lib/protocol/native_host_request.h"
#include "lib/protocol/transcript_segment.h"
#include "lib/stt/stt_request_exchange.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Length of one chunk pushed from a saved track.
inline constexpr double SAVED_TRACK_CHUNK_SECONDS = 5.0;

// The samples of one push from a saved track: five seconds at the track's
// rate, or fewer where five seconds would not fit one request frame even
// with every sample in its longest form (above about 100 kHz). `source`
// and `session_id` are those of the run, whose ids the frame also carries.
uint64_t saved_track_chunk_length(double sample_rate, std::string_view source,
                                  const std::string& session_id);

// Transcribes a finished track from its start through one streaming session
// on a server that is already running (neither started nor stopped here;
// its exchanger bounds each wait by the work of the request),
// writing a "transcriptionProgress" event after every chunk and after the
// finalize. Segments come back in the order the server delivered them,
// without source or speaker; an empty id becomes "{source}-{position}".
common::Result<std::vector<TranscriptSegment>> transcribe_saved_track(
    SttExchanger& server, const CaptureTranscriptionConfiguration& configuration,
    const std::string& track_path, std::string_view source, HostOutput& output);

}  // namespace quorvel::host
