#pragma once

// A private sound server for tests: its own runtime directory, no default
// configuration, a native-protocol socket in that directory and two null
// sinks. Tests point the code under test at it with PULSE_SERVER.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/common/child_process.h"
#include "quorvel/common/result.h"
#include "quorvel/platform/testing/scene_files.h"

namespace quorvel::platform::testing_support {

class PrivatePulseDaemon {
public:
    // The two null sinks: stereo at 48 kHz.
    static constexpr const char* FIRST_SINK = "quorvel_meeting_speakers";
    static constexpr const char* FIRST_SINK_DESCRIPTION = "Meeting Speakers";
    static constexpr const char* SECOND_SINK = "quorvel_desk_headset";
    static constexpr const char* SECOND_SINK_DESCRIPTION = "Desk Headset";

    // Whether the `pulseaudio` program is on PATH; tests skip without it.
    static bool available();

    // Starts the daemon and waits until it answers (the test fails if it
    // does not); check started() before use.
    PrivatePulseDaemon();
    // Kills and reaps the daemon and removes its directory.
    ~PrivatePulseDaemon();
    PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
    PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

    bool started() const { return started_; }
    // "unix:<socket>", the value for PULSE_SERVER.
    const std::string& server() const { return server_; }
    // A directory for the test's own files, removed with the daemon.
    const SceneDirectory& directory() const { return directory_; }

    // pactl against this daemon; its standard output.
    common::Result<std::string> pactl(const std::vector<std::string>& args) const;
    // Loads a module; its index.
    common::Result<uint32_t> load_module(const std::string& name,
                                         const std::string& arguments) const;
    common::Status unload_module(uint32_t index) const;
    // Module index of a null sink made by the constructor.
    std::optional<uint32_t> sink_module(const std::string& sink_name) const;
    // A mono source that hears `sink`'s monitor, as a microphone would
    // hear a room: a remapped source, so not itself a monitor. It delivers
    // `sample_format` ("s32le", "u8", ...), or the monitor's own when empty.
    common::Result<uint32_t> add_virtual_source(const std::string& source_name,
                                                const std::string& description,
                                                const std::string& sink,
                                                const std::string& sample_format = "") const;
    // The sample format the server gives for a source ("s16le", ...).
    common::Result<std::string> source_sample_format(const std::string& source_name) const;
    // Plays a WAV file into a sink; the player runs until the file ends.
    common::Result<common::ChildProcess> play(const std::string& sink,
                                              const std::string& wav_path) const;

private:
    common::Status wait_until_answering();

    SceneDirectory directory_;
    std::string server_;
    std::optional<common::ChildProcess> daemon_;
    std::vector<std::pair<std::string, uint32_t>> sink_modules_;
    bool started_ = false;
};

// Sets PULSE_SERVER (and drops a scene) in this process for the life of the
// object, and installs nullptr as the process-wide backend on both ends, so
// that it is chosen again from the environment.
class ScopedPulseServer {
public:
    explicit ScopedPulseServer(const std::string& server);
    ~ScopedPulseServer();
    ScopedPulseServer(const ScopedPulseServer&) = delete;
    ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

private:
    std::optional<std::string> previous_server_;
    std::optional<std::string> previous_scene_;
};

}  // namespace quorvel::platform::testing_support
