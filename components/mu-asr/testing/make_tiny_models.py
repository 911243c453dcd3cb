#!/usr/bin/env python3
"""Writes tiny random-weight models of the sherpa-onnx families the catalogue uses.

    make_tiny_models.py FAMILY OUT_DIR

FAMILY is one of the names in FAMILIES below; OUT_DIR receives the files under
the catalogue's names for that kind (the weights are float whatever ".int8"
says: only the names have to match). The weights are seeded random numbers, so
the text decoded is nonsense, the same on every run; each graph keeps the
inputs, outputs and metadata the library reads from a real export, and lets
what the library feeds it (the audio, the language) change what it says.
"""

import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
F32, I32, I64, BOOL = TensorProto.FLOAT, TensorProto.INT32, TensorProto.INT64, TensorProto.BOOL


def weight(rng, name, shape, scale):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype=dtype), name)


def tensor(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(path, name, nodes, inputs, outputs, initializers=(), metadata=None):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="murmel-tests")
    model.ir_version = 7
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_lines(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in lines)


# ---- Moonshine ---------------------------------------------------------------
#
#   preprocess        audio (1, S) float -> (1, T, D)
#   encode            features (1, T, D), features_len (1) int32 -> (1, T', D)
#   uncached_decode   tokens (1, 1) int32, encoder_out, seq_len (1) int32 -> logits (1, 1, V), k states
#   cached_decode     the same three inputs and the k states -> logits, k states
#   tokens            one "piece id" a line; the start (1) and end (2) ids are fixed

MOONSHINE_TOKENS = ["<unk>", "<s>", "</s>", "\u2581mur", "mel", "\u2581say", "s", "\u2581hi", "\u2581there", "o"]
MOONSHINE_DIM = 8
MOONSHINE_STATES = 2


def moonshine(out):
    rng = np.random.default_rng(11)
    d, v = MOONSHINE_DIM, len(MOONSHINE_TOKENS)
    # 384 samples a frame, as the real preprocessor's strides make.
    save(os.path.join(out, "preprocess.onnx"), "preprocess",
         [helper.make_node("Unsqueeze", ["audio", "axis1"], ["audio3"]),
          helper.make_node("Conv", ["audio3", "w"], ["frames"], kernel_shape=[384], strides=[384]),
          helper.make_node("Transpose", ["frames"], ["features"], perm=[0, 2, 1])],
         [tensor("audio", F32, [1, "S"])], [tensor("features", F32, [1, "T", d])],
         [weight(rng, "w", (d, 1, 384), 0.2), const("axis1", [1], np.int64)])
    save(os.path.join(out, "encode.int8.onnx"), "encode",
         [helper.make_node("MatMul", ["features", "w"], ["projected"]),
          helper.make_node("Tanh", ["projected"], ["encoder_out"])],
         [tensor("features", F32, [1, "T", d]), tensor("features_len", I32, [1])],
         [tensor("encoder_out", F32, [1, "T", d])], [weight(rng, "w", (d, d), 0.5)])

    def decoder(path, cached):
        # logits = (embedding of the token + mean of the encoder output + the
        # states) projected; each state moves on with the token's embedding.
        states_in = [f"past.{i}" for i in range(MOONSHINE_STATES)]
        nodes = [
            helper.make_node("Gather", ["embedding", "tokens"], ["embedded"], axis=0),  # (1,1,d)
            helper.make_node("ReduceMean", ["encoder_out"], ["context"], axes=[1], keepdims=1),
            helper.make_node("Add", ["embedded", "context"], ["mixed0"]),
        ]
        last = "mixed0"
        outputs = [tensor("logits", F32, [1, 1, v])]
        for i in range(MOONSHINE_STATES):
            if cached:
                nodes += [helper.make_node("Add", [last, states_in[i]], [f"mixed{i + 1}"])]
                nodes += [helper.make_node("Add", [states_in[i], "embedded"], [f"present.{i}"])]
            else:
                nodes += [helper.make_node("Identity", [last], [f"mixed{i + 1}"])]
                nodes += [helper.make_node("Identity", ["embedded"], [f"present.{i}"])]
            last = f"mixed{i + 1}"
            outputs.append(tensor(f"present.{i}", F32, [1, 1, d]))
        nodes += [helper.make_node("Tanh", [last], ["hidden"]),
                  helper.make_node("MatMul", ["hidden", "w"], ["projected"]),
                  helper.make_node("Add", ["projected", "bias"], ["logits"])]
        inputs = [tensor("tokens", I32, [1, 1]), tensor("encoder_out", F32, [1, "T", d]), tensor("seq_len", I32, [1])]
        if cached:
            inputs += [tensor(name, F32, [1, 1, d]) for name in states_in]
        # The end token is unlikely: decoding runs to the length cap.
        bias = np.zeros(v, dtype=np.float32)
        bias[[0, 1, 2]] = -20.0
        save(path, "cached_decode" if cached else "uncached_decode", nodes, inputs, outputs,
             [dec_embedding, dec_w, const("bias", bias)])

    dec_embedding = weight(rng, "embedding", (v, d), 1.0)
    dec_w = weight(rng, "w", (d, v), 2.0)
    decoder(os.path.join(out, "uncached_decode.int8.onnx"), cached=False)
    decoder(os.path.join(out, "cached_decode.int8.onnx"), cached=True)
    write_lines(os.path.join(out, "tokens.txt"), [f"{t} {i}" for i, t in enumerate(MOONSHINE_TOKENS)])


# ---- ONNX Whisper ------------------------------------------------------------
#
#   encoder  mel (1, n_mels, T) -> cross k, cross v (layers, 1, T, state); the
#            metadata the library requires (n_mels ... sot_sequence, and the
#            languages' tokens and codes when multilingual)
#   decoder  tokens (1, n) int64, self k, self v (layers, 1, n_text_ctx, state),
#            cross k, cross v, offset (1) int64 -> logits (1, n, V), self k, self v
#   tokens   one "base64 id" a line for the text tokens; the special ids are not in it

WHISPER_TEXT = [" mur", "mel", " hallo", " hello", " welt", " world", "s", "!"]
WHISPER_LANGUAGES = ["en", "de", "fr", "es", "ja"]
WHISPER_MELS = 80
WHISPER_STATE = 8
WHISPER_LAYERS = 1
WHISPER_CTX = 24


def whisper_ids(multilingual):
    """The special ids after the text ids, as Whisper's tokenizer orders them."""
    ids = {"eot": len(WHISPER_TEXT), "sot": len(WHISPER_TEXT) + 1}
    nxt = ids["sot"] + 1
    if multilingual:
        ids["languages"] = list(range(nxt, nxt + len(WHISPER_LANGUAGES)))
        nxt += len(WHISPER_LANGUAGES)
    for name in ("translate", "transcribe", "no_speech", "no_timestamps"):
        ids[name] = nxt
        nxt += 1
    ids["n_vocab"] = nxt
    return ids


def whisper(out, multilingual):
    rng = np.random.default_rng(2 if multilingual else 12)
    ids = whisper_ids(multilingual)
    s, layers, ctx, v = WHISPER_STATE, WHISPER_LAYERS, WHISPER_CTX, ids["n_vocab"]
    cross = [layers, 1, "T", s]
    save(os.path.join(out, "encoder.onnx"), "encoder",
         [helper.make_node("Transpose", ["mel"], ["frames"], perm=[0, 2, 1]),
          helper.make_node("MatMul", ["frames", "wk"], ["k"]),
          helper.make_node("MatMul", ["frames", "wv"], ["v"]),
          helper.make_node("Tanh", ["k"], ["k_tanh"]),
          helper.make_node("Unsqueeze", ["k_tanh", "axes0"], ["n_layer_cross_k"]),
          helper.make_node("Unsqueeze", ["v", "axes0"], ["n_layer_cross_v"])],
         [tensor("mel", F32, [1, WHISPER_MELS, "T"])],
         [tensor("n_layer_cross_k", F32, cross), tensor("n_layer_cross_v", F32, cross)],
         [weight(rng, "wk", (WHISPER_MELS, s), 0.3), weight(rng, "wv", (WHISPER_MELS, s), 0.3),
          const("axes0", [0], np.int64)],
         {"model_type": "whisper-tiny", "n_mels": WHISPER_MELS, "n_audio_layer": layers, "n_text_layer": layers,
          "n_text_ctx": ctx, "n_text_state": s, "n_vocab": v, "sot": ids["sot"], "eot": ids["eot"],
          "blank_id": 0, "translate": ids["translate"], "transcribe": ids["transcribe"],
          "is_multilingual": int(multilingual), "no_timestamps": ids["no_timestamps"],
          "no_speech": ids["no_speech"],
          "sot_sequence": ",".join(str(i) for i in
                                   ([ids["sot"], ids["languages"][0], ids["transcribe"]] if multilingual
                                    else [ids["sot"]])),
          **({"all_language_tokens": ",".join(map(str, ids["languages"])),
              "all_language_codes": ",".join(WHISPER_LANGUAGES)} if multilingual else {})})
    # Each position sees the mean of every token so far (the self cache carries
    # their sum from call to call, offset their count) and the mean of the
    # audio: the start sequence's language token changes all that follows.
    self_shape = [layers, 1, ctx, s]
    bias = np.full(v, -20.0, dtype=np.float32)
    bias[:len(WHISPER_TEXT)] = 0.0
    embedding = rng.standard_normal((v, s)).astype(np.float32)
    embedding[ids.get("languages", [])] *= 4.0  # what follows one depends on it
    save(os.path.join(out, "decoder.onnx"), "decoder",
         [helper.make_node("Gather", ["embedding", "tokens"], ["embedded"], axis=0),  # (1,n,s)
          helper.make_node("CumSum", ["embedded", "axis1"], ["running"]),
          helper.make_node("Slice", ["in_n_layer_self_k_cache", "zero4", "one4"], ["before"]),  # (1,1,1,s)
          helper.make_node("Squeeze", ["before", "axes0"], ["before3"]),  # (1,1,s)
          helper.make_node("Add", ["running", "before3"], ["seen"]),
          helper.make_node("Shape", ["tokens"], ["tokens_shape"]),
          helper.make_node("Gather", ["tokens_shape", "axis1"], ["n"], axis=0),
          helper.make_node("Add", ["n", "one"], ["n1"]),
          helper.make_node("Range", ["one", "n1", "one"], ["positions"]),
          helper.make_node("Add", ["positions", "offset"], ["counts"]),
          helper.make_node("Cast", ["counts"], ["counts_f"], to=F32),
          helper.make_node("Unsqueeze", ["counts_f", "axes01"], ["counts3"]),  # (1,1,n)
          helper.make_node("Transpose", ["counts3"], ["counts_n"], perm=[0, 2, 1]),  # (1,n,1)
          helper.make_node("Div", ["seen", "counts_n"], ["mean"]),
          helper.make_node("ReduceMean", ["n_layer_cross_k"], ["audio"], axes=[0, 2], keepdims=0),  # (1,s)
          helper.make_node("Unsqueeze", ["audio", "axes0"], ["audio3"]),
          helper.make_node("Mul", ["audio3", "audio_scale"], ["audio_part"]),
          helper.make_node("Add", ["mean", "audio_part"], ["context"]),
          helper.make_node("Add", ["context", "embedded"], ["mixed"]),
          helper.make_node("Tanh", ["mixed"], ["hidden"]),
          helper.make_node("MatMul", ["hidden", "w"], ["projected"]),
          helper.make_node("Add", ["projected", "bias"], ["logits"]),
          # Every row of the cache holds the sum so far (its shape never changes).
          helper.make_node("ReduceSum", ["embedded", "axes1"], ["step"], keepdims=1),  # (1,1,s)
          helper.make_node("Unsqueeze", ["step", "axes0"], ["step4"]),
          helper.make_node("Add", ["in_n_layer_self_k_cache", "step4"], ["out_n_layer_self_k_cache"]),
          helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"])],
         [tensor("tokens", I64, [1, "n"]), tensor("in_n_layer_self_k_cache", F32, self_shape),
          tensor("in_n_layer_self_v_cache", F32, self_shape), tensor("n_layer_cross_k", F32, cross),
          tensor("n_layer_cross_v", F32, cross), tensor("offset", I64, [1])],
         [tensor("logits", F32, [1, "n", v]), tensor("out_n_layer_self_k_cache", F32, self_shape),
          tensor("out_n_layer_self_v_cache", F32, self_shape)],
         [numpy_helper.from_array(embedding, "embedding"), weight(rng, "w", (s, v), 2.0), const("bias", bias),
          const("axes0", [0], np.int64), const("axes01", [0, 1], np.int64), const("axis1", 1, np.int64),
          const("axes1", [1], np.int64), const("one", 1, np.int64), const("audio_scale", 0.3),
          const("zero4", [0, 0, 0, 0], np.int64), const("one4", [1, 1, 1, s], np.int64)])
    write_lines(os.path.join(out, "tokens.txt"),
                [f"{base64.b64encode(t.encode()).decode()} {i}" for i, t in enumerate(WHISPER_TEXT)])


def whisper_en(out):
    whisper(out, multilingual=False)


def whisper_multi(out):
    whisper(out, multilingual=True)


# ---- NeMo transducer ---------------------------------------------------------
#
#   encoder  audio_signal (N, feat_dim, T) float, length (N) int64
#            -> outputs (N, dim, T) float, encoded_lengths (N) int64
#            metadata vocab_size (without the blank), subsampling_factor,
#            normalize_type, pred_rnn_layers, pred_hidden, feat_dim; a url
#            naming "tdt" makes the library read the joiner as TDT
#   decoder  targets (N, 1) int32, target_length (N) int32,
#            states.1 / states.2 (layers, N, hidden) float
#            -> outputs (N, hidden, 1), prednet_lengths, states next x2
#   joiner   encoder_outputs (N, dim, 1), decoder_outputs (N, hidden, 1)
#            -> outputs (N, 1, vocab_size + 1 [+ durations]), the last dimension fixed
#   tokens   one "symbol id" a line, the blank "<blk>" last

TRANSDUCER_TOKENS = ["mu", "r", "mel", "o", "wa", "ki", "s", "te"]
TRANSDUCER_VOCAB = len(TRANSDUCER_TOKENS) + 1  # with the blank
TRANSDUCER_DIM = 16
PRED_HIDDEN = 8
PRED_LAYERS = 1


def transducer_encoder(rng, path, feat_dim, url=""):
    metadata = {"vocab_size": TRANSDUCER_VOCAB - 1, "subsampling_factor": 1, "normalize_type": "per_feature",
                "pred_rnn_layers": PRED_LAYERS, "pred_hidden": PRED_HIDDEN, "feat_dim": feat_dim,
                "model_type": "EncDecRNNTBPEModel"}
    if url:
        metadata["url"] = url
    save(path, "encoder",
         [helper.make_node("Transpose", ["audio_signal"], ["frames"], perm=[0, 2, 1]),
          helper.make_node("MatMul", ["frames", "w"], ["projected"]),
          helper.make_node("Tanh", ["projected"], ["hidden"]),
          helper.make_node("Transpose", ["hidden"], ["outputs"], perm=[0, 2, 1]),
          helper.make_node("Identity", ["length"], ["encoded_lengths"])],
         [tensor("audio_signal", F32, ["N", feat_dim, "T"]), tensor("length", I64, ["N"])],
         [tensor("outputs", F32, ["N", TRANSDUCER_DIM, "T"]), tensor("encoded_lengths", I64, ["N"])],
         [weight(rng, "w", (feat_dim, TRANSDUCER_DIM), 0.5)], metadata)


def transducer_decoder(rng, path):
    state = [PRED_LAYERS, "N", PRED_HIDDEN]
    save(path, "decoder",
         [helper.make_node("Transpose", ["states.1"], ["states.1_last"], perm=[1, 0, 2]),
          helper.make_node("Gather", ["embedding", "targets"], ["embedded"], axis=0),
          helper.make_node("Add", ["embedded", "states.1_last"], ["mixed"]),
          helper.make_node("Tanh", ["mixed"], ["tanh"]),
          helper.make_node("Transpose", ["tanh"], ["outputs"], perm=[0, 2, 1]),
          helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
          # The state carries the last output forward: (1, N, hidden).
          helper.make_node("Transpose", ["tanh"], ["states_next"], perm=[1, 0, 2]),
          helper.make_node("Identity", ["states.2"], ["states.2_next"])],
         [tensor("targets", I32, ["N", 1]), tensor("target_length", I32, ["N"]),
          tensor("states.1", F32, state), tensor("states.2", F32, state)],
         [tensor("outputs", F32, ["N", PRED_HIDDEN, 1]), tensor("prednet_lengths", I32, ["N"]),
          tensor("states_next", F32, state), tensor("states.2_next", F32, state)],
         [weight(rng, "embedding", (TRANSDUCER_VOCAB, PRED_HIDDEN), 1.0)])


def transducer_joiner(rng, path, durations=0, blank_bias=1.0):
    # A blank bias keeps the number of symbols a frame small. A TDT joiner
    # adds the scores of its durations (frames to skip) after the symbols'.
    width = TRANSDUCER_VOCAB + durations
    bias = np.zeros(width, dtype=np.float32)
    bias[TRANSDUCER_VOCAB - 1] = blank_bias
    save(path, "joiner",
         [helper.make_node("Transpose", ["encoder_outputs"], ["enc"], perm=[0, 2, 1]),
          helper.make_node("Transpose", ["decoder_outputs"], ["dec"], perm=[0, 2, 1]),
          helper.make_node("MatMul", ["enc", "w_enc"], ["from_enc"]),
          helper.make_node("MatMul", ["dec", "w_dec"], ["from_dec"]),
          helper.make_node("Add", ["from_enc", "from_dec"], ["summed"]),
          helper.make_node("Add", ["summed", "bias"], ["outputs"])],
         [tensor("encoder_outputs", F32, ["N", TRANSDUCER_DIM, 1]),
          tensor("decoder_outputs", F32, ["N", PRED_HIDDEN, 1])],
         [tensor("outputs", F32, ["N", 1, width])],
         [weight(rng, "w_enc", (TRANSDUCER_DIM, width), 1.0), weight(rng, "w_dec", (PRED_HIDDEN, width), 1.0),
          const("bias", bias)])


def transducer_tokens(out):
    write_lines(os.path.join(out, "tokens.txt"), [f"{t} {i}" for i, t in enumerate(TRANSDUCER_TOKENS + ["<blk>"])])


def nemo_transducer(out, feat_dim, durations=0, url=""):
    rng = np.random.default_rng(9)
    transducer_encoder(rng, os.path.join(out, "encoder.int8.onnx"), feat_dim, url)
    transducer_decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    transducer_joiner(rng, os.path.join(out, "joiner.int8.onnx"), durations)
    transducer_tokens(out)


def transducer(out):
    """80 features, no TDT."""
    nemo_transducer(out, 80)


def transducer_tdt(out):
    """128 features and a TDT joiner with five durations, as the Parakeet exports have."""
    nemo_transducer(out, 128, durations=5, url="murmel-tests/tiny-transducer-tdt")


# ---- Nemotron streaming ------------------------------------------------------
#
#   encoder  audio_signal (N, features, T), length (N) int64, cache_last_channel,
#            cache_last_time, cache_last_channel_len (N) int64, prompt_index (N) int64
#            -> outputs (N, dim, T), a length, the three caches next; the
#            streaming metadata with the prompts' dictionary
#   decoder, joiner and tokens as the NeMo transducer's

NEMOTRON_FEATURES = 128
NEMOTRON_WINDOW = 16
NEMOTRON_SHIFT = 8
NEMOTRON_CHANNEL = [1, 4, 8]  # cache_last_channel's dimensions after the batch
NEMOTRON_TIME = [1, 8, 2]  # cache_last_time's
NEMOTRON_PROMPTS = {"auto": 0, "en-US": 1, "en-GB": 2, "de-DE": 3, "fr-FR": 4, "ja-JP": 5}


def nemotron(out):
    """A streaming NeMo transducer whose encoder takes a language prompt: the
    prompt's embedding joins every frame, so the language changes the text."""
    rng = np.random.default_rng(17)
    d = TRANSDUCER_DIM
    channel, time = ["N", *NEMOTRON_CHANNEL], ["N", *NEMOTRON_TIME]
    save(os.path.join(out, "encoder.int8.onnx"), "encoder",
         [helper.make_node("Transpose", ["audio_signal"], ["frames"], perm=[0, 2, 1]),
          helper.make_node("MatMul", ["frames", "w"], ["projected"]),
          helper.make_node("Gather", ["prompts", "prompt_index"], ["prompt"], axis=0),  # (N,d)
          helper.make_node("Unsqueeze", ["prompt", "axes1"], ["prompt3"]),
          helper.make_node("ReduceMean", ["cache_last_channel"], ["carried"], axes=[1, 2, 3], keepdims=0),
          helper.make_node("Unsqueeze", ["carried", "axes12"], ["carried3"]),
          helper.make_node("Add", ["projected", "prompt3"], ["prompted"]),
          helper.make_node("Add", ["prompted", "carried3"], ["mixed"]),
          helper.make_node("Tanh", ["mixed"], ["hidden"]),
          helper.make_node("Transpose", ["hidden"], ["outputs"], perm=[0, 2, 1]),
          helper.make_node("Identity", ["length"], ["encoded_lengths"]),
          # The caches carry a little of each chunk into the next.
          helper.make_node("ReduceMean", ["hidden"], ["chunk"], axes=[1, 2], keepdims=0),  # (N)
          helper.make_node("Unsqueeze", ["chunk", "axes123"], ["chunk4"]),
          helper.make_node("Mul", ["cache_last_channel", "half"], ["kept"]),
          helper.make_node("Add", ["kept", "chunk4"], ["cache_last_channel_next"]),
          helper.make_node("Identity", ["cache_last_time"], ["cache_last_time_next"]),
          helper.make_node("Identity", ["cache_last_channel_len"], ["cache_last_channel_len_next"])],
         [tensor("audio_signal", F32, ["N", NEMOTRON_FEATURES, "T"]), tensor("length", I64, ["N"]),
          tensor("cache_last_channel", F32, channel), tensor("cache_last_time", F32, time),
          tensor("cache_last_channel_len", I64, ["N"]), tensor("prompt_index", I64, ["N"])],
         [tensor("outputs", F32, ["N", d, "T"]), tensor("encoded_lengths", I64, ["N"]),
          tensor("cache_last_channel_next", F32, channel), tensor("cache_last_time_next", F32, time),
          tensor("cache_last_channel_len_next", I64, ["N"])],
         [weight(rng, "w", (NEMOTRON_FEATURES, d), 0.3), weight(rng, "prompts", (len(NEMOTRON_PROMPTS), d), 2.0),
          const("axes1", [1], np.int64), const("axes12", [1, 2], np.int64), const("axes123", [1, 2, 3], np.int64),
          const("half", 0.5)],
         {"vocab_size": TRANSDUCER_VOCAB - 1, "window_size": NEMOTRON_WINDOW, "chunk_shift": NEMOTRON_SHIFT,
          "subsampling_factor": 1, "pred_rnn_layers": PRED_LAYERS, "pred_hidden": PRED_HIDDEN,
          "normalize_type": "", "model_type": "EncDecRNNTBPEModel",
          **{f"cache_last_channel_dim{i + 1}": n for i, n in enumerate(NEMOTRON_CHANNEL)},
          **{f"cache_last_time_dim{i + 1}": n for i, n in enumerate(NEMOTRON_TIME)},
          "prompt_dictionary": json.dumps(NEMOTRON_PROMPTS), "auto_prompt_id": NEMOTRON_PROMPTS["auto"]})
    transducer_decoder(rng, os.path.join(out, "decoder.int8.onnx"))
    transducer_joiner(rng, os.path.join(out, "joiner.int8.onnx"), blank_bias=4.0)
    transducer_tokens(out)


# ---- Qwen3-ASR ---------------------------------------------------------------
#
#   conv_frontend  features (1, T, 128) -> (1, A, H)
#   encoder        (1, A, H), mask (1, A) bool -> (1, A, E)
#   decoder        input_ids (1, S) int64, audio_features (1, A, E), attention_mask (1, S)
#                  int64, cache_position (S) int64, a past key and value (1, MAX, kvh, hd)
#                  per layer -> logits (1, S, V), the key's and value's new rows (1, S, kvh, hd)
#   tokenizer/     vocab.json (byte-level tokens and the specials), merges.txt,
#                  tokenizer_config.json

QWEN3_FEATURES = 128
QWEN3_HIDDEN = 8
QWEN3_KV_HEADS = 1
QWEN3_HEAD_DIM = 4
QWEN3_KV_LENGTH = 256
QWEN3_WORDS = ["language", "\u0120English", "\u0120mur", "mel"]
QWEN3_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                  "<|audio_pad|>", "<asr_text>"]
# What the decoder says after any token: the answer "language English<asr_text> murmel", then the end.
QWEN3_ANSWER = ["language", "\u0120English", "<asr_text>", "\u0120mur", "mel", "<|im_end|>"]


def byte_level_alphabet():
    """The 256 characters a byte-level BPE writes for the bytes 0..255."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars, extra = {}, 0
    for b in range(256):
        if b in printable:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


def qwen3(out):
    rng = np.random.default_rng(19)
    vocab = byte_level_alphabet() + QWEN3_WORDS + QWEN3_SPECIALS
    ids = {token: i for i, token in enumerate(vocab)}
    v, h = len(vocab), QWEN3_HIDDEN
    # Eight feature frames an audio token, as the real front end's strides make.
    save(os.path.join(out, "conv_frontend.onnx"), "conv_frontend",
         [helper.make_node("Transpose", ["features"], ["channels"], perm=[0, 2, 1]),
          helper.make_node("Conv", ["channels", "w"], ["convolved"], kernel_shape=[8], strides=[8]),
          helper.make_node("Transpose", ["convolved"], ["conv_out"], perm=[0, 2, 1])],
         [tensor("features", F32, [1, "T", QWEN3_FEATURES])], [tensor("conv_out", F32, [1, "A", h])],
         [weight(rng, "w", (h, QWEN3_FEATURES, 8), 0.1)])
    save(os.path.join(out, "encoder.int8.onnx"), "encoder",
         [helper.make_node("Cast", ["mask"], ["mask_f"], to=F32),
          helper.make_node("Unsqueeze", ["mask_f", "axes2"], ["mask3"]),
          helper.make_node("MatMul", ["conv_out", "w"], ["projected"]),
          helper.make_node("Tanh", ["projected"], ["hidden"]),
          helper.make_node("Mul", ["hidden", "mask3"], ["audio_features"])],
         [tensor("conv_out", F32, [1, "A", h]), tensor("mask", BOOL, [1, "A"])],
         [tensor("audio_features", F32, [1, "A", h])],
         [weight(rng, "w", (h, h), 0.5), const("axes2", [2], np.int64)])
    # A next-token table makes the answer; the audio only nudges the scores.
    following = np.full(v, ids[QWEN3_ANSWER[0]], dtype=np.int64)
    for token, after in zip(QWEN3_ANSWER, QWEN3_ANSWER[1:]):
        following[ids[token]] = ids[after]
    kv = [1, QWEN3_KV_LENGTH, QWEN3_KV_HEADS, QWEN3_HEAD_DIM]
    delta = [1, "S", QWEN3_KV_HEADS, QWEN3_HEAD_DIM]
    save(os.path.join(out, "decoder.int8.onnx"), "decoder",
         [helper.make_node("Gather", ["following", "input_ids"], ["next_ids"], axis=0),  # (1,S)
          helper.make_node("OneHot", ["next_ids", "depth", "off_on"], ["table"], axis=-1),  # (1,S,v)
          helper.make_node("ReduceMean", ["audio_features"], ["audio"], axes=[1], keepdims=1),  # (1,1,h)
          helper.make_node("MatMul", ["audio", "w_audio"], ["nudge"]),
          helper.make_node("Add", ["table", "nudge"], ["logits"]),
          helper.make_node("Gather", ["embedding", "input_ids"], ["embedded"], axis=0),  # (1,S,kvh*hd)
          helper.make_node("Reshape", ["embedded", "delta_shape"], ["present_key"]),
          helper.make_node("Neg", ["present_key"], ["present_value"])],
         [tensor("input_ids", I64, [1, "S"]), tensor("audio_features", F32, [1, "A", h]),
          tensor("attention_mask", I64, [1, "S"]), tensor("cache_position", I64, ["S"]),
          tensor("past_key.0", F32, kv), tensor("past_value.0", F32, kv)],
         [tensor("logits", F32, [1, "S", v]), tensor("present_key", F32, delta),
          tensor("present_value", F32, delta)],
         [numpy_helper.from_array(following, "following"), const("depth", [v], np.int64),
          const("off_on", [0.0, 10.0]), weight(rng, "w_audio", (h, v), 0.01),
          weight(rng, "embedding", (v, QWEN3_KV_HEADS * QWEN3_HEAD_DIM), 1.0),
          const("delta_shape", [1, -1, QWEN3_KV_HEADS, QWEN3_HEAD_DIM], np.int64)])
    tokenizer = os.path.join(out, "tokenizer")
    os.makedirs(tokenizer, exist_ok=True)
    with open(os.path.join(tokenizer, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(ids, f, ensure_ascii=False)
    write_lines(os.path.join(tokenizer, "merges.txt"), ["#version: 0.2"])
    with open(os.path.join(tokenizer, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
                   "added_tokens_decoder": {str(ids[t]): {"content": t, "special": True, "lstrip": False,
                                                          "rstrip": False, "normalized": False,
                                                          "single_word": False} for t in QWEN3_SPECIALS}},
                  f, ensure_ascii=False)


FAMILIES = {
    "moonshine": moonshine,
    "whisper-en": whisper_en,
    "whisper-multi": whisper_multi,
    "transducer": transducer,
    "transducer-tdt": transducer_tdt,
    "nemotron": nemotron,
    "qwen3": qwen3,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in FAMILIES:
        sys.exit("usage: make_tiny_models.py {" + ",".join(FAMILIES) + "} OUT_DIR")
    os.makedirs(sys.argv[2], exist_ok=True)
    FAMILIES[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
