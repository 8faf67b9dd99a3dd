#pragma once

namespace quorvel::host {

// The whole program: runs the request loop on the standard streams and
// returns the exit status (0, or 1 after the fatal report on standard
// error).
int run_host_program();

}  // namespace quorvel::host
