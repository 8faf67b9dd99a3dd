/*
 * Prepares the environment for programs that tests start, and starts them. The inherited variables
 * are filtered into a new list, so this process's own environment stays unchanged, and that list
 * goes into the spawn options.
 */
#include "support/child_environment.h"

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace quorvel::testing_support {

std::vector<std::string> child_environment(const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& remove_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An entry without '=' makes find return npos, so the whole entry counts as its name.
        const std::string name = entry.substr(0, entry.find('='));
        bool removed = false;
        for (const std::string& r : remove_env) removed |= (r == name);
        // An added entry replaces an inherited one of the same name.
        for (const std::string& e : extra_env) removed |= (e.substr(0, e.find('=')) == name);
        if (!removed) env.push_back(std::move(entry));
    }
    // Added entries are not checked against remove_env, so a name in both lists ends up set to the
    // added value.
    for (const std::string& e : extra_env) env.push_back(e);
    return env;
}

std::string sanitizer_options_entry(const std::string& option) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The colon is needed only between two options: "a=1" inherited and "b=2" added give
    // "ASAN_OPTIONS=a=1:b=2", while an unset or empty variable gives "ASAN_OPTIONS=b=2".
    return std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + option;
}

common::ChildProcess spawn_piped_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra_env,
                                       const std::vector<std::string>& remove_env) {
    common::SpawnOptions spawn{program, args, true, true, true, std::nullopt};
    spawn.environment = child_environment(extra_env, remove_env);
    auto child = common::ChildProcess::spawn(spawn);
    if (!child.ok()) {
        std::fprintf(stderr, "spawn failed: %s\n", child.error().chain_text().c_str());
        std::abort();
    }
    return std::move(child).value();
}

}  // namespace quorvel::testing_support
