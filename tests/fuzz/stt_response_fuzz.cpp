// The host's readers of its server's frames: any payload as one
// LocalSTTResponse, and any byte stream as the server's output during one
// exchange, which must end in the reply or in one of the exchange's own
// errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lib/stt/local_stt_records.h"
#include "lib/stt/stt_request_exchange.h"
#include "memory_streams.h"

using namespace quorvel;

namespace {

void check_payload(std::string_view payload) {
    auto response = host::read_local_stt_response(payload);
    if (!response.ok()) {
        FUZZ_CHECK(response.error().message().find(" at line ") != std::string::npos);
        return;
    }
    if (response->event && response->event->segment) {
        // One segment in must give one segment out, whatever its text or times, so the conversion
        // may not drop or split it.
        FUZZ_CHECK(host::convert_stt_segments({*response->event->segment}).size() == 1);
    }
}

// Compares beginnings only, since several of these messages go on with variable text: "expected 4,
// got 3" matches its entry. An error with other words put in front of it would not match.
bool is_exchange_error(const std::string& message) {
    for (std::string_view known : {
             "local STT server did not return a response frame",
             "local STT response frame too large: ",
             "failed to fill whole buffer",
             "local STT server returned invalid JSON",
             "Local STT server protocol mismatch: expected 4, got ",
             "Local transcription failed; recording was still saved. ",
         }) {
        if (message.starts_with(known)) return true;
    }
    return false;
}

// The request is fixed and only the server's bytes vary, so an input can carry the matching ID.
// StringWriter accepts every write, which leaves the response side as the source of failures.
void check_exchange(const uint8_t* data, size_t size) {
    host::LocalSTTRequest request;
    request.id = "native-host-system-live-chunk-0-1";
    request.command = "push_audio_chunk";
    request.sessionID = "s";
    request.pcmSamples = std::vector<float>{0.5f};
    request.sampleRate = 48000.0;
    fuzz::StringWriter requests;
    fuzz::PiecewiseReader responses({data, size});
    auto reply = host::send_stt_request(requests, responses, request);
    if (reply.ok()) {
        FUZZ_CHECK(reply->id == request.id);
        // A frame that carries an event, reports failure or lacks segments must never be returned
        // as the reply.
        FUZZ_CHECK(reply->success && !reply->event && reply->segments);
    } else {
        FUZZ_CHECK(is_exchange_error(reply.error().message()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same bytes serve twice, first as a bare payload and then as a framed stream, with no
    // state shared between the checks.
    check_payload({reinterpret_cast<const char*>(data), size});
    check_exchange(data, size);
    return 0;
}
