#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/host_output.h"
#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// The live transcript shared by the two live transcriber threads (which
// merge) and the main thread (which drains). One mutex guards both members.
// A std::mutex is released when a holder unwinds, so the store stays usable
// after a holder failed; nothing reports it.
struct LiveTranscriptStore {
    std::mutex mutex;
    // Final segments merged since the last drain, in merge order.
    std::vector<TranscriptSegment> liveSegments;
    // Per source, the previews of its newest chunk answer that had any;
    // "microphone" sorts before "system".
    std::map<std::string, std::vector<TranscriptSegment>, std::less<>> provisional;
};

// The store together with the time offset its holder adds to the times of
// the segments it merges (the session's resume offset).
struct LiveTranscriptStoreHandle {
    std::shared_ptr<LiveTranscriptStore> store;
    double timeOffsetSeconds = 0.0;
};

inline constexpr int LIVE_FLUSH_POLL_MILLISECONDS = 200;

LiveTranscriptStoreHandle new_live_transcript_store(double time_offset_seconds);

TranscriptSegment clone_transcript_segment(const TranscriptSegment& segment);

// Sets source and speaker from the source name ("microphone" is "you"/"You",
// any other name "speaker-1"/"Speaker") and shifts both times by the offset.
void label_live_segment(TranscriptSegment& segment, std::string_view source,
                        double time_offset_seconds);

// Adds one chunk answer's segments (unlabelled, server times): finals are
// appended labelled and shifted and clear the source's previews; previews
// replace them. Returns the final segments exactly as given, in order.
std::vector<TranscriptSegment> merge_live_segments(const LiveTranscriptStoreHandle& handle,
                                                   std::string_view source,
                                                   std::vector<TranscriptSegment> segments);

struct LiveTranscriptDrain {
    std::vector<TranscriptSegment> liveSegments;
    std::vector<TranscriptSegment> provisionalSegments;
};

// Takes the final segments out (each is handed out once) and copies every
// source's current previews (handed out again until replaced).
LiveTranscriptDrain drain_live_transcript(LiveTranscriptStore& store);

// At stop: drains the store and writes each final segment as a
// "transcriptionSegment" event, every LIVE_FLUSH_POLL_MILLISECONDS, until a
// round finds `transcribers_ended` true before its drain. Fails only when an
// event cannot be written; the segments not yet written are dropped then.
common::Status flush_live_transcript(LiveTranscriptStore& store, HostOutput& output,
                                     const std::function<bool()>& transcribers_ended);

}  // namespace quorvel::host
