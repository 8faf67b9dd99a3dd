/*
 * Builds the JSONL text in memory and hands it over in one whole-file replacement, so an empty
 * list gives an empty file.
 */
#include "lib/meeting/transcript_file.h"

#include "quorvel/common/file_write.h"
#include "quorvel/common/json_writer.h"

namespace quorvel::host {

void append_transcript_lines(std::string& out, const std::vector<TranscriptSegment>& segments) {
    for (const TranscriptSegment& segment : segments) {
        // Each line is a separate JSON document, hence a new writer per segment.
        common::JsonWriter json(out);
        write_transcript_segment(json, segment);
        out += '\n';
    }
}

common::Status write_transcript_jsonl(const std::string& path,
                                      const std::vector<TranscriptSegment>& segments) {
    std::string text;
    append_transcript_lines(text, segments);
    return common::replace_whole_file(path, text);
}

}  // namespace quorvel::host
