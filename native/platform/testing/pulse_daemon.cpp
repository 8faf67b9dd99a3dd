/*
 * Runs a private pulseaudio process for tests, with two null sinks and all its files under a
 * scratch directory, and steers it through the command line programs pactl and paplay. The
 * constructor spawns the daemon, polls it until it answers and then records the module index of
 * each sink; the destructor ends it. The control methods go through pactl(), which hands
 * run_program() the daemon's own socket address. A second class points this process at a given
 * server through the environment and puts the old values back when it ends.
 */
#include "quorvel/platform/testing/pulse_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quorvel/platform/audio_backend.h"

namespace quorvel::platform::testing_support {
namespace {

// Tries each PATH entry in order and returns the first that holds an executable of this name. With
// "/bin:/usr/bin" the first entry ends at 4, the second starts at 5 and ends at 13, and start then
// becomes 14, past the size, which ends the loop.
std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string entries = path;
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        std::string candidate = entries.substr(start, end - start) + "/" + program;
        // end > start skips empty entries, as in "/bin::/usr/bin", which would otherwise turn into
        // "/" plus the program name.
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
    QUORVEL_ASSIGN_OR_RETURN(common::ChildProcess child, common::ChildProcess::spawn(options));
    common::UniqueFd out = child.take_stdout();
    common::UniqueFd err = child.take_stderr();
    std::string output;
    std::string errors;
    char buffer[4096];
    // pactl writes little; read both pipes to their ends in turn.
    for (ssize_t n; (n = read(out.get(), buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
    for (ssize_t n; (n = read(err.get(), buffer, sizeof(buffer))) > 0;) errors.append(buffer, n);
    // Waiting comes after both pipes are drained: a child blocked on a full pipe would never exit.
    QUORVEL_ASSIGN_OR_RETURN(int status, child.wait());
    // A program killed by a signal has no exit status, so WIFEXITED is tested first and such an
    // end counts as a failure too. The text from standard error is used only here; on success it
    // is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return common::Error(program + " failed: " + errors);
    }
    return output;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that restore() can
// bring back either state exactly.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

bool PrivatePulseDaemon::available() { return find_on_path("pulseaudio").has_value(); }

// A failure here is reported as a test failure, not thrown, and returns before started_ is set. If
// the spawn fails, daemon_ stays empty and the destructor has nothing to end; if the daemon merely
// does not answer, daemon_ is filled and the destructor still stops it.
PrivatePulseDaemon::PrivatePulseDaemon() {
    const std::string root = directory_.path();
    for (const char* sub : {"runtime", "home", "config", "state"}) {
        std::filesystem::create_directories(root + "/" + sub);
    }
    const std::string socket = root + "/runtime/native";
    server_ = "unix:" + socket;

    common::SpawnOptions options;
    options.program = "pulseaudio";
    // Nothing of the machine's configuration is loaded (-n): only the
    // modules named here. It may run as root without --system, which would
    // bring the system-wide daemon's rules with it.
    options.args = {"--daemonize=no", "-n",
                    // A daemon left behind by a test process that was killed
                    // (so its destructor never ran) ends itself once idle.
                    "--exit-idle-time=20", "--disallow-exit", "--use-pid-file=no", "--realtime=no",
                    "--high-priority=no", "--log-level=notice",
                    "--log-target=file:" + root + "/daemon.log", "-L",
                    "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    // The single quotes hold the property list together as one module argument, and the double
    // quotes inside them do the same for a description with spaces. The space after the sink name
    // matters as well: the search for the module index below relies on it.
    for (const auto& [name, description] : {std::pair{FIRST_SINK, FIRST_SINK_DESCRIPTION},
                                            std::pair{SECOND_SINK, SECOND_SINK_DESCRIPTION}}) {
        options.args.push_back("-L");
        options.args.push_back(std::string("module-null-sink sink_name=") + name +
                               " rate=48000 channels=2 sink_properties='device.description=\"" +
                               description + "\"'");
    }
    // The daemon gets a copy of this process's environment without the variables that lead to the
    // user's own session, followed by replacements under the scratch directory. Dropping the old
    // ones first also avoids two entries for one name.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        for (const char* dropped :
             {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "PULSE_",
              "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="}) {
            // rfind with position 0 matches only at the start of the entry. "PULSE_" has no equals
            // sign, so it drops the whole family, PULSE_SERVER included.
            if (text.rfind(dropped, 0) == 0) {
                text.clear();
                break;
            }
        }
        if (!text.empty()) environment.push_back(text);
    }
    environment.push_back("HOME=" + root + "/home");
    environment.push_back("XDG_RUNTIME_DIR=" + root + "/runtime");
    environment.push_back("XDG_CONFIG_HOME=" + root + "/config");
    environment.push_back("XDG_STATE_HOME=" + root + "/state");
    environment.push_back("PULSE_RUNTIME_PATH=" + root + "/runtime/pulse");
    environment.push_back("PULSE_STATE_PATH=" + root + "/state/pulse");
    options.environment = std::move(environment);

    auto spawned = common::ChildProcess::spawn(options);
    if (!spawned.ok()) {
        ADD_FAILURE() << "pulseaudio did not start: " << spawned.error().chain_text();
        return;
    }
    // daemon_ must be filled before the wait, because wait_until_answering() asks it whether the
    // process has ended.
    daemon_.emplace(std::move(spawned).value());
    auto answering = wait_until_answering();
    if (!answering.ok()) {
        ADD_FAILURE() << answering.error().chain_text();
        return;
    }
    for (const char* sink : {FIRST_SINK, SECOND_SINK}) {
        // A failed listing or a sink without a line is no error here. The sink just gets no entry,
        // and sink_module() returns nullopt for it.
        auto modules = pactl({"list", "short", "modules"});
        if (!modules.ok()) break;
        // Lines: index, name, arguments.
        size_t at = modules.value().find(std::string("sink_name=") + sink + " ");
        if (at == std::string::npos) continue;
        // Steps back from the match to the start of its line; without an earlier newline the match
        // is on the first line, which starts at 0. For a line starting "7", tab,
        // "module-null-sink", stoul reads 7 and stops at the tab.
        size_t line = modules.value().rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        sink_modules_.emplace_back(sink, std::stoul(modules.value().substr(line)));
    }
    started_ = true;
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    if (!daemon_) return;
    // A polite end first, so that it removes its socket; then by force.
    ::kill(daemon_->pid(), SIGTERM);
    // Gives the daemon up to 100 waits of 20 ms, about 2 seconds, and stops early once try_wait()
    // sees that it has ended.
    for (int i = 0; i < 100 && !daemon_->try_wait(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    daemon_->terminate();
}

// Polls until a pactl call succeeds. The 10 seconds are checked only between tries, so a slow
// pactl call can stretch them. The steady clock keeps a change of the system time from altering
// the limit.
common::Status PrivatePulseDaemon::wait_until_answering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before each try, so that a daemon that died at start is reported at once, with
        // the path of its log, and not after the full wait.
        if (daemon_->try_wait()) {
            return common::Error("pulseaudio ended at start; see " + directory_.path() +
                                 "/daemon.log");
        }
        if (pactl({"info"}).ok()) return common::Ok{};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return common::Error("pulseaudio did not answer within 10 seconds");
}

// Names the server explicitly, so the command reaches this daemon even when PULSE_SERVER points
// elsewhere.
common::Result<std::string> PrivatePulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"--server=" + server_};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("pactl", full);
}

// pactl prints the index of the new module, so an output of "23" and a newline gives 23. That
// index is what unload_module() takes.
common::Result<uint32_t> PrivatePulseDaemon::load_module(const std::string& name,
                                                         const std::string& arguments) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string output, pactl({"load-module", name, arguments}));
    // stoul throws when there are no leading digits or the number is too large; both become an
    // ordinary error that shows the output.
    try {
        return static_cast<uint32_t>(std::stoul(output));
    } catch (...) {
        return common::Error("pactl load-module printed no index: " + output);
    }
}

common::Status PrivatePulseDaemon::unload_module(uint32_t index) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string output, pactl({"unload-module", std::to_string(index)}));
    static_cast<void>(output);
    return common::Ok{};
}

std::optional<uint32_t> PrivatePulseDaemon::sink_module(const std::string& sink_name) const {
    for (const auto& [name, index] : sink_modules_) {
        if (name == sink_name) return index;
    }
    return std::nullopt;
}

// Makes a mono source out of a sink's monitor, so that what is played into the sink can be
// recorded from the source. The returned module index serves to remove it again with
// unload_module().
common::Result<uint32_t> PrivatePulseDaemon::add_virtual_source(
    const std::string& source_name, const std::string& description, const std::string& sink,
    const std::string& sample_format) const {
    std::string arguments = "source_name=" + source_name + " master=" + sink +
                            ".monitor channels=1 master_channel_map=mono channel_map=mono "
                            "source_properties='device.description=\"" +
                            description + "\"'";
    // An empty sample_format leaves the argument out, and the module picks the format itself.
    if (!sample_format.empty()) arguments += " format=" + sample_format;
    return load_module("module-remap-source", arguments);
}

// Finds the line whose second field is exactly source_name and returns the first word of its
// fourth field: "s16le 1ch 48000Hz" gives "s16le".
common::Result<std::string> PrivatePulseDaemon::source_sample_format(
    const std::string& source_name) const {
    QUORVEL_ASSIGN_OR_RETURN(std::string sources, pactl({"list", "short", "sources"}));
    // Lines: index, name, driver, "format channels rate", state; tab-separated.
    size_t line = 0;
    while (line < sources.size()) {
        size_t end = sources.find('\n', line);
        if (end == std::string::npos) end = sources.size();
        std::vector<std::string> fields;
        for (size_t at = line; at <= end;) {
            // The limit at end keeps the last field from running into the next line. After that
            // field at becomes end + 1, which stops the loop.
            size_t tab = std::min(sources.find('\t', at), end);
            fields.push_back(sources.substr(at, tab - at));
            at = tab + 1;
        }
        if (fields.size() >= 4 && fields[1] == source_name) {
            return fields[3].substr(0, fields[3].find(' '));
        }
        line = end + 1;
    }
    return common::Error("the server lists no source " + source_name);
}

// Returns as soon as paplay is spawned, without waiting for the sound to end; the caller owns the
// child and has to wait for it.
common::Result<common::ChildProcess> PrivatePulseDaemon::play(const std::string& sink,
                                                              const std::string& wav_path) const {
    common::SpawnOptions options;
    options.program = "paplay";
    options.args = {"--server=" + server_, "--device=" + sink, wav_path};
    return common::ChildProcess::spawn(options);
}

// The initializers save both variables before the body changes them. The environment belongs to
// the whole process, so objects that overlap must end in reverse order, or an older value is put
// back over a newer one.
ScopedPulseServer::ScopedPulseServer(const std::string& server)
    : previous_server_(environment_value("PULSE_SERVER")),
      previous_scene_(environment_value("QUORVEL_AUDIO_SCENE")) {
    setenv("PULSE_SERVER", server.c_str(), 1);
    unsetenv("QUORVEL_AUDIO_SCENE");
    // A backend installed earlier may have been made under the old environment, so it is replaced
    // only after the new values are set.
    install_system_backend(nullptr);
}

ScopedPulseServer::~ScopedPulseServer() {
    install_system_backend(nullptr);
    restore("PULSE_SERVER", previous_server_);
    restore("QUORVEL_AUDIO_SCENE", previous_scene_);
}

}  // namespace quorvel::platform::testing_support
