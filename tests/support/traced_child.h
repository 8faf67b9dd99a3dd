#pragma once

// A program under test run under strace, for the faults of single system
// calls that its `-e inject=` makes.

#include <string>
#include <utility>
#include <vector>

#include "support/child_environment.h"

namespace quorvel::testing_support {

// Makes `options` (a process test's: program, args, extra_env) start strace
// with `strace_args`, which then runs the program with its own arguments.
// The leak check of a sanitized program cannot run under a tracer, so it
// is turned off.
template <typename Options>
void run_under_strace(Options& options, std::vector<std::string> strace_args) {
    strace_args.push_back(options.program);
    strace_args.insert(strace_args.end(), options.args.begin(), options.args.end());
    options.program = "/usr/bin/strace";
    options.args = std::move(strace_args);
    options.extra_env.push_back(sanitizer_options_entry("detect_leaks=0"));
}

}  // namespace quorvel::testing_support
