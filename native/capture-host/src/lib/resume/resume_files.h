#pragma once

#include <string>

namespace quorvel::host {

// The files a resumed session works in beside the folder's own, all in the
// meeting folder.
struct ResumeFiles {
    std::string base;             // resume-base.wav: the earlier recording as WAV
    std::string systemTrack;      // system-track.resume.wav
    std::string microphoneTrack;  // microphone-track.resume.wav
    std::string captureMix;       // capture-temp.resume.wav
    std::string recording;        // recording.resume.mp3: the export before its rename
};

ResumeFiles resume_files(const std::string& directory);

}  // namespace quorvel::host
