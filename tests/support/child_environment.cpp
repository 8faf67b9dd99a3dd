#include "support/child_environment.h"

extern char** environ;

namespace quorvel::testing_support {

std::vector<std::string> child_environment(const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& remove_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool removed = false;
        for (const std::string& r : remove_env) removed |= (r == name);
        if (!removed) env.push_back(std::move(entry));
    }
    for (const std::string& e : extra_env) env.push_back(e);
    return env;
}

}  // namespace quorvel::testing_support
