#pragma once

#include <string>
#include <string_view>

#include "lib/meeting/artifact_paths.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// $HOME (when set and UTF-8, else "/tmp") joined with
// Library/Application Support/Quorvel/meetings.
std::string meetings_root_directory();

// Makes the folder "{stamp}-{slug}" under the meetings root and prepares
// it. An existing folder of that name is reused only while it holds no
// recording (no track with samples, an empty transcript and recording)
// once what an earlier start left set aside there is put back; otherwise
// "-2", "-3", ... is appended until a name is free in that sense.
// Only folder and file errors fail it, unchanged.
common::Result<ArtifactPaths> create_meeting_directory(std::string_view title,
                                                       std::string_view started_at);

// Readies a folder for a new recording: the files of steps that died
// removed (remove_stale_step_files), note.md created when missing and
// otherwise left alone, the transcript, ledger, speaker files and recording
// emptied, metadata.json set to its initial object, each file replaced
// whole. Stops at the first error, unchanged; what was written before it
// stays.
common::Result<ArtifactPaths> prepare_meeting_directory(const std::string& directory,
                                                        std::string_view title,
                                                        std::string_view started_at);

}  // namespace quorvel::host
