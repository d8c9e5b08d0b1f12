#!/usr/bin/python3
"""Writes the small ONNX models the tests run, with their inputs and the
expected outputs computed by numpy.

Usage: make_onnx_models.py OUTPUT_DIR

Every model is written as <name>.onnx, or as <name>.model when the file has
a header and extra data (tests/support/model_files.py). Raw little-endian
arrays beside them:
  conv_relu_input.f32      input batch (2, 3, 8, 8)
  conv_relu_expected.f32   Relu(Conv(input) + bias), shape (2, 4, 8, 8)
Model files of blocks built by the unit factory are written enciphered at
their default paths under OUTPUT_DIR/../blocks_root.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model_files  # noqa: E402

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


def sequence_output(out_dir):
    # A tensor output "twice" and a sequence output holding the input twice:
    # the sequence has no tensor shape.
    nodes = [
        helper.make_node("Add", ["x", "x"], ["twice"]),
        helper.make_node("SequenceConstruct", ["x", "x"], ["pair"]),
    ]
    graph = helper.make_graph(
        nodes, "sequence_output",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("twice", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_sequence_value_info("pair", TensorProto.FLOAT, [1, 4])])
    save(make_model(graph), out_dir, "sequence_output")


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
    identity(out_dir, "identity_static_3x16x16", [1, 3, 16, 16])
    # Inputs an estimation block refuses at construction.
    identity(out_dir, "identity_static_3x8x16", [1, 3, 8, 16])
    identity(out_dir, "identity_batch2_3x8x8", [2, 3, 8, 8])
    identity(out_dir, "identity_static_1x8x8", [1, 1, 8, 8])
    identity(out_dir, "identity_static_3x8", [1, 3, 8])
    nodes = [helper.make_node("Cast", ["input"], ["output"], to=TensorProto.FLOAT)]
    graph = helper.make_graph(
        nodes, "uint8_3x8x8",
        [helper.make_tensor_value_info("input", TensorProto.UINT8, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 8, 8])])
    save(make_model(graph), out_dir, "uint8_3x8x8")


def constant_outputs(name, in_shape, outputs, in_type=TensorProto.FLOAT):
    """A model whose outputs are constants (the input, multiplied by 0, is
    added so that the graph reads it). outputs: (name, array) pairs."""
    nodes, inits = [], []
    source = "input"
    if in_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["input"], ["input_f"], to=TensorProto.FLOAT))
        source = "input_f"
    nodes += [
        helper.make_node("ReduceMean", [source], ["mean"], axes=list(range(len(in_shape))), keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
    ]
    inits.append(numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"))
    out_infos = []
    for out_name, value in outputs:
        value = np.asarray(value, dtype=np.float32)
        inits.append(numpy_helper.from_array(value, out_name + "_value"))
        nodes.append(helper.make_node("Add", [out_name + "_value", "nothing"], [out_name]))
        out_infos.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", in_type, in_shape)],
                              out_infos, inits)
    return make_model(graph)


def blf_echo(priors, swapped=False):
    """Input [1, P, 17, 3] read as P rows of 51 values: values 0..15 of a row
    are its regressions, value 16 its logit."""
    nodes = [
        helper.make_node("Reshape", ["input", "rows_shape"], ["rows"]),
        helper.make_node("Slice", ["rows", "reg_start", "reg_end", "axis2"], ["regressions"]),
        helper.make_node("Slice", ["rows", "reg_end", "score_end", "axis2"], ["scores"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, priors, 51], dtype=np.int64), "rows_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "reg_start"),
        numpy_helper.from_array(np.array([16], dtype=np.int64), "reg_end"),
        numpy_helper.from_array(np.array([17], dtype=np.int64), "score_end"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2"),
    ]
    outs = [helper.make_tensor_value_info("regressions", TensorProto.FLOAT, [1, priors, 16]),
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, priors, 1])]
    if swapped:
        outs.reverse()
    graph = helper.make_graph(nodes, "blf_echo", [helper.make_tensor_value_info(
        "input", TensorProto.FLOAT, [1, priors, 17, 3])], outs, inits)
    return make_model(graph)


def save_blf(model, out_dir, name, priors=None, extra=None):
    """<name>.model: header, network, prior table (or the given extra bytes)."""
    onnx.checker.check_model(model)
    network = model.SerializeToString()
    if extra is None:
        extra = model_files.prior_table(priors)
    model_files.write_atomically(os.path.join(out_dir, name + ".model"), model_files.with_header(network, extra))
    return model_files.with_header(network, extra)


def logit(p):
    return float(np.log(p / (1.0 - p)))


def blf_models(out_dir):
    centre = [(0.5, 0.5, 1.0, 1.0)]
    save_blf(blf_echo(4), out_dir, "blf_echo_4", centre * 4)
    save_blf(blf_echo(4, swapped=True), out_dir, "blf_echo_4_swapped", centre * 4)
    # Files whose prior table does not fit the network.
    save_blf(blf_echo(4), out_dir, "blf_echo_4_three_priors", centre * 3)
    save_blf(blf_echo(4), out_dir, "blf_echo_4_short_table", extra=model_files.prior_table(centre * 4)[:-4])
    save_blf(blf_echo(4), out_dir, "blf_echo_4_negative_count", extra=np.array([-1], dtype="<i4").tobytes())
    save_blf(blf_echo(4), out_dir, "blf_echo_4_empty_extra", extra=b"")
    save(blf_echo(4), out_dir, "blf_echo_4_no_header")

    # One prior over a 128x128 input whose keypoints, on a 256x256 image,
    # land on pixels (96,96), (160,96), (128,128), (128,160), (64,112),
    # (192,112); its box is the prior's, logit 3.
    pixels = [(96, 96), (160, 96), (128, 128), (128, 160), (64, 112), (192, 112)]
    regression = [0.0, 0.0, 64.0, 64.0]
    for x, y in pixels:
        regression += [(x / 256.0 - 0.5) * 128.0, (y / 256.0 - 0.5) * 128.0]
    reg = np.array(regression, dtype=np.float32).reshape(1, 1, 16)
    save_blf(constant_outputs("blf_one_prior", [1, 128, 128, 3],
                              [("regressions", reg), ("scores", np.full((1, 1, 1), 3.0))]),
             out_dir, "blf_one_prior_128", centre)
    score_06 = constant_outputs("blf_score_06", [1, 128, 128, 3],
                                [("regressions", reg), ("scores", np.full((1, 1, 1), logit(0.6)))])
    front_back = save_blf(score_06, out_dir, "blf_score_06", centre)
    # A first output of batch 2.
    save_blf(constant_outputs("blf_batch2", [1, 128, 128, 3],
                              [("regressions", np.zeros((2, 1, 16))), ("scores", np.zeros((2, 1, 1)))]),
             out_dir, "blf_batch2", centre)
    # Network inputs the block cannot fill.
    outs = [("regressions", np.zeros((1, 1, 16))), ("scores", np.zeros((1, 1, 1)))]
    save_blf(constant_outputs("blf_c4", [1, 8, 8, 4], outs), out_dir, "blf_input_c4", centre)
    save_blf(constant_outputs("blf_nchw", [1, 3, 8, 8], outs), out_dir, "blf_input_nchw", centre)
    save_blf(constant_outputs("blf_u8", [1, 8, 8, 3], outs, TensorProto.UINT8), out_dir, "blf_input_uint8", centre)

    # Distribution models at their default paths, enciphered with the
    # library's keys, for blocks built by the unit factory.
    root = os.path.join(out_dir, "..", "blocks_root")
    for modification in ("blf_front", "blf_back"):
        model_files.write_enciphered(model_files.default_model_path(root, "face_detector", modification, 1),
                                     front_back, "BLF_DETECTION")


def reshape_echo(name, in_shape, out_shape, out_type=None):
    """The input reshaped into rows (cast to out_type when given)."""
    nodes = [helper.make_node("Reshape", ["input", "rows_shape"], ["rows" if out_type else "output"])]
    if out_type:
        nodes.append(helper.make_node("Cast", ["rows"], ["output"], to=out_type))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info("output", out_type or TensorProto.FLOAT, out_shape)],
        [numpy_helper.from_array(np.array(out_shape, dtype=np.int64), "rows_shape")])
    return make_model(graph)


def detection_models(out_dir):
    # Echo networks: the planar input read as rows of 6, 21 or 7 values.
    save(reshape_echo("ssyv_echo_d6", [1, 3, 4, 4], [1, 8, 6]), out_dir, "ssyv_echo_d6")
    save(reshape_echo("ssyv_echo_d21", [1, 3, 4, 7], [1, 4, 21]), out_dir, "ssyv_echo_d21")
    save(reshape_echo("ssyv_echo_d7", [1, 3, 4, 7], [1, 12, 7]), out_dir, "ssyv_echo_d7")
    save(reshape_echo("ssyv_echo_int32", [1, 3, 4, 4], [1, 8, 6], TensorProto.INT32), out_dir, "ssyv_echo_int32")
    # One box over a 100 x 100 input.
    one_box = constant_outputs("ssyv_one_box", [1, 3, 100, 100],
                               [("rows", np.array([[[50, 50, 100, 50, 0.9, 0]]]))])
    save(one_box, out_dir, "ssyv_one_box_100")
    # Inputs the block cannot fill.
    rows = [("rows", np.zeros((1, 1, 6)))]
    save(constant_outputs("ssyv_c1", [1, 1, 4, 4], rows), out_dir, "ssyv_input_c1")
    save(constant_outputs("ssyv_3d", [1, 3, 16], rows), out_dir, "ssyv_input_3d")
    save(constant_outputs("ssyv_nhwc", [1, 4, 4, 3], rows), out_dir, "ssyv_input_nhwc")

    root = os.path.join(out_dir, "..", "blocks_root")
    model_files.write_enciphered(model_files.default_model_path(root, "face_detector", "ssyv", 4),
                                 one_box.SerializeToString(), "FACE_DETECTION_V4")


def channel0_mean(name, side, weights=None, in_channels=3):
    """[1, C, side, side] -> the mean of channel 0 as [1, 1], or, with
    weights (a row of K floats), that mean times the row as [1, K]."""
    nodes = [
        helper.make_node("Slice", ["input", "c_start", "c_end", "c_axis"], ["c0"]),
        helper.make_node("ReduceMean", ["c0"], ["mean4"], axes=[2, 3], keepdims=0),
    ]
    inits = [numpy_helper.from_array(np.array([0], dtype=np.int64), "c_start"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "c_end"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "c_axis")]
    width = 1
    if weights is None:
        nodes.append(helper.make_node("Identity", ["mean4"], ["output"]))
    else:
        width = len(weights)
        nodes.append(helper.make_node("MatMul", ["mean4", "w"], ["output"]))
        inits.append(numpy_helper.from_array(np.array([weights], dtype=np.float32), "w"))
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, in_channels, side, side])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, width])], inits)
    return make_model(graph)


def estimation_models(out_dir):
    # The network input's channel-0 mean: a float image of value v gives
    # 2 v - 1 exactly, and a crop shows in the mean.
    mean = channel0_mean("est_mean_c0", 8)
    save(mean, out_dir, "est_mean_c0")
    # Emotion logits: the mean at label 3 ("HAPPY"), 0 elsewhere; eight scores.
    save(channel0_mean("est_emotions", 8, [0, 0, 0, 1, 0, 0, 0]), out_dir, "est_emotions")
    save(channel0_mean("est_emotions8", 8, [0, 0, 0, 1, 0, 0, 0, 0]), out_dir, "est_emotions8")
    # Exact single-precision scores.
    for text, value in (("0_3", 0.3), ("0_7", 0.7), ("0_5", 0.5)):
        save(constant_outputs("est_const_" + text, [1, 3, 8, 8], [("score", np.full((1, 1), value))]),
             out_dir, "est_const_" + text)
    # A first output of batch 2, and an input of one channel.
    save(constant_outputs("est_batch2", [1, 3, 8, 8], [("score", np.zeros((2, 1)))]), out_dir, "est_batch2")
    save(constant_outputs("est_input_c1", [1, 1, 8, 8], [("score", np.zeros((1, 1)))]), out_dir, "est_input_c1")

    root = os.path.join(out_dir, "..", "blocks_root")
    model_files.write_enciphered(model_files.default_model_path(root, "age_estimator", "light", 2),
                                 mean.SerializeToString(), "AGE_V2")
    # Version-1 models of the block-backed estimators: age = 100 x the mean,
    # gender score = the mean, emotion logits as est_emotions.
    model_files.write_enciphered(model_files.default_model_path(root, "age_estimator", "light", 1),
                                 channel0_mean("est_age100", 8, [100]).SerializeToString(), "AGE_V1")
    model_files.write_enciphered(model_files.default_model_path(root, "gender_estimator", "light", 1),
                                 mean.SerializeToString(), "GENDER_V1")
    model_files.write_enciphered(model_files.default_model_path(root, "emotion_estimator", "heavy", 1),
                                 channel0_mean("est_emotions", 8, [0, 0, 0, 1, 0, 0, 0]).SerializeToString(),
                                 "EMOTIONS")


def uld_echo(name, in_shape, rows):
    """The first rows * 6 input values as [1, rows, 6]."""
    count = rows * 6
    nodes = [
        helper.make_node("Reshape", ["input", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "start", "end", "axis1"], ["head"]),
        helper.make_node("Reshape", ["head", "rows_shape"], ["output"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
        numpy_helper.from_array(np.array([count], dtype=np.int64), "end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
        numpy_helper.from_array(np.array([1, rows, 6], dtype=np.int64), "rows_shape"),
    ]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, rows, 6])], inits)
    return make_model(graph)


def uld_rows(faces, rows=4420):
    """Rows of six for every prior: zero, then (score, dx, dy, dw, dh) at the
    given prior indices."""
    out = np.zeros((1, rows, 6), dtype=np.float32)
    for index, score in faces:
        out[0, index, 1] = score
    return out


def uld_models(out_dir):
    shape = [1, 240, 320, 3]
    save(uld_echo("uld_echo", shape, 4420), out_dir, "uld_echo_320")
    # Prior 2000 (level 0, row 16, column 26, side 24) and prior 100 (level 0,
    # row 0, column 33, side 16) do not overlap.
    save(constant_outputs("uld_two_faces", shape, [("output", uld_rows([(2000, 0.7), (100, 0.69)]))]),
         out_dir, "uld_two_faces_320")
    none = constant_outputs("uld_none", shape, [("output", uld_rows([]))])
    save(none, out_dir, "uld_none_320")
    save(constant_outputs("uld_short", shape, [("output", uld_rows([], 4419))]), out_dir, "uld_short_320")
    save(constant_outputs("uld_480", [1, 360, 480, 3], [("output", uld_rows([], 10))]), out_dir, "uld_480")
    save(constant_outputs("uld_640", [1, 480, 640, 3], [("output", uld_rows([], 17640))]), out_dir, "uld_640")
    # Distribution model parts for the unit factory.
    root = os.path.join(out_dir, "..", "blocks_root")
    folder = os.path.join(root, model_files.MODELS_DIR, "face_detector", "uld", "1")
    for part in (1, 2, 3):
        model_files.write_enciphered(os.path.join(folder, "part%d.enc" % part), none.SerializeToString(),
                                     "ULD_DETECTION")


def yolox_models(out_dir):
    # Object detector rows (x1, y1, x2, y2, score, class) for a 64 x 64 input.
    rows = np.array([[[8, 8, 40, 40, 0.9, 0], [10, 10, 42, 42, 0.8, 67], [48, 48, 60, 60, 0.6, 2]]],
                    dtype=np.float32)
    save(constant_outputs("yoloxl_rows", [1, 3, 64, 64], [("output", rows)]), out_dir, "yoloxl_rows_64")
    save(reshape_echo("yoloxl_echo", [1, 3, 8, 8], [1, 32, 6]), out_dir, "yoloxl_echo_8")
    save(constant_outputs("yoloxl_d7", [1, 3, 64, 64], [("output", np.zeros((1, 2, 7)))]), out_dir, "yoloxl_d7")
    save(constant_outputs("yoloxl_wide", [1, 3, 64, 32], [("output", np.zeros((1, 2, 6)))]), out_dir,
         "yoloxl_not_square")
    # Single-class grid detector: 84 cells of a 64 x 64 input; cell 17
    # (stride 8, column 1, row 2) holds a box of score 0.9.
    cells = np.zeros((1, 84, 6), dtype=np.float32)
    cells[0, 17] = [0.5, 0.5, 0, 0, 1, 0.9]
    save(constant_outputs("yolox_cell17", [1, 3, 64, 64], [("output", cells)]), out_dir, "yolox_cell17_64")
    save(constant_outputs("yolox_short", [1, 3, 64, 64], [("output", np.zeros((1, 503)))]), out_dir, "yolox_short_64")
    save(constant_outputs("yolox_h48", [1, 3, 48, 64], [("output", np.zeros((1, 84, 6)))]), out_dir, "yolox_h48")


def quality_models(out_dir):
    # Eye closedness of a [1, 8, 8, 1] crop, and a model of three channels.
    for text, value in (("0_2", 0.2), ("0_5", 0.5)):
        save(constant_outputs("eye_const_" + text, [1, 8, 8, 1], [("score", np.full((1, 1), value))]),
             out_dir, "eye_const_" + text)
    save(constant_outputs("eye_input_c3", [1, 8, 8, 3], [("score", np.zeros((1, 1)))]), out_dir, "eye_input_c3")
    # Total quality: three values of which the first is the score.
    save(constant_outputs("tq_const", [1, 3, 8, 8], [("score", np.array([[0.8, 0.1, 0.1]]))]), out_dir, "tq_const")


def save_with_extra(model, out_dir, name, extra):
    """<name>.model: header, network and the given extra bytes."""
    onnx.checker.check_model(model)
    model_files.write_atomically(os.path.join(out_dir, name + ".model"),
                                 model_files.with_header(model.SerializeToString(), extra))


def length_blocks(*arrays):
    """Each array as a little-endian 32-bit byte length and its floats."""
    out = b""
    for a in arrays:
        data = np.ascontiguousarray(a, dtype="<f4").tobytes()
        out += np.array([len(data)], dtype="<i4").tobytes() + data
    return out


def fitter_models(out_dir):
    # Mesh: every point at the centre of a 32 x 32 input, depth 4, then the
    # face score.
    def mesh_values(score, count=1405):
        v = np.zeros((1, count), dtype=np.float32)
        v[0, 0:1404:3] = 15.5
        v[0, 1:1404:3] = 15.5
        v[0, 2:1404:3] = 4.0
        if count > 1404:
            v[0, 1404] = score
        return v
    save(constant_outputs("mesh_centre", [1, 3, 32, 32], [("output", mesh_values(60.0))]), out_dir,
         "mesh_centre_32")
    save(constant_outputs("mesh_hidden", [1, 3, 32, 32], [("output", mesh_values(-5.0))]), out_dir,
         "mesh_hidden_32")
    save(constant_outputs("mesh_short", [1, 3, 32, 32], [("output", mesh_values(0.0, 1404))]), out_dir,
         "mesh_short_32")
    # FDA: every landmark at the centre of a 16 x 16 grey input, top direction
    # (0, 0, 1), front direction (0, -1, 0), logits 0.
    fda = np.zeros((1, 70), dtype=np.float32)
    fda[0, 0:42] = 7.5
    fda[0, 44] = 1.0
    fda[0, 46] = -1.0
    save(constant_outputs("fda_frontal", [1, 1, 16, 16], [("output", fda)]), out_dir, "fda_frontal_16")
    save(constant_outputs("fda_short", [1, 1, 16, 16], [("output", fda[:, :69])]), out_dir, "fda_short_16")
    # FDA: the 21 landmarks on the frontal face template of the single-face
    # detector (template units are input pixels at the input centre 7.5),
    # moved by 2.1875 units right and down; landmark logits 10, face logit 0.
    frontal = [(25.4870, 26.4462), (32.0786, 24.6940), (39.9238, 26.1005), (55.0762, 26.1005),
               (62.9214, 24.6940), (69.5130, 26.4462), (28.6788, 33.3306), (34.1276, 33.0277),
               (39.2738, 33.5270), (55.7262, 33.5270), (60.8724, 33.0277), (66.3212, 33.3306),
               (17.5258, 52.1484), (40.5599, 49.8004), (47.5000, 49.1190), (54.4401, 49.8004),
               (77.4742, 52.1484), (37.2145, 61.8715), (47.5000, 62.6069), (57.7855, 61.8715),
               (47.5000, 80.8645)]
    face = np.zeros((1, 70), dtype=np.float32)
    for k, (x, y) in enumerate(frontal):
        face[0, 2 * k] = x - 47.5 + 7.5 + 2.1875
        face[0, 2 * k + 1] = y - 47.5 + 7.5 + 2.1875
    face[0, 44] = 1.0
    face[0, 46] = -1.0
    face[0, 48:69] = 10.0
    save(constant_outputs("fda_template", [1, 1, 16, 16], [("output", face)]), out_dir, "fda_template_16")
    # 3D morphable model: identity pose, zero coefficients; mean point 0 at
    # (61, 60, 5) and point 1 at (61, 60, 12), the others at 0.
    params = np.zeros((1, 62), dtype=np.float32)
    params[0, 0] = params[0, 5] = params[0, 10] = 1.0
    identity = constant_outputs("tddfa_identity", [1, 3, 120, 120], [("output", params)])
    mean = np.zeros(204, dtype=np.float32)
    mean[0:3] = [61, 60, 5]
    mean[3:6] = [61, 60, 12]
    shape, expression = np.zeros((204, 40)), np.zeros((204, 10))
    ones, zeros = np.ones(62), np.zeros(62)
    save_with_extra(identity, out_dir, "tddfa_identity_120", length_blocks(mean, shape, expression, ones, zeros))
    save_with_extra(identity, out_dir, "tddfa_mean_only_120", length_blocks(mean))
    save_with_extra(identity, out_dir, "tddfa_short_scale_120",
                    length_blocks(mean, shape, expression, np.ones(61), zeros))
    # Mesh: the tests' face layout drawn over a whole 224 x 224 image (the
    # window maps input pixel x to 0.85 s x + 111.5 - 0.85 s 15.5, s = 1.75).
    layout = np.loadtxt(os.path.join(os.path.dirname(os.path.abspath(__file__)), "face_mesh_layout.csv"),
                        delimiter=",", dtype=np.float64)
    s = 224 * 1.5 * 0.0052083335
    face_mesh = np.zeros((1, 1405), dtype=np.float32)
    face_mesh[0, 0:1404:3] = (224 * layout[:, 0] - (111.5 - 0.85 * s * 15.5)) / (0.85 * s)
    face_mesh[0, 1:1404:3] = (224 * layout[:, 1] - (111.5 - s * 15.5)) / s
    face_mesh[0, 1404] = 60.0
    layout_model = constant_outputs("mesh_face_layout", [1, 3, 32, 32], [("output", face_mesh)])
    save(layout_model, out_dir, "mesh_face_layout_32")
    root = os.path.join(out_dir, "..", "blocks_root")
    model_files.write_enciphered(model_files.default_model_path(root, "face_fitter", "mesh", 1),
                                 layout_model.SerializeToString(), "MESH_FITTER")
    # Glasses: raw scores below, at and above the score range.
    for text, value in (("m50", -50.0), ("10_7", 10.7), ("20", 20.0)):
        save(constant_outputs("glasses_const_" + text, [1, 3, 8, 8], [("score", np.full((1, 1), value))]),
             out_dir, "glasses_const_" + text)
    batch2 = constant_outputs("tddfa_batch2", [1, 3, 120, 120], [("output", np.zeros((2, 62)))])
    save_with_extra(batch2, out_dir, "tddfa_batch2_120", length_blocks(mean, shape, expression, ones, zeros))


def mean_colour(name, channels, height, width):
    """[1, C, H, W] -> GlobalAveragePool, Flatten -> [1, C]: the mean colour."""
    nodes = [helper.make_node("GlobalAveragePool", ["input"], ["pooled"]),
             helper.make_node("Flatten", ["pooled"], ["output"], axis=1)]
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, channels, height, width])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, channels])])
    return make_model(graph)


def template_models(out_dir):
    """Networks of the template extractor, re-identification and face
    identification blocks (plain; the tests encipher them with their keys).
      tx_backbone_<H>x<W>   [1, 3, H, W] -> the same tensor (Identity)
      tx_head_<name>        [1, 3, 8, 8] -> a constant [1, D] row, written
                            beside it as tx_head_<name>.f32
      mean_colour_<C>_<H>x<W>  [1, C, H, W] -> [1, C] mean per channel
    """
    for h, w in ((8, 8), (50, 100)):
        identity(out_dir, "tx_backbone_%dx%d" % (h, w), [1, 3, h, w])
    # A backbone whose first output is not four-dimensional.
    save(reshape_echo("tx_backbone_flat", [1, 3, 8, 8], [1, 192]), out_dir, "tx_backbone_flat")
    k = np.arange(512, dtype=np.float64)
    rows = {
        "large": np.sin(k * 0.37) + 0.1,
        "small": np.cos(np.arange(64) * 0.91) - 0.05,
        "zero": np.zeros(512),
        "short": np.ones(100),
    }
    for name, row in rows.items():
        row = row.astype(np.float32).reshape(1, -1)
        save(constant_outputs("tx_head_" + name, [1, 3, 8, 8], [("output", row)]), out_dir, "tx_head_" + name)
        save_array(row, out_dir, "tx_head_%s.f32" % name)
    save(mean_colour("mean_colour_3_64x32", 3, 64, 32), out_dir, "mean_colour_3_64x32")
    save(mean_colour("mean_colour_3_8x8", 3, 8, 8), out_dir, "mean_colour_3_8x8")
    save(mean_colour("mean_colour_4_8x8", 4, 8, 8), out_dir, "mean_colour_4_8x8")


def liveness_pipeline_models(out_dir):
    # Detection networks: class scores (0, ln 9), live probability 0.9.
    save(constant_outputs("live_det", [1, 3, 80, 80], [("scores", np.array([[0.0, np.log(9.0)]]))]),
         out_dir, "live_det")
    # A PAD network of four outputs, and first cascade networks taking them.
    save(constant_outputs("live_pad", [1, 3, 16, 16], [("pad", np.zeros((1, 4)))]), out_dir, "live_pad")
    save(constant_outputs("live_cb1", [1, 4], [("p", np.full((1, 1), 0.25))]), out_dir, "live_cb1")
    save(constant_outputs("live_cb1_batch2", [1, 4], [("p", np.full((2, 1), 0.25))]), out_dir, "live_cb1_batch2")
    save(constant_outputs("live_cb1_wide", [1, 5], [("p", np.full((1, 1), 0.25))]), out_dir, "live_cb1_wide")
    # Second cascade networks: echo of the two scores, constants, NaN.
    identity(out_dir, "live_cb2_echo", [1, 2])
    # A PAD network handing its 2 x 2 input back: the first plane's values.
    identity(out_dir, "live_pad_echo", [1, 3, 2, 2])
    save(constant_outputs("live_cb2_half", [1, 2], [("c", np.full((1, 1), 0.5))]), out_dir, "live_cb2_half")
    save(constant_outputs("live_cb2_nan", [1, 2], [("c", np.full((1, 1), np.nan))]), out_dir, "live_cb2_nan")


def pad_models(out_dir):
    # Two outputs: six class logits and three; the fused scores come out exact.
    big = -1e30
    save(constant_outputs("pad_split", [1, 3, 8, 8], [("six", np.array([[0, 0, big, big, big, big]])),
                                                      ("three", np.array([[0, 0, big]]))]), out_dir, "pad_split")
    save(constant_outputs("pad_real", [1, 3, 8, 8], [("six", np.array([[1000, 0, 0, 0, 0, 0]])),
                                                     ("three", np.array([[1000, 0, 0]]))]), out_dir, "pad_real")
    # Aligned six-class networks of the ensemble.
    save(constant_outputs("ens_split", [1, 3, 16, 16], [("six", np.array([[0, 0, 0, 0, big, big]]))]),
         out_dir, "ens_split")
    save(constant_outputs("ens_real", [1, 3, 16, 16], [("six", np.array([[1000, 0, 0, 0, 0, 0]]))]),
         out_dir, "ens_real")
    save(constant_outputs("pad_one_output", [1, 3, 8, 8], [("six", np.zeros((1, 6)))]), out_dir, "pad_one_output")


def pose_heatmaps(name, zero, in_shape=("N", 3, 256, 192)):
    """[N, 3, H, W] -> [N, 17, H/4, W/4]: every heatmap is channel 0 taken at
    every fourth row and column (times 0 when `zero`)."""
    nodes = [
        helper.make_node("Slice", ["input", "starts", "ends", "axes", "steps"], ["c0"]),
        helper.make_node("Tile", ["c0", "repeats"], ["tiled"]),
    ]
    inits = [numpy_helper.from_array(np.array([0, 0, 0], dtype=np.int64), "starts"),
             numpy_helper.from_array(np.array([1, in_shape[2], in_shape[3]], dtype=np.int64), "ends"),
             numpy_helper.from_array(np.array([1, 2, 3], dtype=np.int64), "axes"),
             numpy_helper.from_array(np.array([1, 4, 4], dtype=np.int64), "steps"),
             numpy_helper.from_array(np.array([1, 17, 1, 1], dtype=np.int64), "repeats")]
    if zero:
        nodes.append(helper.make_node("Mul", ["tiled", "zero"], ["output"]))
        inits.append(numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"))
    else:
        nodes.append(helper.make_node("Identity", ["tiled"], ["output"]))
    out_shape = [in_shape[0], 17, in_shape[2] // 4, in_shape[3] // 4]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(in_shape))],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)], inits)
    return make_model(graph)


def pose_models(out_dir):
    save(pose_heatmaps("pose_zero", True), out_dir, "pose_zero")
    save(pose_heatmaps("pose_echo", False), out_dir, "pose_echo")
    save(pose_heatmaps("pose_small", True, ("N", 3, 128, 96)), out_dir, "pose_small_input")
    # Gesture scores of a [1, 3, 16, 16] crop.
    scores = np.zeros((1, 11), dtype=np.float32)
    scores[0, 1:4] = [3, 3, 1]
    save(constant_outputs("gesture_scores", [1, 3, 16, 16], [("output", scores)]), out_dir, "gesture_scores")
    save(constant_outputs("gesture_batch2", [1, 3, 16, 16], [("output", np.zeros((2, 11)))]), out_dir,
         "gesture_batch2")
    save(constant_outputs("gesture_wide", [1, 3, 16, 16], [("output", np.zeros((1, 12)))]), out_dir,
         "gesture_wide")
    # "one" for a bright crop, "two" for a dark one.
    save(channel0_mean("gesture_sign", 16, [0, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0]), out_dir, "gesture_sign")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261213)
    conv_relu(out_dir, rng)
    two_outputs(out_dir)
    sequence_output(out_dir)
    uint8_input(out_dir)
    two_inputs(out_dir)
    reshape_pairs(out_dir)
    adapter_models(out_dir)
    block_models(out_dir)
    blf_models(out_dir)
    detection_models(out_dir)
    estimation_models(out_dir)
    uld_models(out_dir)
    yolox_models(out_dir)
    quality_models(out_dir)
    fitter_models(out_dir)
    pose_models(out_dir)
    template_models(out_dir)
    liveness_pipeline_models(out_dir)
    pad_models(out_dir)
    stamp = os.path.join(out_dir, "onnx_models.stamp")
    with open(stamp, "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
