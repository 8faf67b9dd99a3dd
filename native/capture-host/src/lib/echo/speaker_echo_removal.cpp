#include "lib/echo/speaker_echo_removal.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "lib/audio/audio_tool_limit.h"
#include "lib/audio/host_ignored_signals.h"
#include "lib/audio/wav_track.h"
#include "lib/stt/stt_server_process.h"
#include "quorvel/common/child_output.h"
#include "quorvel/common/file_io.h"
#include "quorvel/common/json_value.h"
#include "quorvel/common/unicode_text.h"

namespace quorvel::host {

namespace {

std::string trimmed_text(std::string_view bytes) {
    const std::string text = common::decode_utf8_lossy(bytes);
    return std::string(common::trim_unicode_whitespace(text));
}

// Only the literal true counts: not "true", not 1, and not an object that
// shares the text with anything else.
bool report_says_applied(std::string_view report) {
    auto value = common::parse_json_value(report);
    if (!value.ok() || !value->is_object()) return false;
    const common::JsonValue* applied = value->find("applied");
    return applied != nullptr && applied->is_bool() && applied->as_bool();
}

bool run_echo_tool(const std::string& microphone_track, const std::string& system_track,
                   const std::string& output_path, std::chrono::milliseconds time_limit,
                   const StderrLineWriter& host_stderr) {
    common::SpawnOptions options;
    options.program = resolve_stt_server_path();
    options.args = {"--cancel-echo", microphone_track, system_track, output_path};
    // Ended by the host alone, not by a signal meant for the host's group.
    options.own_process_group = true;
    auto run =
        common::run_child_collecting_output(std::move(options), time_limit, HOST_IGNORED_SIGNALS);
    if (!run.ok()) {
        host_stderr.write_line(HOST_STDERR_PREFIX,
                               "echo removal could not start: " + run.error().chain_text());
        return false;
    }
    if (run->time_limit_error) {
        // What it wrote before it was killed may say where it stuck.
        const std::string said = trimmed_text(run->standard_error);
        host_stderr.write_line(HOST_STDERR_PREFIX,
                               "echo removal failed: " + run->time_limit_error->chain_text() +
                                   (said.empty() ? "" : ": " + said));
        return false;
    }
    if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) {
        host_stderr.write_line(HOST_STDERR_PREFIX,
                               "echo removal failed: " + trimmed_text(run->standard_error));
        return false;
    }
    const std::string report = trimmed_text(run->standard_output);
    host_stderr.write_line(HOST_STDERR_PREFIX, "echo report " + report);
    return report_says_applied(report);
}

// Renames the tool's output over the recorded track only once the output
// is on stable storage, so that a power loss cannot leave an empty track
// where the recorded one was.
bool replace_with_flushed(const std::string& output_path, const std::string& track_path) {
    auto output = common::open_regular_file(output_path);
    if (!output.ok() || !common::full_fsync(output->get()).ok()) return false;
    if (::rename(output_path.c_str(), track_path.c_str()) != 0) return false;
    (void)common::fsync_parent_directory(track_path);
    return true;
}

}  // namespace

std::string echo_tool_temporary_path(const std::string& output_path) {
    std::filesystem::path path(output_path);
    path.replace_extension("writing");
    return path.string();
}

std::string echo_free_track_path(const std::string& microphone_track_path) {
    std::filesystem::path path(microphone_track_path);
    path.replace_extension("echo-free.wav");
    return path.string();
}

std::chrono::milliseconds speaker_echo_time_limit(const ActiveSession& session) {
    return audio_tool_time_limit(std::max(wav_track_duration_seconds(session.paths.microphoneTrack),
                                          wav_track_duration_seconds(session.paths.systemTrack)));
}

bool remove_speaker_echo(const ActiveSession& session, const StderrLineWriter& host_stderr) {
    return remove_speaker_echo(session, host_stderr, speaker_echo_time_limit(session));
}

bool remove_speaker_echo(const ActiveSession& session, const StderrLineWriter& host_stderr,
                         std::chrono::milliseconds tool_time_limit) {
    const std::string& microphone_track = session.paths.microphoneTrack;
    const std::string output_path = echo_free_track_path(microphone_track);
    const std::string tool_temporary_path = echo_tool_temporary_path(output_path);
    // Whatever holds these names (a link, an earlier run's leftovers) goes
    // first, so that the tool writes only new files inside the folder.
    (void)::unlink(output_path.c_str());
    (void)::unlink(tool_temporary_path.c_str());
    if (run_echo_tool(microphone_track, session.paths.systemTrack, output_path, tool_time_limit,
                      host_stderr) &&
        replace_with_flushed(output_path, microphone_track)) {
        return true;
    }
    // Either way the recorded track stays; a tool that failed or was killed
    // may have left its output or its temporary file behind.
    (void)::unlink(output_path.c_str());
    (void)::unlink(tool_temporary_path.c_str());
    return false;
}

}  // namespace quorvel::host
