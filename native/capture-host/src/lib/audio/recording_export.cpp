#include "lib/audio/recording_export.h"

#include <sys/wait.h>
#include <unistd.h>

#include "lib/audio/audio_tool_limit.h"
#include "lib/audio/host_ignored_signals.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/child_output.h"
#include "quorvel/common/file_copy.h"

namespace quorvel::host {

namespace {

bool afconvert_succeeded(const std::string& wavPath, const std::string& mp3Path,
                         std::chrono::milliseconds time_limit) {
    common::SpawnOptions afconvert;
    afconvert.program = "afconvert";
    afconvert.args = {"-f", "MPG3", "-d", ".mp3", wavPath, mp3Path};
    // Its output is collected only to be dropped.
    const auto ran =
        common::run_child_collecting_output(std::move(afconvert), time_limit, HOST_IGNORED_SIGNALS);
    if (ran.ok() && ran->time_limit_error) remove_afconvert_partial_output(mp3Path, ran->pid);
    return ran.ok() && !ran->time_limit_error && WIFEXITED(ran->wait_status) &&
           WEXITSTATUS(ran->wait_status) == 0;
}

}  // namespace

std::string afconvert_partial_output_path(const std::string& output_path, pid_t pid) {
    return output_path + ".partial-" + std::to_string(pid);
}

void remove_afconvert_partial_output(const std::string& output_path, pid_t pid) {
    if (pid > 0) (void)::unlink(afconvert_partial_output_path(output_path, pid).c_str());
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path) {
    return export_recording_mp3(wavPath, mp3Path,
                                audio_tool_time_limit(wav_track_duration_seconds(wavPath)));
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit) {
    if (afconvert_succeeded(wavPath, mp3Path, afconvert_time_limit)) return common::Ok{};
    return common::replace_with_copy(wavPath, mp3Path);
}

}  // namespace quorvel::host
