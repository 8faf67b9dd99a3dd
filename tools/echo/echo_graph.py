"""A tiny op layer that either evaluates with numpy or emits ONNX nodes.

The echo models are written once against `Ops`; `NumpyOps` runs them frame
by frame for tuning and checks, `OnnxOps` turns the same code into a graph.
Every value is float32 and shaped [1, 1, n] unless stated; comparisons give
booleans, which only `where` takes.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class NumpyOps:
    def const(self, value):
        return np.asarray(value, dtype=np.float32)

    def add(self, a, b): return (a + b).astype(np.float32)
    def sub(self, a, b): return (a - b).astype(np.float32)
    def mul(self, a, b): return (a * b).astype(np.float32)
    def div(self, a, b): return (a / b).astype(np.float32)
    def max(self, a, b): return np.maximum(a, b).astype(np.float32)
    def min(self, a, b): return np.minimum(a, b).astype(np.float32)
    def clip(self, a, lo, hi): return np.clip(a, lo, hi).astype(np.float32)
    def matmul(self, a, b): return (a @ b).astype(np.float32)
    def reshape(self, a, shape): return a.reshape(shape)
    def cols(self, a, start, end): return a[..., start:end]
    def split(self, a, sizes): return np.split(a, np.cumsum(sizes)[:-1], axis=-1)
    def concat(self, parts, axis=-1): return np.concatenate(parts, axis=axis)
    def transpose(self, a, perm): return np.transpose(a, perm)
    def greater(self, a, b): return a > b
    def where(self, cond, a, b): return np.where(cond, a, b).astype(np.float32)
    def exp(self, a): return np.exp(a).astype(np.float32)
    def pow(self, a, e): return np.power(a, np.float32(e)).astype(np.float32)
    def log(self, a): return np.log(a).astype(np.float32)
    def floor(self, a): return np.floor(a).astype(np.float32)
    def reduce_min(self, a): return np.min(a, axis=-1, keepdims=True)

    def sigmoid(self, a):
        with np.errstate(over="ignore"):
            return (1.0 / (1.0 + np.exp(-a))).astype(np.float32)


class OnnxOps:
    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def _name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def const(self, value):
        name = self._name("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def _op(self, op, inputs, **attrs):
        out = self._name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def _int64(self, values):
        name = self._name("i")
        self.initializers.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), name))
        return name

    def add(self, a, b): return self._op("Add", [a, b])
    def sub(self, a, b): return self._op("Sub", [a, b])
    def mul(self, a, b): return self._op("Mul", [a, b])
    def div(self, a, b): return self._op("Div", [a, b])
    def max(self, a, b): return self._op("Max", [a, b])
    def min(self, a, b): return self._op("Min", [a, b])
    def clip(self, a, lo, hi): return self._op("Clip", [a, self.const(lo), self.const(hi)])
    def matmul(self, a, b): return self._op("MatMul", [a, b])
    def reshape(self, a, shape): return self._op("Reshape", [a, self._int64(shape)])

    def cols(self, a, start, end):
        return self._op("Slice", [a, self._int64([start]), self._int64([end]), self._int64([-1])])

    def split(self, a, sizes):
        outs = [self._name("split") for _ in sizes]
        self.nodes.append(helper.make_node("Split", [a, self._int64(sizes)], outs, axis=-1))
        return outs

    def concat(self, parts, axis=-1): return self._op("Concat", list(parts), axis=axis)
    def transpose(self, a, perm): return self._op("Transpose", [a], perm=list(perm))
    def greater(self, a, b): return self._op("Greater", [a, b])
    def where(self, cond, a, b): return self._op("Where", [cond, a, b])
    def exp(self, a): return self._op("Exp", [a])
    def pow(self, a, e): return self._op("Pow", [a, self.const(e)])
    def log(self, a): return self._op("Log", [a])
    def floor(self, a): return self._op("Floor", [a])
    def reduce_min(self, a): return self._op("ReduceMin", [a], axes=[-1], keepdims=1)
    def sigmoid(self, a): return self._op("Sigmoid", [a])

    def name_output(self, value, name):
        """Makes `value` the graph output `name`: the node that computes it
        writes there directly; a graph input passes through an Identity."""
        for node in self.nodes:
            for i, out in enumerate(node.output):
                if out == value:
                    node.output[i] = name
                    for other in self.nodes:
                        for j, inp in enumerate(other.input):
                            if inp == value:
                                other.input[j] = name
                    return
        self.nodes.append(helper.make_node("Identity", [value], [name]))


def build_model(step, inputs, outputs, graph_name):
    """inputs/outputs: lists of (name, shape). `step(ops, *input_names)`
    returns the output values in order; they are renamed to the output names."""
    ops = OnnxOps()
    results = step(ops, *[name for name, _ in inputs])
    for value, (name, _) in zip(results, outputs):
        ops.name_output(value, name)
    graph = helper.make_graph(
        ops.nodes, graph_name,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
        ops.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="quorvel-echo-generator")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model
