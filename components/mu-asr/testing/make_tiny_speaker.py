#!/usr/bin/env python3
"""Writes a tiny speaker-embedding model for sherpa-onnx's extractor.

    make_tiny_speaker.py OUT_FILE

The graph takes the features "feats" (N, T, 80) float, takes their mean over
time and projects it with a seeded random matrix to 16 values "embs" (N, 16).
The metadata is what sherpa-onnx reads from a WeSpeaker export: framework
"wespeaker", output_dim 16, sample_rate 16000, normalize_samples 0, language
"English" (without it the library ends the process while loading). The same
signal always gives the same print; signals of different spectra give
different ones.
"""

import sys

import numpy as np
from onnx import helper, numpy_helper

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from make_tiny_models import F32, save, tensor  # the script beside this one

FEAT_DIM = 80
OUT_DIM = 16


def main(path):
    rng = np.random.default_rng(20240601)
    w = numpy_helper.from_array(rng.standard_normal((FEAT_DIM, OUT_DIM)).astype(np.float32), "w")
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["mean", "w"], ["embs"]),
    ]
    save(path, "tiny-speaker", nodes, [tensor("feats", F32, ["N", "T", FEAT_DIM])], [tensor("embs", F32, ["N", OUT_DIM])],
         [w], {"framework": "wespeaker", "output_dim": OUT_DIM, "sample_rate": 16000, "normalize_samples": 0,
               "language": "English"})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_tiny_speaker.py OUT_FILE")
    main(sys.argv[1])
