#!/usr/bin/python3
"""Writes the small ONNX models the tests run, with their inputs and the
expected outputs computed by numpy.

Usage: make_onnx_models.py OUTPUT_DIR

Every model is written as <name>.onnx. Raw little-endian arrays beside them:
  conv_relu_input.f32      input batch (2, 3, 8, 8)
  conv_relu_expected.f32   Relu(Conv(input) + bias), shape (2, 4, 8, 8)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(model, out_dir, name):
    onnx.checker.check_model(model)
    path = os.path.join(out_dir, name + ".onnx")
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def save_array(arr, out_dir, name):
    path = os.path.join(out_dir, name)
    tmp = path + ".tmp"
    np.ascontiguousarray(arr, dtype="<f4").tofile(tmp)
    os.replace(tmp, path)


def make_model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="lumivex-tests")
    model.ir_version = 7
    return model


def conv_nchw(x, w, b, pad):
    """Plain direct convolution, stride 1, float64 accumulation."""
    n, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    xp = np.zeros((n, c, h + 2 * pad, wd + 2 * pad), dtype=np.float64)
    xp[:, :, pad:pad + h, pad:pad + wd] = x
    out_h = h + 2 * pad - kh + 1
    out_w = wd + 2 * pad - kw + 1
    y = np.zeros((n, o, out_h, out_w), dtype=np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, :, i:i + out_h, j:j + out_w]
            y += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j].astype(np.float64))
    return y + b.reshape(1, o, 1, 1).astype(np.float64)


def conv_relu(out_dir, rng):
    # Conv 3->4, 3x3, pad 1, then Add (bias as a separate node) and Relu.
    w = rng.uniform(-1.0, 1.0, size=(4, 3, 3, 3)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, size=(4,)).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["input", "w"], ["conv"], pads=[1, 1, 1, 1],
                         kernel_shape=[3, 3]),
        helper.make_node("Add", ["conv", "b"], ["sum"]),
        helper.make_node("Relu", ["sum"], ["output"]),
    ]
    graph = helper.make_graph(
        nodes, "conv_relu",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [-1, 3, 8, 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [-1, 4, 8, 8])],
        [numpy_helper.from_array(w, "w"),
         numpy_helper.from_array(b.reshape(1, 4, 1, 1), "b")])
    # A symbolic batch is stored as a named dimension; the runtime reports -1.
    for vi in list(graph.input) + list(graph.output):
        vi.type.tensor_type.shape.dim[0].ClearField("dim_value")
        vi.type.tensor_type.shape.dim[0].dim_param = "N"
    save(make_model(graph), out_dir, "conv_relu")

    x = rng.uniform(-1.0, 1.0, size=(2, 3, 8, 8)).astype(np.float32)
    y = np.maximum(conv_nchw(x, w, b, 1), 0.0).astype(np.float32)
    save_array(x, out_dir, "conv_relu_input.f32")
    save_array(y, out_dir, "conv_relu_expected.f32")


def two_outputs(out_dir):
    # Static input (1, 10): output "twice" = 2x (10 floats), "head" = first 4.
    nodes = [
        helper.make_node("Add", ["x", "x"], ["twice"]),
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["head"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
    ]
    graph = helper.make_graph(
        nodes, "two_outputs",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 10])],
        [helper.make_tensor_value_info("twice", TensorProto.FLOAT, [1, 10]),
         helper.make_tensor_value_info("head", TensorProto.FLOAT, [1, 4])],
        inits)
    save(make_model(graph), out_dir, "two_outputs")


def uint8_input(out_dir):
    # Input (N, 2, 2, 3) of unsigned bytes, output the same values as floats
    # and as 64-bit integers.
    nodes = [
        helper.make_node("Cast", ["pixels"], ["as_float"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["pixels"], ["as_int64"], to=TensorProto.INT64),
    ]
    graph = helper.make_graph(
        nodes, "uint8_input",
        [helper.make_tensor_value_info("pixels", TensorProto.UINT8, [-1, 2, 2, 3])],
        [helper.make_tensor_value_info("as_float", TensorProto.FLOAT, [-1, 2, 2, 3]),
         helper.make_tensor_value_info("as_int64", TensorProto.INT64, [-1, 2, 2, 3])])
    save(make_model(graph), out_dir, "uint8_input")


def two_inputs(out_dir):
    # a (N, -1, 2) + b (1, 2): the second dimension of a is dynamic too.
    nodes = [helper.make_node("Add", ["a", "b"], ["sum"])]
    graph = helper.make_graph(
        nodes, "two_inputs",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, ["N", "M", 2]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 2])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["N", "M", 2])])
    save(make_model(graph), out_dir, "two_inputs")


def reshape_pairs(out_dir):
    # Input (N, 3) reshaped to pairs: runs for an even N, fails for an odd one.
    nodes = [helper.make_node("Reshape", ["x", "shape"], ["pairs"])]
    graph = helper.make_graph(
        nodes, "reshape_pairs",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3])],
        [helper.make_tensor_value_info("pairs", TensorProto.FLOAT, [None, 2])],
        [numpy_helper.from_array(np.array([-1, 2], dtype=np.int64), "shape")])
    save(make_model(graph), out_dir, "reshape_pairs")


def identity(out_dir, name, in_shape, out_shape=None):
    # Multiplies by 1 so that the graph keeps a real node.
    out_shape = out_shape if out_shape is not None else in_shape
    nodes = [helper.make_node("Mul", ["input", "one"], ["output"])]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)],
        [numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")])
    save(make_model(graph), out_dir, name)


def adapter_models(out_dir):
    # Batch -1 then (3, 112, 112): the planar image case.
    identity(out_dir, "identity_3x112x112", [-1, 3, 112, 112])
    # (1, 8, 16, 16): handed over as it is.
    identity(out_dir, "identity_8x16x16", [1, 8, 16, 16])
    # Three dimensions only: refused by the adapter.
    identity(out_dir, "identity_3d", [1, 4, 4])

    # Two outputs: the first is the channel sums (1, 2), the second the input.
    nodes = [
        helper.make_node("ReduceSum", ["input", "axes"], ["sums"], keepdims=0),
        helper.make_node("Mul", ["input", "one"], ["copy"]),
    ]
    graph = helper.make_graph(
        nodes, "channel_sums",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 2, 3, 4])],
        [helper.make_tensor_value_info("sums", TensorProto.FLOAT, [-1, 2]),
         helper.make_tensor_value_info("copy", TensorProto.FLOAT, [1, 2, 3, 4])],
        [numpy_helper.from_array(np.array([2, 3], dtype=np.int64), "axes"),
         numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")])
    save(make_model(graph), out_dir, "channel_sums")

    # Integer output: refused by the adapter.
    nodes = [helper.make_node("Cast", ["input"], ["output"], to=TensorProto.INT64)]
    graph = helper.make_graph(
        nodes, "int64_output",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 2, 2, 2])],
        [helper.make_tensor_value_info("output", TensorProto.INT64, [1, 2, 2, 2])])
    save(make_model(graph), out_dir, "int64_output")


def block_models(out_dir):
    # Echo models for the block bases: the output is the input blob.
    identity(out_dir, "identity_static_3x4x4", [1, 3, 4, 4])
    identity(out_dir, "identity_dynamic_3x4x4", ["N", 3, 4, 4])
    identity(out_dir, "identity_static_3x8x8", [1, 3, 8, 8])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261213)
    conv_relu(out_dir, rng)
    two_outputs(out_dir)
    uint8_input(out_dir)
    two_inputs(out_dir)
    reshape_pairs(out_dir)
    adapter_models(out_dir)
    block_models(out_dir)
    stamp = os.path.join(out_dir, "onnx_models.stamp")
    with open(stamp, "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
