#pragma once

#include <vector>

#include "lib/protocol/transcript_segment.h"

namespace quorvel::host {

// Speakers are told apart by source alone: the microphone is the user, the
// system audio the other side of the call.
inline constexpr const char* MICROPHONE_SOURCE = "microphone";
inline constexpr const char* MICROPHONE_SPEAKER_ID = "you";
inline constexpr const char* MICROPHONE_SPEAKER_LABEL = "You";
inline constexpr const char* SYSTEM_SOURCE = "system";
inline constexpr const char* SYSTEM_SPEAKER_ID = "speaker-1";
inline constexpr const char* SYSTEM_SPEAKER_LABEL = "Speaker";

// The segments with source, speaker id and speaker label set to the
// source's values; order and every other member unchanged.
std::vector<TranscriptSegment> label_microphone_segments(std::vector<TranscriptSegment> segments);
std::vector<TranscriptSegment> label_system_segments(std::vector<TranscriptSegment> segments);

// The final transcript: labelled copies of both lists with the ids
// "system-{i}" and "microphone-{i}", sorted stably by start time, then by
// id as bytes. A segment whose start time is NaN goes after every segment
// with a start time, the NaN ones among themselves by id.
std::vector<TranscriptSegment> merge_source_segments(
    const std::vector<TranscriptSegment>& microphone_segments,
    const std::vector<TranscriptSegment>& system_segments);

}  // namespace quorvel::host
