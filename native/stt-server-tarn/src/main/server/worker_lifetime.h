#pragma once

namespace quorvel::stt {

// Called first in a worker child: ties its life to its server's. On Linux
// the kernel kills the worker when the server dies, busy, blocked in a write
// or stopped; a server that died before this call ends the worker at once.
// Elsewhere a worker whose server is gone ends at its first write, which
// fails. The end of its input alone ends it only as it ends any server:
// after every request read before it is answered.
void end_worker_with_its_server();

}  // namespace quorvel::stt
