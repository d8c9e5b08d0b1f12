#!/usr/bin/python3
"""Turns public BlazeFace ONNX face detectors into BLF face detector model
files at their default paths under a data root.

Usage: make_blf_models.py [--front FRONT.onnx] [--back BACK.onnx] [--plain DIR] ROOT

Writes, enciphered with the BLF model key:
  ROOT/share/processing_block/face_detector/blf_front/1.enc   (from FRONT)
  ROOT/share/processing_block/face_detector/blf_back/1.enc    (from BACK)

The source networks have one (score, regression) output pair per feature
map: scores [1, n*n*a, 1] and regressions [1, n*n*a, 16] of an n x n map with
a anchors per cell. The written network has two outputs: the regressions of
every map concatenated into [1, P, 16], then the scores into [1, P, 1], the
finer map first. Its extra data is the prior table: P, then per prior
(cx, cy, h, w) = ((x + 0.5) / n, (y + 0.5) / n, 1, 1), maps in the same
order, cells row by row, a cell's anchors together. n and a are read from
the shapes of the tensors that each output reshapes (channels-last
[1, n, n, a*k] or channels-first [1, a*k, n, n]).

The BLF block hands its network the image's channels in reverse order (the
red, green, blue image of a request Context arrives as blue, green, red),
while these networks take red, green, blue: the written network reverses the
channels of its input first, so that a request made from a photo is seen as
the source network expects.
"""
import argparse
import os
import sys

import onnx
from onnx import helper, shape_inference

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_files  # noqa: E402

REGRESSION_SIZE = 16


def _dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else None for d in value_info.type.tensor_type.shape.dim]


def _feature_map(graph, shapes, output_name, values_per_anchor, rows):
    """(n, a) of the map behind one output, from the tensor its Reshape reads."""
    producer = next((n for n in graph.node if output_name in n.output), None)
    if producer is None or producer.op_type != "Reshape":
        raise RuntimeError("output %s is not made by a Reshape" % output_name)
    source = shapes.get(producer.input[0])
    if source is None or len(source) != 4 or None in source:
        raise RuntimeError("the shape behind output %s is unknown" % output_name)
    _, d1, d2, d3 = source
    if d1 == d2 and d3 % values_per_anchor == 0:  # [1, n, n, a*k]
        n, a = d1, d3 // values_per_anchor
    elif d2 == d3 and d1 % values_per_anchor == 0:  # [1, a*k, n, n]
        n, a = d2, d1 // values_per_anchor
    else:
        raise RuntimeError("output %s: map shape %s is not square" % (output_name, source))
    if n * n * a != rows:
        raise RuntimeError("output %s: %d rows, map %dx%d with %d anchors" % (output_name, rows, n, n, a))
    return n, a


def _reverse_input_channels(graph):
    """Puts a reversal of the last (channel) axis in front of the network."""
    image = graph.input[0]
    dims = _dims(image)
    if len(dims) != 4 or dims[3] != 3:
        raise RuntimeError("input %s %s is not [1, H, W, 3]" % (image.name, dims))
    inner = image.name
    image.name = inner + "_reversed"
    graph.initializer.append(helper.make_tensor("channel_order", onnx.TensorProto.INT64, [3], [2, 1, 0]))
    graph.node.insert(0, helper.make_node("Gather", [image.name, "channel_order"], [inner], axis=3))


def convert(source_path):
    """(network bytes, priors) of the BLF model made from one source network."""
    model = onnx.load(source_path)
    inferred = shape_inference.infer_shapes(model)
    graph = model.graph
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        shapes[vi.name] = _dims(vi)

    scores, regressions = {}, {}
    for out in graph.output:
        dims = _dims(out)
        if len(dims) != 3 or dims[0] != 1 or dims[1] is None:
            raise RuntimeError("unexpected output %s %s" % (out.name, dims))
        if dims[2] == 1:
            scores[dims[1]] = out.name
        elif dims[2] == REGRESSION_SIZE:
            regressions[dims[1]] = out.name
        else:
            raise RuntimeError("unexpected output %s %s" % (out.name, dims))
    if sorted(scores) != sorted(regressions) or not scores:
        raise RuntimeError("score and regression outputs do not pair up")

    maps = []
    for rows in scores:
        n, a = _feature_map(graph, shapes, regressions[rows], REGRESSION_SIZE, rows)
        if _feature_map(graph, shapes, scores[rows], 1, rows) != (n, a):
            raise RuntimeError("the outputs of %d rows come from different maps" % rows)
        maps.append((n, a, rows))
    maps.sort(key=lambda m: -m[0])  # finer map first
    total = sum(m[2] for m in maps)

    _reverse_input_channels(graph)
    graph.node.append(helper.make_node("Concat", [regressions[m[2]] for m in maps], ["regressions"], axis=1))
    graph.node.append(helper.make_node("Concat", [scores[m[2]] for m in maps], ["scores"], axis=1))
    del graph.output[:]
    graph.output.extend([
        helper.make_tensor_value_info("regressions", onnx.TensorProto.FLOAT, [1, total, REGRESSION_SIZE]),
        helper.make_tensor_value_info("scores", onnx.TensorProto.FLOAT, [1, total, 1]),
    ])
    onnx.checker.check_model(model)

    priors = []
    for n, a, _ in maps:
        for y in range(n):
            for x in range(n):
                for _ in range(a):
                    priors.append(((x + 0.5) / n, (y + 0.5) / n, 1.0, 1.0))
    return model.SerializeToString(), priors


def write_model(source_path, root, modification, plain_dir=None):
    network, priors = convert(source_path)
    if plain_dir:
        # The bare network, for measuring the block against the runtime alone.
        os.makedirs(plain_dir, exist_ok=True)
        with open(os.path.join(plain_dir, modification + ".onnx"), "wb") as f:
            f.write(network)
    path = model_files.default_model_path(root, "face_detector", modification, 1)
    data = model_files.with_header(network, model_files.prior_table(priors))
    model_files.write_enciphered(path, data, "BLF_DETECTION")
    print("%s: %d priors -> %s" % (os.path.basename(source_path), len(priors), path))


def main():
    parser = argparse.ArgumentParser(description="BLF face detector model files from BlazeFace networks")
    parser.add_argument("--front", help="the 128x128 network")
    parser.add_argument("--back", help="the 256x256 network")
    parser.add_argument("--plain", help="also write each bare network there as <modification>.onnx")
    parser.add_argument("root", help="data root of the distribution")
    args = parser.parse_args()
    if not args.front and not args.back:
        parser.error("nothing to do: give --front and/or --back")
    if args.front:
        write_model(args.front, args.root, "blf_front", args.plain)
    if args.back:
        write_model(args.back, args.root, "blf_back", args.plain)


if __name__ == "__main__":
    main()
