/*
 * Sets one environment variable, leaving any value already there untouched.
 */
#include "onnx/onnx_telemetry.h"

#include <cstdlib>

namespace quorvel::stt {

void turn_off_onnx_telemetry() { (void)setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

}  // namespace quorvel::stt
