#pragma once

// A private sound server for tests: PulseAudio, or PipeWire with its
// PulseAudio server, in a runtime directory of its own with nothing of the
// machine's configuration or devices, and two null sinks. Tests point the
// code under test at it with PULSE_SERVER.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/common/child_process.h"
#include "quorvel/common/result.h"
#include "quorvel/common/testing/scoped_environment_variable.h"
#include "quorvel/platform/testing/scene_files.h"
#include "quorvel/platform/testing/signal_match.h"

namespace quorvel::platform::testing_support {

enum class SoundServerKind { PulseAudio, PipeWire };

// Every kind, for tests that run against each.
inline constexpr std::array<SoundServerKind, 2> SOUND_SERVER_KINDS = {SoundServerKind::PulseAudio,
                                                                      SoundServerKind::PipeWire};

// "PulseAudio" or "PipeWire", as test names carry it.
const char* sound_server_name(SoundServerKind kind);
// The same for the test framework's reports.
void PrintTo(SoundServerKind kind, std::ostream* out);

class PrivateSoundServer {
public:
    // The two null sinks: stereo at 48 kHz; the first is the default.
    static constexpr const char* FIRST_SINK = "quorvel_meeting_speakers";
    static constexpr const char* FIRST_SINK_DESCRIPTION = "Meeting Speakers";
    static constexpr const char* SECOND_SINK = "quorvel_desk_headset";
    static constexpr const char* SECOND_SINK_DESCRIPTION = "Desk Headset";

    // Whether the kind's programs are on PATH; tests skip without them.
    static bool available(SoundServerKind kind);

    // Starts the server's processes and waits until it answers with its
    // sinks (the test fails if it does not); check started() before use.
    explicit PrivateSoundServer(SoundServerKind kind);
    // Stops every process, the last started first, and removes the
    // directory.
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    SoundServerKind kind() const { return kind_; }
    bool started() const { return started_; }
    // "unix:<socket>", the value for PULSE_SERVER.
    const std::string& server() const { return server_; }
    // A directory for the test's own files, removed with the server.
    const SceneDirectory& directory() const { return directory_; }

    // pactl against this server; its standard output.
    common::Result<std::string> pactl(const std::vector<std::string>& args) const;
    // Loads a module; its index.
    common::Result<uint32_t> load_module(const std::string& name,
                                         const std::string& arguments) const;
    common::Status unload_module(uint32_t index) const;
    // Module index of a null sink made by the constructor.
    std::optional<uint32_t> sink_module(const std::string& sink_name) const;
    // A mono source that hears `sink`'s monitor, as a microphone would
    // hear a room: a remapped source, so not itself a monitor. It delivers
    // `sample_format` ("s32le", "u8", ...), or the monitor's own when empty
    // (PipeWire gives float whatever is asked). It is made the default
    // source; this returns once the server lists it as that.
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
    struct Daemon {
        std::string program;
        common::ChildProcess process;
    };

    common::Status start_pulseaudio();
    common::Status start_pipewire();
    // Starts a program of the server; it ends itself should this process
    // die without stopping it.
    common::Status start_daemon(const std::string& program, const std::vector<std::string>& args);
    // Polls `done` until it holds, every process still runs, and the limit
    // has not passed.
    common::Status wait_until(const std::string& what, const std::function<bool()>& done);
    common::Status add_sinks();
    // Whether the remapped source of `module` reads `sink`'s monitor.
    bool hears_monitor(uint32_t module, const std::string& sink) const;

    SoundServerKind kind_;
    SceneDirectory directory_;
    std::string server_;
    std::vector<std::string> environment_;
    std::vector<Daemon> daemons_;
    std::vector<std::pair<std::string, uint32_t>> sink_modules_;
    bool started_ = false;
};

// Expects `recorded` to hold `reference`: whole and without gaps from
// PulseAudio; from the private PipeWire, which runs without real-time
// scheduling and may lose a stretch of sound when starved of time, at least
// three quarters of its tenths of a second near where the whole lines up.
// The whole's match, for reports.
SignalMatch expect_heard(SoundServerKind kind, std::span<const float> reference,
                         std::span<const float> recorded, uint32_t sample_rate);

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
    common::testing_support::ScopedEnvironmentVariable server_;
    common::testing_support::ScopedEnvironmentVariable scene_;
};

}  // namespace quorvel::platform::testing_support
