#include "lib/audio/recording_export.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "lib/audio/audio_tool_limit.h"
#include "lib/audio/host_ignored_signals.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/child_output.h"
#include "quorvel/common/file_copy.h"

namespace quorvel::host {

namespace {

// Runs afconvert as run_afconvert does: an error when it could not be
// started; null when it exited with status 0 within its limit, otherwise
// what went wrong, as the host says it.
common::Result<std::optional<std::string>> afconvert_failure(std::vector<std::string> args,
                                                             const std::string& output_path,
                                                             std::chrono::milliseconds time_limit) {
    common::SpawnOptions afconvert;
    afconvert.program = "afconvert";
    afconvert.args = std::move(args);
    // Ended by the host alone, not by a signal meant for the host's group.
    afconvert.own_process_group = true;
    // Its output is collected only to be dropped.
    QUORVEL_ASSIGN_OR_RETURN(const common::ChildOutput ran,
                             common::run_child_collecting_output(std::move(afconvert), time_limit,
                                                                 HOST_IGNORED_SIGNALS));
    if (ran.time_limit_error) {
        if (ran.pid > 0)
            (void)::unlink((output_path + ".partial-" + std::to_string(ran.pid)).c_str());
        return std::optional<std::string>(ran.time_limit_error->chain_text());
    }
    const int status = ran.wait_status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::optional<std::string>();
    if (WIFSIGNALED(status)) {
        return std::optional<std::string>("afconvert was ended by signal " +
                                          std::to_string(WTERMSIG(status)));
    }
    return std::optional<std::string>("afconvert exited with status " +
                                      std::to_string(WEXITSTATUS(status)));
}

// Whether `path` holds at least one byte: a converter that exits with
// status 0 has written its output.
bool holds_bytes(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

}  // namespace

common::Result<bool> run_afconvert(std::vector<std::string> args, const std::string& output_path,
                                   std::chrono::milliseconds time_limit) {
    QUORVEL_ASSIGN_OR_RETURN(const std::optional<std::string> failure,
                             afconvert_failure(std::move(args), output_path, time_limit));
    return !failure;
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path) {
    return export_recording_mp3(wavPath, mp3Path, StderrLineWriter());
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    const StderrLineWriter& host_stderr) {
    return export_recording_mp3(
        wavPath, mp3Path, audio_tool_time_limit(wav_track_duration_seconds(wavPath)), host_stderr);
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit,
                                    const StderrLineWriter& host_stderr) {
    common::Result<std::optional<std::string>> ran = afconvert_failure(
        {"-f", "MPG3", "-d", ".mp3", wavPath, mp3Path}, mp3Path, afconvert_time_limit);
    std::optional<std::string> failure =
        ran.ok() ? std::move(ran).value()
                 : "afconvert could not be started: " + ran.error().chain_text();
    if (!failure && holds_bytes(mp3Path)) return common::Ok{};
    if (!failure) failure = "afconvert exited with status 0 but wrote nothing";
    QUORVEL_TRY(common::replace_with_copy(wavPath, mp3Path));
    host_stderr.write_line(HOST_STDERR_PREFIX,
                           mp3Path + " holds a WAV copy of the mix, not MP3: " + *failure);
    return common::Ok{};
}

}  // namespace quorvel::host
