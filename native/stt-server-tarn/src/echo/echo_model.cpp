#include "echo/echo_model.h"

#include "onnx/onnx_environment.h"

namespace quorvel::stt {

common::Result<Ort::Session> load_echo_model(std::span<const uint8_t> model_bytes) {
    try {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        // The two graphs are written already folded and fused, so the
        // runtime's optimizer finds nothing that runs faster: it only costs
        // loading time (about 6 ms of a 200 ms run on the 10.9 s recording).
        // Without it the output on the shared and synthetic recordings is
        // the same, byte for byte.
        options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
        // The models' powers and floors reach the subnormal range, where
        // arithmetic is many times slower; flushed to zero, they leave the
        // echo mode's 16-bit output as it was on the recordings we measure.
        options.AddConfigEntry("session.set_denormal_as_zero", "1");
        return Ort::Session(onnx_environment(), model_bytes.data(), model_bytes.size(), options);
    } catch (const Ort::Exception& e) {
        return common::Error(e.what());
    }
}

}  // namespace quorvel::stt
