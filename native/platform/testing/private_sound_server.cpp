#include "quorvel/platform/testing/private_sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>

#include "quorvel/common/child_output.h"
#include "quorvel/platform/audio_backend.h"
#include "quorvel/platform/testing/eventually.h"

namespace quorvel::platform::testing_support {
namespace {

// Starting a server on a loaded machine may take seconds; a server that has
// not answered by then will not.
constexpr auto START_LIMIT = std::chrono::seconds(30);
// How long a server's change (a loaded module, a new default) may take to
// show, and how long a process may take to end once asked.
constexpr auto CHANGE_LIMIT = std::chrono::seconds(20);
constexpr auto STOP_LIMIT = std::chrono::seconds(5);
// A pactl call that has not answered by then never will.
constexpr auto PROGRAM_LIMIT = std::chrono::seconds(60);

std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string entries = path;
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string candidate = entries.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs a program to its end; its standard output, or why it failed.
common::Result<std::string> run_program(const std::string& program,
                                        const std::vector<std::string>& args) {
    common::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    QUORVEL_ASSIGN_OR_RETURN(common::ChildOutput run,
                             common::run_child_collecting_output(options, PROGRAM_LIMIT));
    if (run.time_limit_error) return std::move(*run.time_limit_error);
    if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
        return common::Error(program + " failed: " + run.standard_error);
    }
    return std::move(run.standard_output);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The tab-separated fields of each line of `pactl list short ...`.
std::vector<std::vector<std::string>> short_list(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        for (size_t at = line; at <= end;) {
            size_t tab = std::min(text.find('\t', at), end);
            fields.push_back(text.substr(at, tab - at));
            at = tab + 1;
        }
        lines.push_back(std::move(fields));
        line = end + 1;
    }
    return lines;
}

// Ours, without what would lead the server to the machine's own session,
// configuration or server.
std::vector<std::string> private_environment(const std::string& root) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool dropped = false;
        for (const char* prefix :
             {"HOME=", "XDG_", "PULSE_", "PIPEWIRE_", "WIREPLUMBER_", "DBUS_", "DISPLAY="}) {
            if (text.rfind(prefix, 0) == 0) dropped = true;
        }
        if (!dropped) environment.push_back(text);
    }
    for (const std::string& variable :
         {"HOME=" + root + "/home", "XDG_RUNTIME_DIR=" + root + "/runtime",
          "XDG_CONFIG_HOME=" + root + "/config", "XDG_STATE_HOME=" + root + "/state",
          "XDG_DATA_HOME=" + root + "/data", "PULSE_RUNTIME_PATH=" + root + "/runtime/pulse",
          "PULSE_STATE_PATH=" + root + "/state/pulse", "PIPEWIRE_RUNTIME_DIR=" + root + "/runtime",
          "PIPEWIRE_LOG=" + root + "/pipewire.log", std::string("WIREPLUMBER_DEBUG=1"),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root + "/runtime/bus"}) {
        environment.push_back(variable);
    }
    return environment;
}

// The session manager's set-up without its device monitors (sound cards,
// cameras, Bluetooth), so that only the sinks the tests make exist.
constexpr const char* WIREPLUMBER_MAIN = R"(load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
)";
constexpr const char* WIREPLUMBER_BLUETOOTH = "-- no Bluetooth devices in tests\n";

}  // namespace

const char* sound_server_name(SoundServerKind kind) {
    return kind == SoundServerKind::PulseAudio ? "PulseAudio" : "PipeWire";
}

void PrintTo(SoundServerKind kind, std::ostream* out) { *out << sound_server_name(kind); }

bool PrivateSoundServer::available(SoundServerKind kind) {
    std::vector<const char*> programs = {"setpriv", "pactl", "paplay"};
    if (kind == SoundServerKind::PulseAudio) {
        programs.push_back("pulseaudio");
    } else {
        programs.insert(programs.end(),
                        {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"});
    }
    for (const char* program : programs) {
        if (!find_on_path(program)) return false;
    }
    return true;
}

PrivateSoundServer::PrivateSoundServer(SoundServerKind kind) : kind_(kind) {
    const std::string root = directory_.path();
    for (const char* sub : {"runtime", "home", "config", "state", "data"}) {
        std::filesystem::create_directories(root + "/" + sub);
    }
    environment_ = private_environment(root);
    common::Status ready =
        kind == SoundServerKind::PulseAudio ? start_pulseaudio() : start_pipewire();
    if (ready.ok()) ready = add_sinks();
    if (!ready.ok()) {
        ADD_FAILURE() << sound_server_name(kind) << " did not start: " << ready.error().chain_text()
                      << " (logs in " << root << ")";
        return;
    }
    started_ = true;
}

PrivateSoundServer::~PrivateSoundServer() {
    // A polite end first, so that each removes its socket; then by force.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        if (daemon->process.try_wait()) continue;
        ::kill(daemon->process.pid(), SIGTERM);
        eventually([&] { return daemon->process.try_wait().has_value(); }, STOP_LIMIT);
        daemon->process.terminate();
    }
}

common::Status PrivateSoundServer::start_daemon(const std::string& program,
                                                const std::vector<std::string>& args) {
    common::SpawnOptions options;
    // The parent-death signal outlives the exec: a server left behind by a
    // test process that was killed (so its destructor never ran) ends too.
    // It follows the thread that starts the server, a test's own thread.
    options.program = "setpriv";
    options.args = {"--pdeathsig", "TERM", "--", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = environment_;
    auto spawned = common::ChildProcess::spawn(options);
    if (!spawned.ok()) return std::move(spawned).error().context(program + " did not start");
    daemons_.push_back(Daemon{program, std::move(spawned).value()});
    return common::Ok{};
}

common::Status PrivateSoundServer::wait_until(const std::string& what,
                                              const std::function<bool()>& done) {
    std::string ended;
    const bool held = eventually(
        [&] {
            for (Daemon& daemon : daemons_) {
                if (daemon.process.try_wait()) ended = daemon.program;
            }
            return !ended.empty() || done();
        },
        START_LIMIT);
    if (!ended.empty()) return common::Error(ended + " ended while waiting until " + what);
    if (!held) return common::Error("not " + what + " within the time limit");
    return common::Ok{};
}

common::Status PrivateSoundServer::start_pulseaudio() {
    const std::string root = directory_.path();
    const std::string socket = root + "/runtime/native";
    server_ = "unix:" + socket;
    // Nothing of the machine's configuration is loaded (-n): only the
    // protocol module. It may run as root without --system, which would
    // bring the system-wide daemon's rules with it. It does not end when
    // idle: a slow test may leave it without clients for a while.
    QUORVEL_TRY(start_daemon(
        "pulseaudio", {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                       "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                       "--log-level=notice", "--log-target=file:" + root + "/daemon.log", "-L",
                       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"}));
    return wait_until("pulseaudio answers", [&] { return pactl({"info"}).ok(); });
}

common::Status PrivateSoundServer::start_pipewire() {
    const std::string root = directory_.path();
    const std::string runtime = root + "/runtime";
    server_ = "unix:" + runtime + "/pulse/native";
    for (const auto& [folder, text] : {std::pair{"main.lua.d", WIREPLUMBER_MAIN},
                                       std::pair{"bluetooth.lua.d", WIREPLUMBER_BLUETOOTH}}) {
        const std::string config = std::string("config/wireplumber/") + folder;
        std::filesystem::create_directories(root + "/" + config);
        directory_.write_file(config + "/90-enable-all.lua", text);
    }
    // The session bus the programs expect, private to this server.
    QUORVEL_TRY(
        start_daemon("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--syslog-only",
                                     "--address=unix:path=" + runtime + "/bus"}));
    QUORVEL_TRY(wait_until("the session bus listens",
                           [&] { return std::filesystem::exists(runtime + "/bus"); }));
    QUORVEL_TRY(start_daemon("pipewire", {}));
    QUORVEL_TRY(wait_until("pipewire listens",
                           [&] { return std::filesystem::exists(runtime + "/pipewire-0"); }));
    QUORVEL_TRY(start_daemon("wireplumber", {}));
    QUORVEL_TRY(start_daemon("pipewire-pulse", {}));
    return wait_until("pipewire-pulse answers", [&] { return pactl({"info"}).ok(); });
}

common::Status PrivateSoundServer::add_sinks() {
    for (const auto& [name, description] : {std::pair{FIRST_SINK, FIRST_SINK_DESCRIPTION},
                                            std::pair{SECOND_SINK, SECOND_SINK_DESCRIPTION}}) {
        QUORVEL_ASSIGN_OR_RETURN(
            uint32_t module,
            load_module("module-null-sink", std::string("sink_name=") + name +
                                                " rate=48000 channels=2 "
                                                "sink_properties='device.description=\"" +
                                                description + "\"'"));
        sink_modules_.emplace_back(name, module);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string set, pactl({"set-default-sink", FIRST_SINK}));
    static_cast<void>(set);
    // PipeWire makes nodes and defaults after pactl has returned.
    return wait_until("the sinks are listed and the first is the default", [&] {
        auto sinks = pactl({"list", "short", "sinks"});
        auto default_sink = pactl({"get-default-sink"});
        if (!sinks.ok() || !default_sink.ok()) return false;
        size_t found = 0;
        for (const auto& fields : short_list(sinks.value())) {
            if (fields.size() > 1 && (fields[1] == FIRST_SINK || fields[1] == SECOND_SINK)) {
                ++found;
            }
        }
        return found == 2 && trimmed(default_sink.value()) == FIRST_SINK;
    });
}

common::Result<std::string> PrivateSoundServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"--server=" + server_};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("pactl", full);
}

common::Result<uint32_t> PrivateSoundServer::load_module(const std::string& name,
                                                         const std::string& arguments) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string output, pactl({"load-module", name, arguments}));
    try {
        return static_cast<uint32_t>(std::stoul(output));
    } catch (...) {
        return common::Error("pactl load-module printed no index: " + output);
    }
}

common::Status PrivateSoundServer::unload_module(uint32_t index) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string output, pactl({"unload-module", std::to_string(index)}));
    static_cast<void>(output);
    return common::Ok{};
}

std::optional<uint32_t> PrivateSoundServer::sink_module(const std::string& sink_name) const {
    for (const auto& [name, index] : sink_modules_) {
        if (name == sink_name) return index;
    }
    return std::nullopt;
}

common::Result<uint32_t> PrivateSoundServer::add_virtual_source(
    const std::string& source_name, const std::string& description, const std::string& sink,
    const std::string& sample_format) const {
    std::string arguments = "source_name=" + source_name + " master=" + sink +
                            ".monitor channels=1 master_channel_map=mono channel_map=mono "
                            "source_properties='device.description=\"" +
                            description + "\"'";
    if (!sample_format.empty()) arguments += " format=" + sample_format;
    QUORVEL_ASSIGN_OR_RETURN(uint32_t module, load_module("module-remap-source", arguments));
    // PipeWire's session manager links the source to the monitor a while
    // after the module has loaded; until then it hears nothing.
    if (!eventually([&] { return hears_monitor(module, sink); }, CHANGE_LIMIT)) {
        return common::Error("the server did not link " + source_name + " to " + sink +
                             ".monitor in time");
    }
    // Chosen, not left to the server: that manager may pick a monitor for a
    // while after a source has gone.
    const bool listed = eventually(
        [&] {
            return source_sample_format(source_name).ok() &&
                   pactl({"set-default-source", source_name}).ok();
        },
        CHANGE_LIMIT);
    const bool chosen = listed && eventually(
                                      [&] {
                                          auto default_source = pactl({"get-default-source"});
                                          return default_source.ok() &&
                                                 trimmed(default_source.value()) == source_name;
                                      },
                                      CHANGE_LIMIT);
    if (!chosen) {
        return common::Error("the server did not make " + source_name +
                             " its default source in time");
    }
    return module;
}

bool PrivateSoundServer::hears_monitor(uint32_t module, const std::string& sink) const {
    auto sources = pactl({"list", "short", "sources"});
    auto outputs = pactl({"list", "source-outputs"});
    if (!sources.ok() || !outputs.ok()) return false;
    std::string monitor;
    for (const auto& fields : short_list(sources.value())) {
        if (fields.size() > 1 && fields[1] == sink + ".monitor") monitor = fields[0];
    }
    if (monitor.empty()) return false;
    // One block per record stream; the module's own reads the monitor.
    const std::string& text = outputs.value();
    const std::string owner = "Owner Module: " + std::to_string(module) + "\n";
    for (size_t block = text.find("Source Output #"); block != std::string::npos;) {
        const size_t next = text.find("Source Output #", block + 1);
        const std::string part = text.substr(block, next - block);
        if (part.find(owner) != std::string::npos &&
            part.find("Source: " + monitor + "\n") != std::string::npos) {
            return true;
        }
        block = next;
    }
    return false;
}

common::Result<std::string> PrivateSoundServer::source_sample_format(
    const std::string& source_name) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string sources, pactl({"list", "short", "sources"}));
    // Fields: index, name, driver, "format channels rate", state.
    for (const auto& fields : short_list(sources)) {
        if (fields.size() >= 4 && fields[1] == source_name) {
            return fields[3].substr(0, fields[3].find(' '));
        }
    }
    return common::Error("the server lists no source " + source_name);
}

common::Result<common::ChildProcess> PrivateSoundServer::play(const std::string& sink,
                                                              const std::string& wav_path) const {
    common::SpawnOptions options;
    options.program = "paplay";
    options.args = {"--server=" + server_, "--device=" + sink, wav_path};
    return common::ChildProcess::spawn(options);
}

SignalMatch expect_heard(SoundServerKind kind, std::span<const float> reference,
                         std::span<const float> recorded, uint32_t sample_rate) {
    const SignalMatch match = match_signal(reference, recorded, SIZE_MAX, sample_rate);
    if (kind == SoundServerKind::PulseAudio) {
        EXPECT_GT(match.correlation, 0.9);
        // A sink that starts playing may lose its first fragment (10 ms) to
        // its monitor; nothing after it may be missing.
        EXPECT_LE(match.dropouts, 1u);
        return match;
    }
    const size_t piece = sample_rate / 10;
    // A lost stretch moves what follows it; a piece moved further counts as
    // lost too.
    const size_t slack = sample_rate / 10;
    const size_t pieces = reference.size() / piece;
    size_t heard = 0;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t expected = match.lag + i * piece;
        const size_t from = expected > slack ? expected - slack : 0;
        if (from >= recorded.size()) continue;
        const SignalMatch part = match_signal(reference.subspan(i * piece, piece),
                                              recorded.subspan(from), 2 * slack, sample_rate);
        if (part.correlation > 0.9) ++heard;
    }
    EXPECT_GE(4 * heard, 3 * pieces) << heard << " of " << pieces << " pieces heard";
    return match;
}

ScopedPulseServer::ScopedPulseServer(const std::string& server)
    : server_("PULSE_SERVER", server), scene_("QUORVEL_AUDIO_SCENE", std::nullopt) {
    install_system_backend(nullptr);
}

// The members put the variables back after the backend has let go.
ScopedPulseServer::~ScopedPulseServer() { install_system_backend(nullptr); }

}  // namespace quorvel::platform::testing_support
