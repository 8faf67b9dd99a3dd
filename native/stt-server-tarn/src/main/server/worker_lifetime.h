#pragma once

namespace quorvel::stt {

// Called first in a worker child: ties its life to its server's. On Linux
// the kernel kills the worker when the server dies, busy or stopped; a
// server that died before this call ends the worker at once. Elsewhere the
// end of the worker's input, which comes when the server is gone, ends it
// (ServerLoopOptions::exit_at_end_of_input).
void end_worker_with_its_server();

}  // namespace quorvel::stt
