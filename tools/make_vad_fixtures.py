#!/usr/bin/python3
"""Writes the tiny voice-activity models the detector's unit tests load.

Each model has the real model's interface, or a deliberate fault in it:

  probe.onnx             output = mean of the 64 context values in front of
                         the window, stateN = state + 1
  no_sr.onnx             lacks the `sr` input
  separate_context.onnx  has an extra `context` input
  no_state_n.onnx        lacks the `stateN` output
  short_state.onnx       stateN holds 255 values
  empty_output.onnx      output holds no values
  byte_state.onnx        stateN holds 256 bytes instead of floats

Usage: tools/make_vad_fixtures.py [OUTPUT_DIR]
(default: native/stt-server-tarn/src/main/voice_activity/testdata)
"""

import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


def value(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, shape)


def ints(name, values):
    return helper.make_tensor(name, INT64, [len(values)], values)


INPUT = value("input", FLOAT, [1, 576])
STATE = value("state", FLOAT, [2, 1, 128])
SR = value("sr", INT64, [1])
CONTEXT = value("context", FLOAT, [1, 64])
OUTPUT = value("output", FLOAT, [1, 1])
STATE_N = value("stateN", FLOAT, [2, 1, 128])

# Shared pieces: the mean of the whole input, and the state passed through.
MEAN_OUTPUT = helper.make_node("ReduceMean", ["input"], ["output"], axes=[1], keepdims=1)
STATE_COPY = helper.make_node("Identity", ["state"], ["stateN"])


def model(name, nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    m = helper.make_model(graph, producer_name="make_vad_fixtures",
                          opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = 8
    onnx.checker.check_model(m, full_check=True)
    return m


def probe():
    nodes = [
        helper.make_node("Slice", ["input", "ctx_start", "ctx_end", "ctx_axis"], ["ctx"]),
        helper.make_node("ReduceMean", ["ctx"], ["output"], axes=[1], keepdims=1),
        helper.make_node("Add", ["state", "one"], ["stateN"]),
    ]
    inits = [ints("ctx_start", [0]), ints("ctx_end", [64]), ints("ctx_axis", [1]),
             helper.make_tensor("one", FLOAT, [], [1.0])]
    return model("probe", nodes, [INPUT, STATE, SR], [OUTPUT, STATE_N], inits)


def short_state():
    nodes = [
        MEAN_OUTPUT,
        helper.make_node("Reshape", ["state", "flat"], ["state_flat"]),
        helper.make_node("Slice", ["state_flat", "zero", "cut", "axis0"], ["stateN"]),
    ]
    inits = [ints("flat", [-1]), ints("zero", [0]), ints("cut", [255]), ints("axis0", [0])]
    return model("short_state", nodes, [INPUT, STATE, SR],
                 [OUTPUT, value("stateN", FLOAT, [255])], inits)


def empty_output():
    nodes = [
        helper.make_node("Slice", ["input", "zero", "zero", "axis1"], ["output"]),
        helper.make_node("Add", ["state", "one"], ["stateN"]),
    ]
    inits = [ints("zero", [0]), ints("axis1", [1]), helper.make_tensor("one", FLOAT, [], [1.0])]
    return model("empty_output", nodes, [INPUT, STATE, SR],
                 [value("output", FLOAT, [1, 0]), STATE_N], inits)


def byte_state():
    nodes = [MEAN_OUTPUT, helper.make_node("Cast", ["state"], ["stateN"], to=TensorProto.UINT8)]
    return model("byte_state", nodes, [INPUT, STATE, SR],
                 [OUTPUT, value("stateN", TensorProto.UINT8, [2, 1, 128])])


MODELS = {
    "probe.onnx": probe,
    "no_sr.onnx": lambda: model("no_sr", [MEAN_OUTPUT, STATE_COPY], [INPUT, STATE],
                                [OUTPUT, STATE_N]),
    "separate_context.onnx": lambda: model("separate_context", [MEAN_OUTPUT, STATE_COPY],
                                           [INPUT, STATE, SR, CONTEXT], [OUTPUT, STATE_N]),
    "no_state_n.onnx": lambda: model("no_state_n", [MEAN_OUTPUT], [INPUT, STATE, SR], [OUTPUT]),
    "short_state.onnx": short_state,
    "empty_output.onnx": empty_output,
    "byte_state.onnx": byte_state,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "native", "stt-server-tarn", "src", "main", "voice_activity", "testdata")
    out_dir = sys.argv[1] if len(sys.argv) > 1 else default
    os.makedirs(out_dir, exist_ok=True)
    for name, build in MODELS.items():
        onnx.save(build(), os.path.join(out_dir, name))
        print(os.path.normpath(os.path.join(out_dir, name)))


if __name__ == "__main__":
    main()
