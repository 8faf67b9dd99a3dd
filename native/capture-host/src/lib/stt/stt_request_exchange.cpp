/*
 * Turns a request into a length-prefixed JSON frame, writes it, and then reads frames off the
 * server's output until the matching reply or a failure ends the loop. Frames are matched by id,
 * and segments streamed meanwhile are gathered in arrival order. Nothing is kept between exchanges
 * but the two stream references, so whatever follows the reply stays in the pipe for the next
 * read. Exchanges on one pair of pipes must not overlap: one would drop the other's reply as a
 * frame with a foreign id.
 */
#include "lib/stt/stt_request_exchange.h"

#include <array>
#include <optional>

#include "quorvel/common/frame_codec.h"

namespace quorvel::host {

namespace {

constexpr size_t FRAME_HEADER_BYTES = 4;

common::Error transcription_failure(const std::optional<LocalSTTError>& error) {
    const std::string detail =
        error ? error->code + ": " + error->message : "unknown local STT error";
    return common::Error("Local transcription failed; recording was still saved. " + detail);
}

// An error event between requests reports a job of the session that is
// active on the server (the worker's failures reach the host only so): when
// that is the session the request is about, its recognition is broken, and
// so is this exchange's result.
bool reports_failure_of(const LocalSTTEvent& event, const LocalSTTRequest& request) {
    // Both ids must be present before they are compared: two empty optionals compare equal, so an
    // error of no session would otherwise fail a request of no session.
    return event.eventType == "error" && event.sessionID && request.sessionID &&
           *event.sessionID == *request.sessionID;
}

}  // namespace

common::Result<std::string> read_stt_response_frame(common::ByteReader& response_pipe) {
    std::array<char, FRAME_HEADER_BYTES> header{};
    if (auto status = common::read_exact(response_pipe, header); !status.ok()) {
        return std::move(status).error().context(
            "local STT server did not return a response frame");
    }
    const uint32_t length = common::decode_frame_length(header);
    // The length is checked before the buffer is allocated, so a corrupt header cannot ask for up
    // to 4 GiB. The refused payload stays unread, which leaves the stream off a frame boundary.
    if (length > common::STT_FRAME_MAX_BYTES) {
        return common::Error("local STT response frame too large: " + std::to_string(length) +
                             " bytes.");
    }
    std::string payload(length, '\0');
    // A failure here passes on without the context added above, so a cut-off payload reads
    // differently from a missing header. A length of 0 yields an empty payload, which the caller's
    // JSON parsing rejects.
    QUORVEL_TRY(common::read_exact(response_pipe, payload));
    return payload;
}

common::Result<LocalSTTResponse> send_stt_request(common::ByteWriter& request_pipe,
                                                  common::ByteReader& response_pipe,
                                                  const LocalSTTRequest& request) {
    // The JSON is built after room for the length, so the frame goes out in
    // one write without copying the payload.
    std::string frame(FRAME_HEADER_BYTES, '\0');
    write_local_stt_request(frame, request);
    const size_t json_bytes = frame.size() - FRAME_HEADER_BYTES;
    // Checked before the cast to 32 bits and before the write, so a refused request puts nothing
    // on the pipe.
    if (json_bytes > common::STT_FRAME_MAX_BYTES) {
        return common::Error("Local STT request is too large: " + std::to_string(json_bytes) +
                             " bytes.");
    }
    const auto header = common::encode_frame_length(static_cast<uint32_t>(json_bytes));
    frame.replace(0, FRAME_HEADER_BYTES, header.data(), header.size());
    QUORVEL_TRY(common::write_all(request_pipe, frame));

    std::vector<LocalSTTSegment> collected;
    for (;;) {
        QUORVEL_ASSIGN_OR_RETURN(const std::string payload, read_stt_response_frame(response_pipe));
        auto decoded = read_local_stt_response(payload);
        if (!decoded.ok()) {
            return std::move(decoded).error().context("local STT server returned invalid JSON");
        }
        LocalSTTResponse& frame_read = *decoded;
        // The version comes before the id, so a mismatched frame fails the exchange even when it
        // answers some other request.
        if (frame_read.version != LOCAL_STT_PROTOCOL_VERSION) {
            return common::Error("Local STT server protocol mismatch: expected " +
                                 std::to_string(LOCAL_STT_PROTOCOL_VERSION) + ", got " +
                                 std::to_string(frame_read.version) + ".");
        }
        if (frame_read.id == STREAMING_EVENTS_ID) {
            if (!frame_read.event) continue;
            if (reports_failure_of(*frame_read.event, request)) {
                return transcription_failure(frame_read.event->error);
            }
            if (frame_read.event->segment) {
                collected.push_back(std::move(*frame_read.event->segment));
            }
            continue;
        }
        // A frame with the request's own id that carries an event is not the reply; taking it as
        // one would end the exchange early.
        if (frame_read.id != request.id || frame_read.event) continue;

        if (!frame_read.success) return transcription_failure(frame_read.error);
        if (frame_read.segments) {
            for (LocalSTTSegment& segment : *frame_read.segments) {
                collected.push_back(std::move(segment));
            }
        }
        // Set even when nothing was collected, so `segments` holds a value in every successful
        // result.
        frame_read.segments = std::move(collected);
        return std::move(frame_read);
    }
}

SttStreamExchanger::SttStreamExchanger(common::ByteWriter& request_pipe,
                                       common::ByteReader& response_pipe)
    : request_pipe_(request_pipe), response_pipe_(response_pipe) {}

common::Result<LocalSTTResponse> SttStreamExchanger::send(const LocalSTTRequest& request) {
    return send_stt_request(request_pipe_, response_pipe_, request);
}

// Taken by value so the strings can be moved out; a caller that passes an lvalue keeps its own
// copy.
std::vector<TranscriptSegment> convert_stt_segments(std::vector<LocalSTTSegment> segments) {
    std::vector<TranscriptSegment> out;
    out.reserve(segments.size());
    for (LocalSTTSegment& segment : segments) {
        TranscriptSegment converted;
        converted.id = std::move(segment.id);
        converted.sessionID = std::move(segment.sessionID);
        converted.chunkID = std::move(segment.chunkID);
        converted.eventType = std::move(segment.eventType);
        converted.retryState = std::move(segment.retryState);
        converted.startTimeSeconds = segment.startTimeSeconds;
        converted.endTimeSeconds = segment.endTimeSeconds;
        converted.text = std::move(segment.text);
        converted.isPreview = segment.isPreview;
        out.push_back(std::move(converted));
    }
    return out;
}

}  // namespace quorvel::host
