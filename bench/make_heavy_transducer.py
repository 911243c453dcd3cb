#!/usr/bin/env python3
"""Writes the tiny transducer of make_tiny_transducer.py with an encoder heavy
enough to keep the processors busy for a while: LAYERS square MatMul/Tanh
steps of WIDTH, all sharing one weight so that the file stays small.

    make_heavy_transducer.py TINY_SCRIPT_DIR OUT_DIR [LAYERS=96] [WIDTH=1024]
"""

import os
import sys

import numpy as np
from onnx import TensorProto, helper


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit("usage: make_heavy_transducer.py TINY_SCRIPT_DIR OUT_DIR [LAYERS] [WIDTH]")
    sys.path.insert(0, sys.argv[1])
    import make_tiny_transducer as tiny

    out = sys.argv[2]
    layers = int(sys.argv[3]) if len(sys.argv) > 3 else 96
    width = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(9)

    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "w_in"], ["h0_pre"]),
        helper.make_node("Tanh", ["h0_pre"], ["h0"]),
    ]
    for i in range(layers):
        nodes.append(helper.make_node("MatMul", [f"h{i}", "w"], [f"h{i + 1}_pre"]))
        nodes.append(helper.make_node("Tanh", [f"h{i + 1}_pre"], [f"h{i + 1}"]))
    nodes += [
        helper.make_node("MatMul", [f"h{layers}", "w_out"], ["hidden"]),
        helper.make_node("Transpose", ["hidden"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", tiny.FEAT_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", tiny.ENC_DIM, "T"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        [
            tiny.weight(rng, "w_in", (tiny.FEAT_DIM, width), 0.5),
            tiny.weight(rng, "w", (width, width), 1.0 / np.sqrt(width)),
            tiny.weight(rng, "w_out", (width, tiny.ENC_DIM), 1.0 / np.sqrt(width)),
        ],
    )
    tiny.save(
        graph,
        os.path.join(out, "encoder.int8.onnx"),
        {
            "vocab_size": tiny.VOCAB - 1,
            "subsampling_factor": 1,
            "normalize_type": "per_feature",
            "pred_rnn_layers": tiny.PRED_LAYERS,
            "pred_hidden": tiny.PRED_HIDDEN,
            "feat_dim": tiny.FEAT_DIM,
            "model_type": "EncDecRNNTBPEModel",
        },
    )
    tiny.decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    tiny.joiner(rng, os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(tiny.TOKENS + ["<blk>"]):
            f.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
