#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/host_output.h"
#include "lib/protocol/native_host_request.h"
#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Length of one chunk pushed from a saved track.
inline constexpr double SAVED_TRACK_CHUNK_SECONDS = 5.0;
// The most samples one push carries: five seconds at 48 kHz. Written as
// JSON numbers of up to 19 bytes each, they stay well inside the server's
// 8 MiB request frame, which five seconds at 96 kHz or more would not.
inline constexpr uint64_t SAVED_TRACK_MAX_CHUNK_SAMPLES = 240'000;

// Transcribes a finished track from its start through one streaming session
// on a server that is already running (neither started nor stopped here),
// writing a "transcriptionProgress" event after every chunk and after the
// finalize. Segments come back in the order the server delivered them,
// without source or speaker; an empty id becomes "{source}-{position}".
common::Result<std::vector<TranscriptSegment>> transcribe_saved_track(
    common::ByteWriter& request_pipe, common::ByteReader& response_pipe,
    const CaptureTranscriptionConfiguration& configuration, const std::string& track_path,
    std::string_view source, HostOutput& output);

}  // namespace quorvel::host
