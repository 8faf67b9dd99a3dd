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
// frames (events of earlier commands) are dropped. A streaming error event
// of the request's own session fails the exchange like a failed reply: the
// server's recognition for that session is broken. It waits as long as
// `response_pipe` does: the server's own overload (stt_server_process.h)
// bounds each exchange by the work its request carries.
common::Result<LocalSTTResponse> send_stt_request(common::ByteWriter& request_pipe,
                                                  common::ByteReader& response_pipe,
                                                  const LocalSTTRequest& request);

// A running server as the code that talks to it sees it: one exchange after
// the other (send_stt_request above).
class SttExchanger {
public:
    virtual ~SttExchanger() = default;
    virtual common::Result<LocalSTTResponse> send(const LocalSTTRequest& request) = 0;
};

// Exchanges over two byte streams, waiting as long as they do.
class SttStreamExchanger final : public SttExchanger {
public:
    SttStreamExchanger(common::ByteWriter& request_pipe, common::ByteReader& response_pipe);
    common::Result<LocalSTTResponse> send(const LocalSTTRequest& request) override;

private:
    common::ByteWriter& request_pipe_;
    common::ByteReader& response_pipe_;
};

// The payload of the next frame on the server's output.
common::Result<std::string> read_stt_response_frame(common::ByteReader& response_pipe);

// The host's records of received segments, same order, without source or
// speaker.
std::vector<TranscriptSegment> convert_stt_segments(std::vector<LocalSTTSegment> segments);

}  // namespace quorvel::host
