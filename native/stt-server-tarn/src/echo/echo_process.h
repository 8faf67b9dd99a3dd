#pragma once

namespace quorvel::stt {

// Process-wide settings for the one-shot echo-removal run, made once at the
// start of the program's echo mode, before any other thread exists:
// - the C library's heap keeps what it grows and serves large blocks itself,
//   and starts with a reserve whose pages the kernel fills in one call;
// - ONNX Runtime's telemetry is off (unless the caller's environment says
//   otherwise).
// Neither changes what the run computes; both only cut its start-up, page
// fault and exit costs.
void prepare_echo_process();

}  // namespace quorvel::stt
