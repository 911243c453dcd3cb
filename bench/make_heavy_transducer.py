#!/usr/bin/env python3
"""Writes the tiny transducer of make_tiny_models.py with an encoder heavy
enough to keep the processors busy for a while: LAYERS square MatMul/Tanh
steps of WIDTH, all sharing one weight so that the file stays small.

    make_heavy_transducer.py TINY_SCRIPT_DIR OUT_DIR [LAYERS=96] [WIDTH=1024]
"""

import os
import sys

import numpy as np
from onnx import helper


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit("usage: make_heavy_transducer.py TINY_SCRIPT_DIR OUT_DIR [LAYERS] [WIDTH]")
    sys.path.insert(0, sys.argv[1])
    import make_tiny_models as tiny

    out = sys.argv[2]
    layers = int(sys.argv[3]) if len(sys.argv) > 3 else 96
    width = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(9)
    feat_dim = 80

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
    tiny.save(
        os.path.join(out, "encoder.int8.onnx"),
        "encoder",
        nodes,
        [tiny.tensor("audio_signal", tiny.F32, ["N", feat_dim, "T"]), tiny.tensor("length", tiny.I64, ["N"])],
        [
            tiny.tensor("outputs", tiny.F32, ["N", tiny.TRANSDUCER_DIM, "T"]),
            tiny.tensor("encoded_lengths", tiny.I64, ["N"]),
        ],
        [
            tiny.weight(rng, "w_in", (feat_dim, width), 0.5),
            tiny.weight(rng, "w", (width, width), 1.0 / np.sqrt(width)),
            tiny.weight(rng, "w_out", (width, tiny.TRANSDUCER_DIM), 1.0 / np.sqrt(width)),
        ],
        {
            "vocab_size": tiny.TRANSDUCER_VOCAB - 1,
            "subsampling_factor": 1,
            "normalize_type": "per_feature",
            "pred_rnn_layers": tiny.PRED_LAYERS,
            "pred_hidden": tiny.PRED_HIDDEN,
            "feat_dim": feat_dim,
            "model_type": "EncDecRNNTBPEModel",
        },
    )
    tiny.transducer_decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    tiny.transducer_joiner(rng, os.path.join(out, "joiner.int8.onnx"))
    tiny.transducer_tokens(out)


if __name__ == "__main__":
    main()
