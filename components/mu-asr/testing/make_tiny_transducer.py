#!/usr/bin/env python3
"""Writes a tiny NeMo-style transducer for sherpa-onnx's offline recogniser.

    make_tiny_transducer.py OUT_DIR

OUT_DIR receives encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx and
tokens.txt (the catalogue's file names; the weights are float, the names only
have to match). The weights are seeded random numbers: the text decoded is
nonsense, the same on every run. The layout is the one the recogniser reads
from a NeMo export:

  encoder  audio_signal (N, feat_dim, T) float, length (N) int64
           -> outputs (N, dim, T) float, encoded_lengths (N) int64
           metadata vocab_size (without the blank), subsampling_factor,
           normalize_type, pred_rnn_layers, pred_hidden, feat_dim
  decoder  targets (N, 1) int32, target_length (N) int32,
           states.1 / states.2 (layers, N, hidden) float
           -> outputs (N, hidden, 1), prednet_lengths, states next x2
  joiner   encoder_outputs (N, dim, 1), decoder_outputs (N, hidden, 1)
           -> outputs (N, 1, vocab_size + 1), the last dimension fixed
  tokens   one "symbol id" a line, the blank "<blk>" last
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT_DIM = 80
ENC_DIM = 16
PRED_HIDDEN = 8
PRED_LAYERS = 1
TOKENS = ["mu", "r", "mel", "o", "wa", "ki", "s", "te"]
VOCAB = len(TOKENS) + 1  # with the blank
OPSET = 13


def weight(rng, name, shape, scale):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="murmel-tests")
    model.ir_version = 7
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(rng, path):
    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "w"], ["projected"]),
        helper.make_node("Tanh", ["projected"], ["hidden"]),
        helper.make_node("Transpose", ["hidden"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", ENC_DIM, "T"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
        [weight(rng, "w", (FEAT_DIM, ENC_DIM), 0.5)],
    )
    save(
        graph,
        path,
        {
            "vocab_size": VOCAB - 1,
            "subsampling_factor": 1,
            "normalize_type": "per_feature",
            "pred_rnn_layers": PRED_LAYERS,
            "pred_hidden": PRED_HIDDEN,
            "feat_dim": FEAT_DIM,
            "model_type": "EncDecRNNTBPEModel",
        },
    )


def decoder(rng, path):
    nodes = [
        helper.make_node("Transpose", ["states.1"], ["states.1_last"], perm=[1, 0, 2]),
        helper.make_node("Gather", ["embedding", "targets"], ["embedded"], axis=0),
        helper.make_node("Add", ["embedded", "states.1_last"], ["mixed"]),
        helper.make_node("Tanh", ["mixed"], ["tanh"]),
        helper.make_node("Transpose", ["tanh"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        # The state carries the last output forward: (1, N, hidden).
        helper.make_node("Transpose", ["tanh"], ["states_next"], perm=[1, 0, 2]),
        helper.make_node("Identity", ["states.2"], ["states.2_next"]),
    ]
    graph = helper.make_graph(
        nodes,
        "decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [PRED_LAYERS, "N", PRED_HIDDEN]),
            helper.make_tensor_value_info("states.2", TensorProto.FLOAT, [PRED_LAYERS, "N", PRED_HIDDEN]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, 1]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states_next", TensorProto.FLOAT, [PRED_LAYERS, "N", PRED_HIDDEN]),
            helper.make_tensor_value_info("states.2_next", TensorProto.FLOAT, [PRED_LAYERS, "N", PRED_HIDDEN]),
        ],
        [weight(rng, "embedding", (VOCAB, PRED_HIDDEN), 1.0)],
    )
    save(graph, path)


def joiner(rng, path):
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["enc"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["decoder_outputs"], ["dec"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["enc", "w_enc"], ["from_enc"]),
        helper.make_node("MatMul", ["dec", "w_dec"], ["from_dec"]),
        helper.make_node("Add", ["from_enc", "from_dec"], ["summed"]),
        helper.make_node("Add", ["summed", "bias"], ["outputs"]),
    ]
    # A blank bias keeps the number of symbols a frame small.
    bias = np.zeros(VOCAB, dtype=np.float32)
    bias[-1] = 1.0
    graph = helper.make_graph(
        nodes,
        "joiner",
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", ENC_DIM, 1]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", PRED_HIDDEN, 1]),
        ],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, VOCAB])],
        [
            weight(rng, "w_enc", (ENC_DIM, VOCAB), 1.0),
            weight(rng, "w_dec", (PRED_HIDDEN, VOCAB), 1.0),
            numpy_helper.from_array(bias, "bias"),
        ],
    )
    save(graph, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_transducer.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(9)
    encoder(rng, os.path.join(out, "encoder.int8.onnx"))
    decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    joiner(rng, os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(TOKENS + ["<blk>"]):
            f.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
