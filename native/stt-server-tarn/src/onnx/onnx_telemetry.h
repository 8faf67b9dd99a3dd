#pragma once

namespace quorvel::stt {

// Turns ONNX Runtime's telemetry off for this process and the children it
// starts, unless the caller's environment already says otherwise. With it
// on, making the runtime's environment opens a database under the home
// directory and starts a thread, and the runtime may report on every model
// it loads. Call at the start of main, before any other thread exists and
// before the first environment is made: the runtime reads the setting then.
void turn_off_onnx_telemetry();

}  // namespace quorvel::stt
