#include "lib/resume/resumed_meeting.h"

#include <fcntl.h>

#include <cmath>
#include <string_view>

#include "lib/audio/wav_track.h"
#include "lib/resume/resume_base.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/transcript_scan.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/unique_fd.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

namespace {

// Whole samples over the rate; 0 for an unreadable track, NaN or below 0.
// Only the headers are read: an earlier track can be hours long.
double track_duration_seconds(const std::string& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0.0;
    auto layout = locate_wav_track_data(fd.get());
    if (!layout.ok()) return 0.0;
    const double seconds = static_cast<double>(layout->dataBytes / 2) / layout->sampleRate;
    return seconds > 0.0 ? seconds : 0.0;
}

double transcript_end_seconds(const std::string& path) {
    auto bytes = common::read_whole_file(path);
    if (!bytes.ok()) return 0.0;
    return scan_transcript_end_seconds(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

common::Result<ResumedMeeting> prepare_resumed_meeting(const std::string& directory) {
    ResumedMeeting meeting;
    meeting.paths = build_artifact_paths(directory);
    const ResumeFiles files = resume_files(directory);

    QUORVEL_ASSIGN_OR_RETURN(const bool has_base,
                             make_resume_base(meeting.paths.recording, files.base));
    double offset = has_base ? track_duration_seconds(files.base) : 0.0;
    // Comparisons with NaN are false, so a NaN never replaces the offset.
    for (const double candidate : {track_duration_seconds(meeting.paths.systemTrack),
                                   track_duration_seconds(meeting.paths.microphoneTrack),
                                   transcript_end_seconds(meeting.paths.transcript)}) {
        if (candidate > offset) offset = candidate;
    }

    meeting.paths.captureMix = files.captureMix;
    meeting.paths.systemTrack = files.systemTrack;
    meeting.paths.microphoneTrack = files.microphoneTrack;
    meeting.resume.takeId = "take-" + std::to_string(common::unix_seconds_now());
    if (has_base) meeting.resume.basePath = files.base;
    meeting.resume.offsetSeconds = offset;
    return meeting;
}

}  // namespace quorvel::host
