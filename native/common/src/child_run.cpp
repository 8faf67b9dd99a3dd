/*
 * Runs a program through the collecting runner, which drains both outputs so that a chatty child
 * cannot block, and passes a failure to start upwards.
 */
#include "quorvel/common/child_run.h"

#include <utility>

#include "quorvel/common/child_output.h"

namespace quorvel::common {

Result<int> run_discarding_output(const std::string& program,
                                  const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    QUORVEL_ASSIGN_OR_RETURN(ChildOutput output, run_child_collecting_output(std::move(options)));
    return output.waitStatus;
}

}  // namespace quorvel::common
