#!/usr/bin/python3
"""Writes the two echo-suppression models of the server's echo mode.

    /usr/bin/python3 tools/echo/make_echo_models.py [--passthrough | --design | --refined WEIGHTS] [output_dir]

Output: echo_mask.onnx (model 1) and echo_time.onnx (model 2), by default
into native/stt-server-tarn/src/echo/models/. Model 1 is the design of
echo_mask_design.py (whose parameters tune_echo_design.py found on
synthetic echo) refined by the trained network of echo_refined_mask.py with
the committed weights SHIPPED_WEIGHTS, which train_echo_refined.py wrote;
model 2 is computed in echo_design.py. With --refined, other weights in
their place (for measuring them in the program); with --design, the design
alone. With --passthrough, a pair that leaves the microphone signal as it
is (the unit tests' fixture), by default into
native/stt-server-tarn/src/echo/testdata/. Deterministic: the same weights
give the same bytes.
"""
import os
import sys

import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_graph  # noqa: E402
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
import echo_refined_mask  # noqa: E402

MASK_INPUTS = [("input_3", [1, 1, 257]), ("input_5", [1, 2, 128, 2]), ("input_4", [1, 1, 257])]
MASK_OUTPUTS = [("Identity", [1, 1, 257]), ("Identity_1", [1, 2, 128, 2])]
TIME_INPUTS = [("input_6", [1, 1, 512]), ("input_8", [1, 2, 128, 2]), ("input_7", [1, 1, 512])]
TIME_OUTPUTS = [("Identity", [1, 1, 512]), ("Identity_1", [1, 2, 128, 2])]
SHIPPED_WEIGHTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "echo_refined_weights.npz")


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = sys.argv[1:]
    passthrough = "--passthrough" in args
    args = [a for a in args if a != "--passthrough"]
    design = "--design" in args
    args = [a for a in args if a != "--design"]
    weights = SHIPPED_WEIGHTS
    if "--refined" in args:
        at = args.index("--refined")
        weights = args[at + 1]
        del args[at:at + 2]
    out_dir = args[0] if args else os.path.join(
        root, "native", "stt-server-tarn", "src", "echo", "testdata" if passthrough else "models")
    os.makedirs(out_dir, exist_ok=True)
    if passthrough:
        mask_step = echo_design.passthrough_mask_step
    elif design:
        mask_step = echo_mask_design.mask_step
    else:
        mask_step = echo_refined_mask.make_mask_step(echo_refined_mask.load_weights(weights))
    mask = echo_graph.build_model(mask_step, MASK_INPUTS, MASK_OUTPUTS, "echo_mask")
    time_step = echo_design.synthesis_time_step if passthrough else echo_design.time_step
    time = echo_graph.build_model(time_step, TIME_INPUTS, TIME_OUTPUTS, "echo_time")
    onnx.save(mask, os.path.join(out_dir, "echo_mask.onnx"))
    onnx.save(time, os.path.join(out_dir, "echo_time.onnx"))


if __name__ == "__main__":
    main()
