/*
 * Writes a bundle as one JSON object with its five paths in a fixed order; an unset path appears
 * as an empty string, not as null.
 */
#include "lib/protocol/artifact_bundle.h"

namespace quorvel::host {

void write_artifact_bundle(common::JsonWriter& writer, const ArtifactBundle& bundle) {
    writer.begin_object();
    writer.key("directoryURL").string_value(bundle.directoryURL);
    writer.key("noteURL").string_value(bundle.noteURL);
    writer.key("recordingURL").string_value(bundle.recordingURL);
    writer.key("transcriptURL").string_value(bundle.transcriptURL);
    writer.key("metadataURL").string_value(bundle.metadataURL);
    writer.end_object();
}

}  // namespace quorvel::host
