/*
 * Builds the paths of a resumed session's working files by joining fixed names onto the meeting
 * folder; it only forms strings and touches no file, so the same directory gives the same paths at
 * start and stop.
 */
#include "lib/resume/resume_files.h"

#include <filesystem>
#include <string_view>

namespace quorvel::host {

namespace {

std::string join(const std::string& directory, std::string_view name) {
    return (std::filesystem::path(directory) / name).string();
}

}  // namespace

ResumeFiles resume_files(const std::string& directory) {
    return ResumeFiles{
        .base = join(directory, "resume-base.wav"),
        .systemTrack = join(directory, "system-track.resume.wav"),
        .microphoneTrack = join(directory, "microphone-track.resume.wav"),
        .captureMix = join(directory, "capture-temp.resume.wav"),
        .recording = join(directory, "recording.resume.mp3"),
    };
}

}  // namespace quorvel::host
