/*
 * Collects the segments of the transcriber threads and hands them to the thread that writes them
 * out. Merging labels segments and shifts them to meeting time under the store's mutex; draining
 * takes the finals out and copies the previews; flushing repeats drain and write until the
 * transcribers have ended. Copies of a handle share one store, each with its own time offset.
 */
#include "lib/live/live_transcript_store.h"

#include <chrono>
#include <thread>
#include <utility>

#include "lib/protocol/native_host_event.h"

namespace quorvel::host {

LiveTranscriptStoreHandle new_live_transcript_store(double time_offset_seconds) {
    return LiveTranscriptStoreHandle{std::make_shared<LiveTranscriptStore>(), time_offset_seconds};
}

TranscriptSegment clone_transcript_segment(const TranscriptSegment& segment) { return segment; }

void label_live_segment(TranscriptSegment& segment, std::string_view source,
                        double time_offset_seconds) {
    const bool microphone = source == "microphone";
    segment.source = std::string(source);
    segment.speakerId = microphone ? "you" : "speaker-1";
    segment.speakerLabel = microphone ? "You" : "Speaker";
    // Adds to the times in place, so a segment must pass through here only once: 0.5 with an
    // offset of 3600 becomes 3600.5, and a second call would shift it again.
    segment.startTimeSeconds += time_offset_seconds;
    segment.endTimeSeconds += time_offset_seconds;
}

std::vector<TranscriptSegment> merge_live_segments(const LiveTranscriptStoreHandle& handle,
                                                   std::string_view source,
                                                   std::vector<TranscriptSegment> segments) {
    std::vector<TranscriptSegment> finals;
    std::vector<TranscriptSegment> previews;
    // Split before the lock is taken, as it touches only the caller's own segments.
    for (TranscriptSegment& segment : segments) {
        (segment.isPreview ? previews : finals).push_back(std::move(segment));
    }

    LiveTranscriptStore& store = *handle.store;
    std::lock_guard lock(store.mutex);
    // Finals go first, so an answer with both kinds drops the old previews and then stores its new
    // ones. An answer with no segments changes nothing, and earlier previews stay.
    if (!finals.empty()) {
        if (auto entry = store.provisional.find(source); entry != store.provisional.end()) {
            store.provisional.erase(entry);
        }
        for (const TranscriptSegment& segment : finals) {
            // The copy is labelled, not the original, because the originals are returned with
            // server times and no source.
            TranscriptSegment labelled = clone_transcript_segment(segment);
            label_live_segment(labelled, source, handle.timeOffsetSeconds);
            store.liveSegments.push_back(std::move(labelled));
        }
    }
    if (!previews.empty()) {
        for (size_t i = 0; i < previews.size(); ++i) {
            // Numbered from 0 in each answer, so a newer preview takes over the id of the one it
            // replaces, such as "live-provisional-system-0".
            previews[i].id = "live-provisional-" + std::string(source) + "-" + std::to_string(i);
            label_live_segment(previews[i], source, handle.timeOffsetSeconds);
        }
        store.provisional.insert_or_assign(std::string(source), std::move(previews));
    }
    return finals;
}

LiveTranscriptDrain drain_live_transcript(LiveTranscriptStore& store) {
    LiveTranscriptDrain drain;
    std::lock_guard lock(store.mutex);
    for (const auto& [source, previews] : store.provisional) {
        drain.provisionalSegments.insert(drain.provisionalSegments.end(), previews.begin(),
                                         previews.end());
    }
    drain.liveSegments = std::exchange(store.liveSegments, {});
    return drain;
}

common::Status flush_live_transcript(LiveTranscriptStore& store, HostOutput& output,
                                     const std::function<bool()>& transcribers_ended) {
    for (;;) {
        // Checked before the drain, so the round that first sees both ended
        // still writes everything they merged.
        const bool ended = transcribers_ended();
        // The lock is released again when the drain returns, so slow output does not hold up
        // merging. Previews in the drain are not written.
        LiveTranscriptDrain drain = drain_live_transcript(store);
        for (TranscriptSegment& segment : drain.liveSegments) {
            NativeHostEvent event;
            event.kind = "transcriptionSegment";
            event.transcriptionSegment = std::move(segment);
            QUORVEL_TRY(write_host_event(output, event));
        }
        if (ended) return common::Ok{};
        // sleep_for resumes after a signal for the time left.
        std::this_thread::sleep_for(std::chrono::milliseconds(LIVE_FLUSH_POLL_MILLISECONDS));
    }
}

}  // namespace quorvel::host
