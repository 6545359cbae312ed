#!/usr/bin/python3
"""Stand-ins for the speaker-embedding model: one float tensor (1, frames,
80) of filterbank features in, an embedding (1, 192) as the first output.

  embedding_models.py tiny OUT.onnx     the mean feature row, centred, times a
                                        fixed 80 x 192 matrix W[i][j] =
                                        sin(0.37 * (i + 1) * (j + 1))
  embedding_models.py ecapa OUT.onnx    random weights in the layer sizes of a
                                        512-channel ECAPA-TDNN (about 5.5 M
                                        weights, 5 M multiply-adds a frame)

Needs Debian's python3-onnx (and python3-numpy)."""
import math
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

EMBEDDING = 192


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def save(nodes, weights, path):
    graph = helper.make_graph(
        nodes, "speaker_embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, EMBEDDING])],
        weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def tiny(path):
    w = [[math.sin(0.37 * (i + 1) * (j + 1)) for j in range(EMBEDDING)] for i in range(80)]
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean_row"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["mean_row"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["mean_row", "level"], ["centred"]),
        helper.make_node("MatMul", ["centred", "w"], ["embedding"]),
    ]
    save(nodes, [tensor("w", w)], path)


def ecapa(path):
    rng = np.random.default_rng(5)

    def weight(name, shape):
        fan_in = int(np.prod(shape[1:])) if len(shape) > 2 else shape[0]
        return tensor(name, rng.standard_normal(shape) / math.sqrt(fan_in))

    weights = [weight("c1", (512, 80, 5))]
    nodes = [
        helper.make_node("Transpose", ["feats"], ["x"], perm=[0, 2, 1]),
        helper.make_node("Conv", ["x", "c1"], ["h1c"], pads=[2, 2]),
        helper.make_node("Relu", ["h1c"], ["h1"]),
    ]
    previous = "h1"
    blocks = []
    for n, dilation in enumerate([2, 3, 4], start=2):
        weights.append(weight(f"c{n}", (512, 512, 3)))
        nodes.append(helper.make_node("Conv", [previous, f"c{n}"], [f"h{n}c"], pads=[dilation, dilation],
                                      dilations=[dilation]))
        nodes.append(helper.make_node("Relu", [f"h{n}c"], [f"h{n}"]))
        previous = f"h{n}"
        blocks.append(previous)
    weights += [weight("mfa", (1536, 1536, 1)), weight("fc", (3072, EMBEDDING))]
    nodes += [
        helper.make_node("Concat", blocks, ["cat"], axis=1),
        helper.make_node("Conv", ["cat", "mfa"], ["mfac"]),
        helper.make_node("Relu", ["mfac"], ["mfar"]),
        helper.make_node("ReduceMean", ["mfar"], ["mu"], axes=[2], keepdims=0),
        helper.make_node("ReduceMax", ["mfar"], ["peak"], axes=[2], keepdims=0),
        helper.make_node("Concat", ["mu", "peak"], ["stats"], axis=1),
        helper.make_node("MatMul", ["stats", "fc"], ["embedding"]),
    ]
    save(nodes, weights, path)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("tiny", "ecapa"):
        sys.exit(__doc__)
    {"tiny": tiny, "ecapa": ecapa}[sys.argv[1]](sys.argv[2])
