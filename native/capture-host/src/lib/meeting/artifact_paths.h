#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/protocol/artifact_bundle.h"

namespace quorvel::host {

// The files of one meeting folder, each the folder joined with its fixed
// name. A resumed session points the three track members elsewhere.
struct ArtifactPaths {
    std::string directory;
    std::string note;
    std::string recording;
    std::string transcript;
    std::string chunkLedger;
    std::string speakerSegments;
    std::string speakerMap;
    std::string metadata;
    std::string captureMix;
    std::string systemTrack;
    std::string microphoneTrack;

    bool operator==(const ArtifactPaths&) const = default;
};

// The names listed as `artifactNames` in metadata.json, in their order.
inline constexpr std::array<std::string_view, 7> ARTIFACT_NAMES = {
    "note.md",          "recording.mp3",          "transcript.jsonl",
    "stt-chunks.jsonl", "speaker-segments.jsonl", "speaker-map.json",
    "metadata.json",
};

ArtifactPaths build_artifact_paths(const std::string& directory);

// The paths the application is told about, as text; bytes that are not
// UTF-8 become U+FFFD.
ArtifactBundle make_artifact_bundle(const ArtifactPaths& paths);

}  // namespace quorvel::host
