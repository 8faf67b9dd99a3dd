#pragma once

#include <string>

#include "quorvel/common/json_writer.h"

namespace quorvel::host {

// Plain file-system paths of a meeting folder and its main files.
struct ArtifactBundle {
    std::string directoryURL;
    std::string noteURL;
    std::string recordingURL;
    std::string transcriptURL;
    std::string metadataURL;

    bool operator==(const ArtifactBundle&) const = default;
};

void write_artifact_bundle(common::JsonWriter& writer, const ArtifactBundle& bundle);

}  // namespace quorvel::host
