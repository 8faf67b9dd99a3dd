/*
 * Builds the request and session ids as plain text, from a fixed prefix, the source, a word for
 * the kind and a time in seconds. The exported functions differ in the kind they pass to the two
 * helpers. There is no counter, so two ids of one kind and source made in the same second are
 * equal; for chunks the index keeps them apart.
 */
#include "lib/stt/stt_request_ids.h"

namespace quorvel::host {

namespace {

// "native-host-{source}-{what}-{secs}"
std::string source_id(std::string_view source, std::string_view what, uint64_t secs) {
    std::string id = "native-host-";
    id += source;
    id += '-';
    id += what;
    id += '-';
    id += std::to_string(secs);
    return id;
}

// "native-host-{source}-{what}-{index}-{secs}"
std::string chunk_id(std::string_view source, std::string_view what, uint64_t index,
                     uint64_t secs) {
    // The index goes into the kind, so ("microphone", "live-chunk", 7, 1700000000) gives
    // native-host-microphone-live-chunk-7-1700000000.
    return source_id(source, std::string(what) + "-" + std::to_string(index), secs);
}

}  // namespace

std::string shutdown_request_id(uint64_t secs) {
    return "native-host-shutdown-" + std::to_string(secs);
}

std::string live_start_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "live-start", secs);
}

std::string live_session_id(std::string_view source, uint64_t secs) {
    return source_id(source, "live", secs);
}

std::string live_chunk_request_id(std::string_view source, uint64_t index, uint64_t secs) {
    return chunk_id(source, "live-chunk", index, secs);
}

std::string live_finish_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "live-finish", secs);
}

std::string live_cancel_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "live-cancel", secs);
}

// The kinds from here on lack the `live-` prefix, which keeps these ids apart from live ones with
// the same source and second.
std::string saved_track_start_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "start", secs);
}

std::string saved_track_session_id(std::string_view source, uint64_t secs) {
    return source_id(source, "session", secs);
}

std::string saved_track_chunk_request_id(std::string_view source, uint64_t index, uint64_t secs) {
    return chunk_id(source, "chunk", index, secs);
}

std::string saved_track_finish_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "finish", secs);
}

std::string saved_track_cancel_request_id(std::string_view source, uint64_t secs) {
    return source_id(source, "cancel", secs);
}

}  // namespace quorvel::host
