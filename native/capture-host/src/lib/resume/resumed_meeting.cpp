#include "lib/resume/resumed_meeting.h"

#include <string_view>

#include "lib/audio/wav_track.h"
#include "lib/resume/resume_base.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/transcript_scan.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

namespace {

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
    double offset = has_base ? wav_track_duration_seconds(files.base) : 0.0;
    // Comparisons with NaN are false, so a NaN never replaces the offset.
    for (const double candidate : {wav_track_duration_seconds(meeting.paths.systemTrack),
                                   wav_track_duration_seconds(meeting.paths.microphoneTrack),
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
