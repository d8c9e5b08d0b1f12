#!/usr/bin/python3
"""Turns the public 128x128 BlazeFace ONNX face detector into a layer list
that tests build a TFLite network from (the BLF detector core runs TFLite
networks, whose input size it can fit).

Usage: make_blf_core_model.py SOURCE.onnx OUT_DIR

Writes OUT_DIR/blf_front_core.layers (text, one layer a line, tensors
numbered, every activation [1, H, W, C]) and OUT_DIR/blf_front_core.weights
(little-endian float32, the layers' constants at the offsets, in floats, the
lines give):
  input T H W C
  conv OUT IN OC IC KH KW STRIDE PAD_TOP PAD_LEFT PAD_BOTTOM PAD_RIGHT W_OFFSET B_OFFSET
      filter [OC, KH, KW, IC], bias [OC]
  depthwise OUT IN C KH KW STRIDE PAD_TOP PAD_LEFT PAD_BOTTOM PAD_RIGHT W_OFFSET B_OFFSET
      filter [1, KH, KW, C], bias [C]
  relu OUT IN
  add OUT A B
  padchannels OUT IN EXTRA       zero channels put after the last
  maxpool OUT IN K STRIDE
  reshape OUT IN ROWS K          to [1, ROWS, K]
  concat OUT A B                 along axis 1 of [1, ROWS, K]
  outputs REGRESSIONS SCORES     [1, P, 16] and [1, P, 1], the finer map first
The network takes red, green, blue in [-1, 1], as the source network does.
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def _attributes(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def convert(source_path):
    model = onnx.load(source_path)
    graph = model.graph
    constants = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    ids = {}
    alias = {}
    weights = []
    lines = []

    def tensor(name):
        name = alias.get(name, name)
        if name not in ids:
            ids[name] = len(ids)
        return ids[name]

    def store(array):
        offset = sum(len(w) for w in weights)
        weights.append(np.ascontiguousarray(array, dtype="<f4").ravel())
        return offset

    image = graph.input[0]
    dims = [d.dim_value for d in image.type.tensor_type.shape.dim]
    if len(dims) != 4 or dims[3] != 3:
        raise RuntimeError("input %s %s is not [1, H, W, 3]" % (image.name, dims))
    lines.append("input %d %d %d %d" % (tensor(image.name), dims[1], dims[2], dims[3]))
    zero_pads = {}
    rows = {}
    for node in graph.node:
        a = _attributes(node)
        op = node.op_type
        if op == "Transpose":  # layout changes: every tensor here stays channels-last
            alias[node.output[0]] = alias.get(node.input[0], node.input[0])
        elif op == "ConstantOfShape":
            zero_pads[node.output[0]] = int(constants[node.input[0]][1])
        elif op == "Conv":
            w = constants[node.input[1]]
            oc, icg, kh, kw = w.shape
            bias = constants[node.input[2]] if len(node.input) > 2 else np.zeros(oc, np.float32)
            pads = a.get("pads", [0, 0, 0, 0])
            strides = a.get("strides", [1, 1])
            if strides[0] != strides[1] or a.get("dilations", [1, 1]) != [1, 1]:
                raise RuntimeError("unsupported convolution %s" % node.name)
            group = a.get("group", 1)
            common = "%d %d %d %d %d %d %d" % (kh, kw, strides[0], pads[0], pads[1], pads[2], pads[3])
            if group == 1:
                lines.append("conv %d %d %d %d %s %d %d" % (
                    tensor(node.output[0]), tensor(node.input[0]), oc, icg, common,
                    store(w.transpose(0, 2, 3, 1)), store(bias)))
            elif group == oc and icg == 1:
                lines.append("depthwise %d %d %d %s %d %d" % (
                    tensor(node.output[0]), tensor(node.input[0]), oc, common,
                    store(w.transpose(1, 2, 3, 0)), store(bias)))
            else:
                raise RuntimeError("unsupported grouped convolution %s" % node.name)
        elif op == "Relu":
            lines.append("relu %d %d" % (tensor(node.output[0]), tensor(node.input[0])))
        elif op == "Add":
            lines.append("add %d %d %d" % (tensor(node.output[0]), tensor(node.input[0]), tensor(node.input[1])))
        elif op == "Concat" and node.input[1] in zero_pads and a["axis"] == 1:
            lines.append("padchannels %d %d %d" % (tensor(node.output[0]), tensor(node.input[0]),
                                                   zero_pads[node.input[1]]))
        elif op == "MaxPool":
            k, s = a["kernel_shape"], a["strides"]
            if k[0] != k[1] or s[0] != s[1] or any(a.get("pads", [0, 0, 0, 0])):
                raise RuntimeError("unsupported pooling %s" % node.name)
            lines.append("maxpool %d %d %d %d" % (tensor(node.output[0]), tensor(node.input[0]), k[0], s[0]))
        elif op == "Reshape":
            shape = [int(v) for v in constants[node.input[1]]]
            if len(shape) != 3 or shape[0] != 1 or shape[2] not in (1, 16):
                raise RuntimeError("unsupported reshape %s %s" % (node.name, shape))
            rows[node.output[0]] = shape
            lines.append("reshape %d %d %d %d" % (tensor(node.output[0]), tensor(node.input[0]), shape[1], shape[2]))
        else:
            raise RuntimeError("unsupported node %s (%s)" % (node.name, op))

    # The outputs: score and regression pairs, the finer map (more rows) first.
    by_kind = {1: [], 16: []}
    for out in graph.output:
        shape = rows.get(out.name)
        if shape is None:
            raise RuntimeError("output %s is not made by a reshape" % out.name)
        by_kind[shape[2]].append((shape[1], out.name))
    merged = []
    for k in (16, 1):
        parts = sorted(by_kind[k], reverse=True)
        if len(parts) != 2:
            raise RuntimeError("expected two outputs of %d values a prior" % k)
        name = "merged_%d" % k
        lines.append("concat %d %d %d" % (tensor(name), tensor(parts[0][1]), tensor(parts[1][1])))
        merged.append(tensor(name))
    lines.append("outputs %d %d" % tuple(merged))
    return "\n".join(lines) + "\n", np.concatenate(weights)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_blf_core_model.py SOURCE.onnx OUT_DIR")
    layers, weights = convert(sys.argv[1])
    os.makedirs(sys.argv[2], exist_ok=True)
    with open(os.path.join(sys.argv[2], "blf_front_core.weights"), "wb") as f:
        f.write(weights.astype("<f4").tobytes())
    with open(os.path.join(sys.argv[2], "blf_front_core.layers"), "w") as f:
        f.write(layers)


if __name__ == "__main__":
    main()
