#pragma once

#include <string>
#include <vector>

#include "lib/protocol/transcript_segment.h"
#include "quorvel/common/byte_stream.h"
#include "quorvel/common/json_writer.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// One line of speaker-segments.jsonl; written with its keys in byte order
// and the fixed confidence 1 and provider "source-only".
struct SpeakerSegmentRecord {
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::string source;
    std::string speakerId;

    bool operator==(const SpeakerSegmentRecord&) const = default;
};

void write_speaker_segment_record(common::JsonWriter& writer, const SpeakerSegmentRecord& record);

// Adds the record line of `segment` and its line feed to `out`; false,
// adding nothing, when the segment lacks a source or a speaker id.
bool append_speaker_segment_line(std::string& out, const TranscriptSegment& segment);

// Replaces speaker-segments.jsonl whole with the lines of
// append_speaker_segment_lines; an empty list leaves an empty file.
common::Status write_speaker_segments_jsonl(const std::string& path,
                                            const std::vector<TranscriptSegment>& segments);

// One record line per segment that has both a source and a speaker id,
// each written straight to `file`; segments lacking either are skipped. The
// first write error ends it, lines already written stay.
common::Status append_speaker_segment_lines(common::ByteWriter& file,
                                            const std::vector<TranscriptSegment>& segments);

// Replaces speaker-map.json whole: the entries speaker-1 and you, or
// none when labelling is off.
common::Status write_speaker_map(const std::string& path, bool labelling_disabled);

// Completes an earlier recording's speaker map: every member and entry it
// holds stays, and each of speaker-1 and you is appended when no entry
// object carries its id. A missing or malformed file starts from an empty
// map; only the write can fail.
common::Status ensure_speaker_map_entries(const std::string& path);

}  // namespace quorvel::host
