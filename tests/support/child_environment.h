#pragma once

#include <string>
#include <vector>

#include "quorvel/common/child_process.h"

namespace quorvel::testing_support {

// This process's environment as "NAME=value" entries, without the names in
// `remove_env` and with `extra_env` added (replacing inherited entries of
// the same name): what a test starts a program with.
std::vector<std::string> child_environment(const std::vector<std::string>& extra_env,
                                           const std::vector<std::string>& remove_env);

// The "ASAN_OPTIONS=..." entry for a child: this process's sanitizer options
// with `option` added.
std::string sanitizer_options_entry(const std::string& option);

// Starts a program under test with all three standard streams piped and the
// environment above; a program that cannot start ends the test binary.
common::ChildProcess spawn_piped_child(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra_env,
                                       const std::vector<std::string>& remove_env);

}  // namespace quorvel::testing_support
