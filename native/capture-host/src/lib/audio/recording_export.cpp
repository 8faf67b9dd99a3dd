#include "lib/audio/recording_export.h"

#include <sys/wait.h>
#include <unistd.h>

#include "lib/audio/audio_tool_limit.h"
#include "lib/audio/host_ignored_signals.h"
#include "lib/audio/wav_track.h"
#include "quorvel/common/child_output.h"
#include "quorvel/common/file_copy.h"

namespace quorvel::host {

common::Result<bool> run_afconvert(std::vector<std::string> args, const std::string& output_path,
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
        return false;
    }
    return WIFEXITED(ran.wait_status) && WEXITSTATUS(ran.wait_status) == 0;
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path) {
    return export_recording_mp3(wavPath, mp3Path,
                                audio_tool_time_limit(wav_track_duration_seconds(wavPath)));
}

common::Status export_recording_mp3(const std::string& wavPath, const std::string& mp3Path,
                                    std::chrono::milliseconds afconvert_time_limit) {
    const common::Result<bool> converted = run_afconvert(
        {"-f", "MPG3", "-d", ".mp3", wavPath, mp3Path}, mp3Path, afconvert_time_limit);
    if (converted.ok() && *converted) return common::Ok{};
    return common::replace_with_copy(wavPath, mp3Path);
}

}  // namespace quorvel::host
