/*
 * Writes labelled segments as one JSON object per line and keeps a JSON map of the known speakers.
 * A single record writer sets the line format, whether lines are added to an open byte writer or a
 * whole file is replaced. The map is either written afresh or read back and completed, which keeps
 * the entries it already has. Segments must be labelled first, since one without a source or
 * speaker id gives no line.
 */
#include "lib/speakers/speaker_files.h"

#include <span>
#include <string_view>

#include "lib/meeting/meeting_file_read.h"
#include "lib/speakers/source_speakers.h"
#include "quorvel/common/file_write.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

using common::JsonValue;

JsonValue speaker_map_entry(const char* speaker_id, const char* label, bool locked) {
    JsonValue entry = JsonValue::object();
    entry.set("label", label);
    entry.set("locked", locked);
    entry.set("name", nullptr);
    entry.set("speakerId", speaker_id);
    return entry;
}

JsonValue system_speaker_entry() {
    return speaker_map_entry(SYSTEM_SPEAKER_ID, SYSTEM_SPEAKER_LABEL, false);
}

JsonValue microphone_speaker_entry() {
    return speaker_map_entry(MICROPHONE_SPEAKER_ID, MICROPHONE_SPEAKER_LABEL, true);
}

JsonValue empty_speaker_map() {
    JsonValue map = JsonValue::object();
    map.set("speakers", JsonValue::array());
    return map;
}

// Keys are sorted here, so the order of the set calls that built the value does not matter to the
// file.
common::Status write_pretty_sorted(const std::string& path, const JsonValue& value) {
    return common::replace_whole_file(
        path, common::to_json_string(value.sorted_keys(), common::JsonStyle::Pretty));
}

// The map to complete: the file's object when it has a "speakers" array,
// else an empty map. A file past the bound is damaged like any other that
// holds no map.
JsonValue read_speaker_map_or_empty(const std::string& path) {
    auto read = read_meeting_file(path);
    if (!read.ok()) return empty_speaker_map();
    const std::string_view text(*read);
    if (!common::is_valid_utf8(text)) return empty_speaker_map();
    auto parsed = common::parse_json_value(text);
    if (!parsed.ok() || !parsed->is_object()) return empty_speaker_map();
    const JsonValue* speakers = parsed->find("speakers");
    // Callers use the "speakers" array without checking for it, so each way out of this function
    // must return an object that has one. Other members of a map that was read are kept.
    if (speakers == nullptr || !speakers->is_array()) return empty_speaker_map();
    return std::move(parsed).value();
}

bool has_speaker_entry(const JsonValue::Array& speakers, std::string_view speaker_id) {
    for (const JsonValue& element : speakers) {
        // Elements of another shape are passed over, not refused, and stay in the map when it is
        // written back.
        if (!element.is_object()) continue;
        const JsonValue* id = element.find("speakerId");
        if (id != nullptr && id->is_string() && id->as_string() == speaker_id) return true;
    }
    return false;
}

}  // namespace

bool append_speaker_segment_line(std::string& out, const TranscriptSegment& segment) {
    // Returns before touching the output, so a segment whose speakers were stripped leaves no
    // empty line behind.
    if (!segment.source || !segment.speakerId) return false;
    common::JsonWriter writer(out);
    write_speaker_segment_record(writer, SpeakerSegmentRecord{
                                             .startTimeSeconds = segment.startTimeSeconds,
                                             .endTimeSeconds = segment.endTimeSeconds,
                                             .source = *segment.source,
                                             .speakerId = *segment.speakerId,
                                         });
    out += '\n';
    return true;
}

// The keys are written in alphabetical order by hand; a new one belongs at its sorted place.
// Confidence and provider are constants because the speaker follows from the source alone.
void write_speaker_segment_record(common::JsonWriter& writer, const SpeakerSegmentRecord& record) {
    writer.begin_object();
    writer.key("confidence").uint_value(1);
    writer.key("endTimeSeconds").f64_value(record.endTimeSeconds);
    writer.key("provider").string_value("source-only");
    writer.key("source").string_value(record.source);
    writer.key("speakerId").string_value(record.speakerId);
    writer.key("startTimeSeconds").f64_value(record.startTimeSeconds);
    writer.end_object();
}

common::Status append_speaker_segment_lines(common::ByteWriter& file,
                                            const std::vector<TranscriptSegment>& segments) {
    std::string line;
    for (const TranscriptSegment& segment : segments) {
        line.clear();
        if (!append_speaker_segment_line(line, segment)) continue;
        // Lines go out one at a time, so a failed write ends the loop with the earlier lines
        // already handed to the file.
        QUORVEL_TRY(common::write_all(file, std::span<const char>(line.data(), line.size())));
    }
    return common::Ok{};
}

// The full text is built before the file is replaced. A list with no labelled segment gives an
// empty text, which is still written.
common::Status write_speaker_segments_jsonl(const std::string& path,
                                            const std::vector<TranscriptSegment>& segments) {
    std::string text;
    for (const TranscriptSegment& segment : segments) append_speaker_segment_line(text, segment);
    return common::replace_whole_file(path, text);
}

common::Status write_speaker_map(const std::string& path, bool labelling_disabled) {
    JsonValue map = empty_speaker_map();
    // With labelling off the array stays empty but present, so the file still counts as a map when
    // it is read back.
    if (!labelling_disabled) {
        JsonValue& speakers = *map.find("speakers");
        speakers.push_back(system_speaker_entry());
        speakers.push_back(microphone_speaker_entry());
    }
    return write_pretty_sorted(path, map);
}

// Adds only what is missing: a map holding just "speaker-1" keeps that entry as it is and gains
// "you" after it, and a second call adds nothing. A file that holds no usable map is replaced by
// one with both entries.
common::Status ensure_speaker_map_entries(const std::string& path) {
    JsonValue map = read_speaker_map_or_empty(path);
    JsonValue& speakers = *map.find("speakers");
    if (!has_speaker_entry(speakers.as_array(), SYSTEM_SPEAKER_ID)) {
        speakers.push_back(system_speaker_entry());
    }
    if (!has_speaker_entry(speakers.as_array(), MICROPHONE_SPEAKER_ID)) {
        speakers.push_back(microphone_speaker_entry());
    }
    return write_pretty_sorted(path, map);
}

}  // namespace quorvel::host
