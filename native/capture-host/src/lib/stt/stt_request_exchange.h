#pragma once

#include <string>
#include <vector>

#include "lib/protocol/transcript_segment.h"
#include "lib/stt/local_stt_records.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The id under which the server writes events produced between requests.
inline constexpr std::string_view STREAMING_EVENTS_ID = "streaming-events";

// One exchange with a server child: writes the request as one frame, then
// reads frames until the reply to it. Segments of streaming events read on
// the way come first in the reply's `segments`, then the reply's own; other
// frames (events of earlier commands) are dropped. It waits as long as
// `response_pipe` does: the server's own overload (stt_server_process.h)
// reads with the server's silence limit.
common::Result<LocalSTTResponse> send_stt_request(common::ByteWriter& request_pipe,
                                                  common::ByteReader& response_pipe,
                                                  const LocalSTTRequest& request);

// The payload of the next frame on the server's output.
common::Result<std::string> read_stt_response_frame(common::ByteReader& response_pipe);

// The host's records of received segments, same order, without source or
// speaker.
std::vector<TranscriptSegment> convert_stt_segments(std::vector<LocalSTTSegment> segments);

}  // namespace quorvel::host
