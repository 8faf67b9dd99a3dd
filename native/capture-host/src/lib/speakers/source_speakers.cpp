/*
 * Stamps segments with fixed speaker values for their source and joins the two sources into one
 * list. The labelling functions take a list by value and hand it back changed, while the merge
 * copies, renumbers and labels for itself, so its result does not depend on earlier labelling. Ids
 * are given before the sort and so tell a segment's place in its own source, not in the merged
 * list.
 */
#include "lib/speakers/source_speakers.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quorvel::host {

namespace {

void label_segment(TranscriptSegment& segment, const char* source, const char* speaker_id,
                   const char* speaker_label) {
    segment.source = source;
    segment.speakerId = speaker_id;
    segment.speakerLabel = speaker_label;
}

void label_microphone_segment(TranscriptSegment& segment) {
    label_segment(segment, MICROPHONE_SOURCE, MICROPHONE_SPEAKER_ID, MICROPHONE_SPEAKER_LABEL);
}

void label_system_segment(TranscriptSegment& segment) {
    label_segment(segment, SYSTEM_SOURCE, SYSTEM_SPEAKER_ID, SYSTEM_SPEAKER_LABEL);
}

// Start time, then id. NaN has no place among the times, so NaN starts are
// ranked after all others; that keeps the order strict and weak, which the
// sort needs to finish with every element in place.
bool starts_before(const TranscriptSegment& a, const TranscriptSegment& b) {
    const bool a_nan = std::isnan(a.startTimeSeconds);
    const bool b_nan = std::isnan(b.startTimeSeconds);
    // Exactly one start is NaN here: 2.0 against NaN gives true, NaN against 2.0 gives false.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.startTimeSeconds != b.startTimeSeconds) {
        return a.startTimeSeconds < b.startTimeSeconds;
    }
    // Reached for equal times or two NaNs. Ids compare as text, so "microphone-10" comes before
    // "microphone-2", and any microphone id before any system id.
    return a.id < b.id;
}

}  // namespace

std::vector<TranscriptSegment> label_microphone_segments(std::vector<TranscriptSegment> segments) {
    for (TranscriptSegment& segment : segments) label_microphone_segment(segment);
    return segments;
}

std::vector<TranscriptSegment> label_system_segments(std::vector<TranscriptSegment> segments) {
    for (TranscriptSegment& segment : segments) label_system_segment(segment);
    return segments;
}

std::vector<TranscriptSegment> merge_source_segments(
    const std::vector<TranscriptSegment>& microphone_segments,
    const std::vector<TranscriptSegment>& system_segments) {
    std::vector<TranscriptSegment> merged;
    merged.reserve(microphone_segments.size() + system_segments.size());
    for (size_t i = 0; i < system_segments.size(); ++i) {
        TranscriptSegment& copy = merged.emplace_back(system_segments[i]);
        // The index is unique within the source and the prefix keeps the sources apart, so
        // incoming ids may repeat.
        copy.id = "system-" + std::to_string(i);
        label_system_segment(copy);
    }
    for (size_t i = 0; i < microphone_segments.size(); ++i) {
        TranscriptSegment& copy = merged.emplace_back(microphone_segments[i]);
        copy.id = "microphone-" + std::to_string(i);
        label_microphone_segment(copy);
    }
    std::stable_sort(merged.begin(), merged.end(), starts_before);
    return merged;
}

}  // namespace quorvel::host
