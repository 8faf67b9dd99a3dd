/*
 * Derives every path of a meeting folder from the folder alone, without touching the disk, and
 * turns the subset meant for the application into text.
 */
#include "lib/meeting/artifact_paths.h"

#include <filesystem>

#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

// The path operator adds a separator only where one is missing. The name must be relative, since
// an absolute one would replace the directory.
std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

}  // namespace

ArtifactPaths build_artifact_paths(const std::string& directory) {
    ArtifactPaths paths;
    paths.directory = directory;
    paths.note = join(directory, "note.md");
    paths.recording = join(directory, "recording.mp3");
    paths.transcript = join(directory, "transcript.jsonl");
    paths.chunkLedger = join(directory, "stt-chunks.jsonl");
    paths.speakerSegments = join(directory, "speaker-segments.jsonl");
    paths.speakerMap = join(directory, "speaker-map.json");
    paths.metadata = join(directory, "metadata.json");
    paths.captureMix = join(directory, "capture-temp.wav");
    paths.systemTrack = join(directory, "system-track.wav");
    paths.microphoneTrack = join(directory, "microphone-track.wav");
    return paths;
}

// Leaves out the ledger, speaker files and tracks. The conversion is lossy, so for a folder name
// that is not UTF-8 the result no longer names the real file.
ArtifactBundle make_artifact_bundle(const ArtifactPaths& paths) {
    return ArtifactBundle{
        .directoryURL = common::decode_utf8_lossy(paths.directory),
        .noteURL = common::decode_utf8_lossy(paths.note),
        .recordingURL = common::decode_utf8_lossy(paths.recording),
        .transcriptURL = common::decode_utf8_lossy(paths.transcript),
        .metadataURL = common::decode_utf8_lossy(paths.metadata),
    };
}

}  // namespace quorvel::host
