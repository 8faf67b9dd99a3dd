#pragma once

#include <string>

#include "lib/resume/resume_info.h"
#include "quorvel/common/result.h"

namespace quorvel::host {

// Joins the audio of the take recorded into `directory`'s resume files onto
// the folder's: the take's mix onto the base recording into
// capture-temp.wav, exported to recording.mp3, and the take's two tracks
// onto the folder's tracks at the take's offset. All the slow work is done
// under temporary names first; then a take join record commits the join,
// and completing it puts the tracks and the recording in place and deletes
// the take's tracks. A crash or a failure thus leaves the take either still
// to be joined, with the folder's tracks and recording as they were, or
// committed, to be completed from its record and never joined again.
common::Status join_resumed_take_audio(const std::string& directory, const ResumeInfo& resume);

}  // namespace quorvel::host
