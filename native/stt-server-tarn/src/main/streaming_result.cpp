/*
 * Books one finished job against the active session and labels its segments for the caller. The
 * session check comes first, so a result for another session moves no counter. The counters move
 * before the staleness check, so a dropped preview still counts as finished work.
 */
#include "main/streaming_result.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "main/backend_state.h"

namespace quorvel::stt {
namespace {

constexpr std::string_view PREVIEW_MARKER = ":preview:";

// The chunk number of a preview id, or nothing for a chunk id. Only the text
// after the last marker counts, so session ids may contain the marker.
std::optional<uint64_t> preview_number(std::string_view chunkID) {
    const auto at = chunkID.rfind(PREVIEW_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = chunkID.substr(at + PREVIEW_MARKER.size());
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first non-digit, so "7x" is treated as a chunk id, as is a number
    // too large for 64 bits.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::vector<TranscriptionSegment> apply_streaming_result(BackendState& state,
                                                         StreamingResult result) {
    if (!state.activeSession || state.activeSession->id != result.sessionID) return {};
    StreamingSession& session = *state.activeSession;
    // The guard keeps the unsigned count from wrapping below zero.
    if (session.runningChunkCount > 0) session.runningChunkCount -= 1;
    session.completedChunkCount += 1;

    const auto preview = preview_number(result.chunkID);
    // Preview 3 is kept while nextChunkNumber is 3; once that reaches 4 the preview is dropped.
    if (preview && *preview != session.nextChunkNumber) return {};

    std::vector<TranscriptionSegment> segments = std::move(result.segments);
    for (auto& segment : segments) {
        segment.sessionID = result.sessionID;
        segment.chunkID = result.chunkID;
        segment.eventType = preview ? "partial_segment" : "final_segment";
        segment.retryState = "completed";
        segment.isPreview = preview.has_value();
    }
    return segments;
}

}  // namespace quorvel::stt
