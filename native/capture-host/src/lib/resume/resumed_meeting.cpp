#include "lib/resume/resumed_meeting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "lib/audio/track_merge.h"
#include "lib/audio/track_mix.h"
#include "lib/audio/track_writer.h"
#include "lib/audio/wav_track.h"
#include "lib/meeting/meeting_file_read.h"
#include "lib/meeting/stale_step_files.h"
#include "lib/resume/resume_base.h"
#include "lib/resume/resume_files.h"
#include "lib/resume/resumed_take_join.h"
#include "lib/resume/take_join_record.h"
#include "lib/resume/transcript_scan.h"
#include "lib/resume/unjoined_take_record.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/utc_time.h"

namespace quorvel::host {

namespace {

// The transcript's last end; an unreadable transcript counts as empty, and
// one past the bound refuses the resume.
common::Result<double> transcript_end_seconds(const std::string& path) {
    QUORVEL_ASSIGN_OR_RETURN(const std::string text, read_meeting_file_or_empty(path));
    return scan_transcript_end_seconds(text);
}

// The samples a track holds, as its header walk finds them; none when it
// cannot be read or is not the meeting's (a link in its place).
WavTrackLayout track_layout(const std::string& path) {
    WavTrackLayout none;
    none.dataOffset = WAV_HEADER_BYTES;
    auto fd = common::open_regular_file(path, common::LinkPolicy::Refuse);
    if (!fd.ok()) return none;
    auto layout = locate_wav_track_data(fd->get());
    return layout.ok() ? *layout : none;
}

bool holds_samples(const std::string& path) { return track_layout(path).dataBytes >= 2; }

// Whether a resume track left by an earlier take holds samples. Only a
// track that is not there holds none: one that cannot be opened or read
// may hold the take's only copy, which the new take must not record over.
common::Result<bool> take_track_holds_samples(const std::string& path) {
    auto fd = common::open_regular_file(path);
    if (!fd.ok()) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return false;
        return std::move(fd).error().context("cannot read the earlier track " +
                                             std::filesystem::path(path).filename().string());
    }
    QUORVEL_ASSIGN_OR_RETURN(const WavTrackLayout layout, locate_wav_track_data(fd->get()));
    return layout.dataBytes >= 2;
}

// Whether a take joined at `offset` fits every file it is joined onto. A
// file without
// samples is joined at the new recording's rate, which is not known before
// its recorder starts; the mix's rate stands in for it.
bool take_fits(std::initializer_list<const std::string*> bases, double offset) {
    for (const std::string* base : bases) {
        const WavTrackLayout layout = base ? track_layout(*base) : WavTrackLayout{};
        const uint64_t bytes = base ? layout.dataBytes : 0;
        const double rate = bytes > 0 ? layout.sampleRate : MIX_SAMPLE_RATE;
        if (!merge_fits(bytes, rate, offset)) return false;
    }
    return true;
}

// Where a take recorded now joins the folder, and the earlier recording it
// joins onto.
struct TakePlan {
    bool hasBase = false;
    double offsetSeconds = 0.0;
};

// The earlier recording as WAV in resume-base.wav: decoded or copied from
// recording.mp3; or, when there is none but the tracks hold audio (the
// application ended before it stopped the recording), their mix, so that
// what the tracks hold is in the joined recording too.
common::Result<bool> make_base(const ArtifactPaths& folder, const ResumeFiles& files) {
    QUORVEL_ASSIGN_OR_RETURN(const bool decoded, make_resume_base(folder.recording, files.base));
    if (decoded) return true;
    if (!holds_samples(folder.systemTrack) && !holds_samples(folder.microphoneTrack)) return false;
    QUORVEL_TRY(
        mix_readable_tracks_to_capture_wav(folder.systemTrack, folder.microphoneTrack, files.base));
    return true;
}

// The offset is the latest of the earlier durations and the transcript's
// end (comparisons with NaN are false, so a NaN never wins). It is checked
// before the base is made as well: a mix of tracks as long as a damaged
// header claims would itself not fit.
common::Result<TakePlan> plan_take(const ArtifactPaths& folder, const ResumeFiles& files) {
    TakePlan plan;
    QUORVEL_ASSIGN_OR_RETURN(const double transcript_end,
                             transcript_end_seconds(folder.transcript));
    for (const double candidate :
         {wav_track_duration_seconds(folder.systemTrack),
          wav_track_duration_seconds(folder.microphoneTrack), transcript_end}) {
        if (candidate > plan.offsetSeconds) plan.offsetSeconds = candidate;
    }
    if (!take_fits({&folder.systemTrack, &folder.microphoneTrack, nullptr}, plan.offsetSeconds))
        return common::Error(RESUME_TOO_LONG_TEXT);

    QUORVEL_ASSIGN_OR_RETURN(plan.hasBase, make_base(folder, files));
    if (!plan.hasBase) return plan;
    plan.offsetSeconds = std::max(plan.offsetSeconds, wav_track_duration_seconds(files.base));
    if (!take_fits({&folder.systemTrack, &folder.microphoneTrack, &files.base},
                   plan.offsetSeconds)) {
        ::unlink(files.base.c_str());
        return common::Error(RESUME_TOO_LONG_TEXT);
    }
    return plan;
}

// A resumed take whose stop never joined it (its host was killed, or the
// stop failed first) has the only copy of its audio in the resume tracks,
// which the new take would record over. It is joined now as its stop would
// have joined it, at the offset it was recorded at: the one its stop
// recorded when it appended the take's lines, else the folder's offset
// worked out again, which is the same, since nothing else of the folder
// has changed since that take started.
common::Status keep_unjoined_take(const ArtifactPaths& folder, const ResumeFiles& files) {
    bool unjoined = false;
    for (const std::string* track : {&files.systemTrack, &files.microphoneTrack}) {
        QUORVEL_ASSIGN_OR_RETURN(const bool holds, take_track_holds_samples(*track));
        unjoined = unjoined || holds;
    }
    if (!unjoined) {
        remove_unjoined_take_record(folder.directory);
        return common::Ok{};
    }
    QUORVEL_ASSIGN_OR_RETURN(const TakePlan plan, plan_take(folder, files));
    ResumeInfo take;
    take.offsetSeconds = plan.offsetSeconds;
    if (const auto recorded = read_unjoined_take_offset(folder.directory)) {
        if (!take_fits({&folder.systemTrack, &folder.microphoneTrack,
                        plan.hasBase ? &files.base : nullptr},
                       *recorded)) {
            ::unlink(files.base.c_str());
            return common::Error(RESUME_TOO_LONG_TEXT);
        }
        take.offsetSeconds = *recorded;
    }
    if (plan.hasBase) take.basePath = files.base;

    const common::Status joined = [&]() -> common::Status {
        // A recorder that never started left no track, and a link or FIFO
        // in a track's place is none: the join takes an empty one instead.
        for (const std::string* track : {&files.systemTrack, &files.microphoneTrack}) {
            struct stat info {};
            if (::lstat(track->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                QUORVEL_TRY(create_track(*track, MIX_SAMPLE_RATE));
        }
        QUORVEL_TRY(mix_readable_tracks_to_capture_wav(files.systemTrack, files.microphoneTrack,
                                                       files.captureMix));
        return join_resumed_take_audio(folder.directory, take);
    }();
    for (const std::string* derived : {&files.captureMix, &files.base}) ::unlink(derived->c_str());
    if (joined.ok()) remove_unjoined_take_record(folder.directory);
    return joined;
}

}  // namespace

common::Result<ResumedMeeting> prepare_resumed_meeting(const std::string& directory) {
    ResumedMeeting meeting;
    meeting.paths = build_artifact_paths(directory);
    const ResumeFiles files = resume_files(directory);

    // A committed join is completed first: its results are files the
    // sweep would otherwise take for a dead step's.
    QUORVEL_TRY(complete_recorded_take_join(directory));
    remove_stale_step_files(directory);
    QUORVEL_TRY(keep_unjoined_take(meeting.paths, files));
    QUORVEL_ASSIGN_OR_RETURN(const TakePlan plan, plan_take(meeting.paths, files));

    meeting.paths.captureMix = files.captureMix;
    meeting.paths.systemTrack = files.systemTrack;
    meeting.paths.microphoneTrack = files.microphoneTrack;
    meeting.resume.takeId = "take-" + std::to_string(common::unix_seconds_now());
    if (plan.hasBase) meeting.resume.basePath = files.base;
    meeting.resume.offsetSeconds = plan.offsetSeconds;
    return meeting;
}

}  // namespace quorvel::host
