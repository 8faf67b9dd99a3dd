#pragma once

#include <string>
#include <vector>

namespace quorvel::testing_support {

// This process's environment as "NAME=value" entries, without the names in
// `remove_env` and with `extra_env` added: what a test starts a program with.
std::vector<std::string> child_environment(const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& remove_env);

}  // namespace quorvel::testing_support
