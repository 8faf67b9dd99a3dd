#!/usr/bin/python3
"""Writes a small whisper model in the legacy ggml file format with seeded
random weights.

The recognition output of such a model is meaningless, but every call of the
real library (loading, mel spectrogram, language detection, full decoding)
runs on it, which is what the tests and benchmarks need.

Usage: make_whisper_test_model.py OUTPUT [--state N] [--heads N]
           [--audio-layers N] [--text-layers N] [--text-ctx N] [--seed N]
           [--weight-type TYPE]

--weight-type stores the large weights as the converter (f32, f16) or the
library's quantizer (q4_0, q4_1, q5_0, q5_1, q8_0) writes them: the
quantizer, run on the f16 model, turns every two-dimensional weight into
the quantized type and keeps the convolutions in f16; these files are the
same, byte for byte, as its output for the f16 model of the same seed.
"""

import argparse
import struct
import sys

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C
GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1
GGML_QUANTIZATION_VERSION = 2
GGML_QUANTIZATION_VERSION_FACTOR = 1000
QUANTIZATION_BLOCK = 32

# name: (file type in the header, ggml type of the two-dimensional weights)
WEIGHT_TYPES = {
    "f32": (0, 0),
    "f16": (1, 1),
    "q4_0": (2, 2),
    "q4_1": (3, 3),
    "q8_0": (7, 8),
    "q5_0": (8, 6),
    "q5_1": (9, 7),
}

# Special token ids are fixed by the loader; 51865 tokens or more make the
# model multilingual (99 languages here), which language detection needs.
N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_MELS = 80
N_FFT_BINS = 201  # 400-point FFT
SAMPLE_RATE = 16000


def hz_to_mel(freq):
    """Slaney mel scale: linear below 1 kHz, logarithmic above."""
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    freq = np.asarray(freq, dtype=np.float64)
    mels = freq / f_sp
    high = freq >= min_log_hz
    mels[high] = min_log_mel + np.log(freq[high] / min_log_hz) / logstep
    return mels


def mel_to_hz(mels):
    f_sp = 200.0 / 3.0
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    mels = np.asarray(mels, dtype=np.float64)
    freq = f_sp * mels
    high = mels >= min_log_mel
    freq[high] = min_log_hz * np.exp(logstep * (mels[high] - min_log_mel))
    return freq


def slaney_mel_filters():
    """80 triangular filters over 201 FFT bins, area-normalised."""
    fft_freqs = np.linspace(0.0, SAMPLE_RATE / 2.0, N_FFT_BINS)
    mel_points = mel_to_hz(
        np.linspace(hz_to_mel(np.array([0.0]))[0],
                    hz_to_mel(np.array([SAMPLE_RATE / 2.0]))[0], N_MELS + 2))
    spacing = np.diff(mel_points)
    ramps = np.subtract.outer(mel_points, fft_freqs)
    weights = np.zeros((N_MELS, N_FFT_BINS))
    for i in range(N_MELS):
        lower = -ramps[i] / spacing[i]
        upper = ramps[i + 2] / spacing[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_points[2:N_MELS + 2] - mel_points[:N_MELS]))[:, None]
    return weights.astype(np.float32)


def byte_tokens():
    """The 256 byte-level tokens in their usual order, as raw bytes: the
    printable bytes first, then the rest, so that id 220 is the space."""
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) +
                 list(range(0xAE, 0xFF + 1)))
    rest = [b for b in range(256) if b not in printable]
    return [bytes([b]) for b in printable + rest]


def f16_bytes(values):
    return np.asarray(values, dtype="<f2").tobytes()


def quantize_blocks(data, ggml_type):
    """ggml's reference quantization of `data`, 32 values a block, into the
    bytes of the block layout of `ggml_type`. The values are first rounded
    to f16, as in the f16 model the library's quantizer starts from."""
    x = data.astype(np.float16).astype(np.float32).reshape(-1, QUANTIZATION_BLOCK)
    half = QUANTIZATION_BLOCK // 2
    if ggml_type == 8:  # q8_0: scale, 32 signed bytes
        d = np.abs(x).max(axis=1) / 127.0
        inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
        scaled = x * inv[:, None]
        # roundf: halves away from zero.
        whole = np.trunc(scaled)
        q = np.where(np.abs(scaled - whole) == 0.5, whole + np.sign(scaled),
                     np.round(scaled)).astype(np.int8)
        return b"".join(f16_bytes(d[i]) + q[i].tobytes() for i in range(len(x)))
    if ggml_type in (2, 6):  # q4_0, q5_0: signed extreme over -8 or -16
        levels = 16 if ggml_type == 2 else 32
        extreme = x[np.arange(len(x)), np.abs(x).argmax(axis=1)]
        d = extreme / -(levels // 2)
        inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
        q = np.minimum(levels - 1, (x * inv[:, None] + levels // 2 + 0.5).astype(np.int8))
        q = q.astype(np.uint8)
        heads = [f16_bytes(d[i]) for i in range(len(x))]
    else:  # q4_1, q5_1: scale and minimum
        levels = 16 if ggml_type == 3 else 32
        low, high = x.min(axis=1), x.max(axis=1)
        d = (high - low) / (levels - 1)
        inv = np.divide(1.0, d, out=np.zeros_like(d), where=d != 0)
        q = np.minimum(levels - 1, ((x - low[:, None]) * inv[:, None] + 0.5).astype(np.uint8))
        heads = [f16_bytes(d[i]) + f16_bytes(low[i]) for i in range(len(x))]
    nibbles = (q[:, :half] & 0x0F) | ((q[:, half:] & 0x0F) << 4)
    if levels == 16:
        return b"".join(heads[i] + nibbles[i].tobytes() for i in range(len(x)))
    # The fifth bits, value j at bit j.
    fifth = ((q >> 4) & 1).astype(np.uint32) << np.arange(QUANTIZATION_BLOCK, dtype=np.uint32)
    high_bits = fifth.sum(axis=1, dtype=np.uint64).astype("<u4")
    return b"".join(heads[i] + high_bits[i].tobytes() + nibbles[i].tobytes()
                    for i in range(len(x)))


def encode(data, ggml_type):
    if ggml_type == GGML_TYPE_F32:
        return data.astype("<f4").tobytes()
    if ggml_type == GGML_TYPE_F16:
        return data.astype("<f2").tobytes()
    return quantize_blocks(data, ggml_type)


class TensorWriter:
    def __init__(self, out, rng):
        self.out = out
        self.rng = rng
        self.count = 0

    def write(self, name, shape, ggml_type, kind="weight"):
        """`shape` is in ggml order (fastest-varying dimension first)."""
        n = int(np.prod(shape))
        if kind == "ones":
            data = np.ones(n)
        elif kind == "zeros":
            data = np.zeros(n)
        else:
            data = self.rng.normal(0.0, 0.02 if kind == "weight" else 0.01, n)
        encoded = name.encode()
        self.out.write(struct.pack("<iii", len(shape), len(encoded), ggml_type))
        self.out.write(struct.pack("<" + "i" * len(shape), *shape))
        self.out.write(encoded)
        self.out.write(encode(data, ggml_type))
        self.count += 1


def write_block(t, prefix, state, cross, f16):
    f32 = GGML_TYPE_F32
    t.write(prefix + "mlp_ln.weight", [state], f32, "ones")
    t.write(prefix + "mlp_ln.bias", [state], f32, "zeros")
    t.write(prefix + "mlp.0.weight", [state, 4 * state], f16)
    t.write(prefix + "mlp.0.bias", [4 * state], f32, "bias")
    t.write(prefix + "mlp.2.weight", [4 * state, state], f16)
    t.write(prefix + "mlp.2.bias", [state], f32, "bias")
    attentions = ["attn"] + (["cross_attn"] if cross else [])
    for attn in attentions:
        t.write(prefix + attn + "_ln.weight", [state], f32, "ones")
        t.write(prefix + attn + "_ln.bias", [state], f32, "zeros")
        t.write(prefix + attn + ".query.weight", [state, state], f16)
        t.write(prefix + attn + ".query.bias", [state], f32, "bias")
        t.write(prefix + attn + ".key.weight", [state, state], f16)
        t.write(prefix + attn + ".value.weight", [state, state], f16)
        t.write(prefix + attn + ".value.bias", [state], f32, "bias")
        t.write(prefix + attn + ".out.weight", [state, state], f16)
        t.write(prefix + attn + ".out.bias", [state], f32, "bias")


def write_model(out, state, heads, audio_layers, text_layers, text_ctx, seed, weight_type):
    rng = np.random.default_rng(seed)
    file_type, matrix_type = WEIGHT_TYPES[weight_type]
    ftype = file_type
    if matrix_type not in (GGML_TYPE_F32, GGML_TYPE_F16):
        ftype += GGML_QUANTIZATION_VERSION * GGML_QUANTIZATION_VERSION_FACTOR
    # The convolutions stay in f32 only in an f32 model.
    conv_type = GGML_TYPE_F32 if matrix_type == GGML_TYPE_F32 else GGML_TYPE_F16
    out.write(struct.pack("<I", GGML_FILE_MAGIC))
    out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, state, heads, audio_layers,
                          text_ctx, state, heads, text_layers, N_MELS, ftype))

    out.write(struct.pack("<ii", N_MELS, N_FFT_BINS))
    out.write(slaney_mel_filters().astype("<f4").tobytes())

    # The loader fills the ids after these with placeholder texts.
    tokens = byte_tokens()
    out.write(struct.pack("<i", len(tokens)))
    for token in tokens:
        out.write(struct.pack("<I", len(token)))
        out.write(token)

    f16, f32 = matrix_type, GGML_TYPE_F32
    t = TensorWriter(out, rng)
    t.write("encoder.positional_embedding", [state, N_AUDIO_CTX], f32)
    t.write("encoder.conv1.weight", [3, N_MELS, state], conv_type)
    t.write("encoder.conv1.bias", [1, state], f32, "bias")
    t.write("encoder.conv2.weight", [3, state, state], conv_type)
    t.write("encoder.conv2.bias", [1, state], f32, "bias")
    t.write("encoder.ln_post.weight", [state], f32, "ones")
    t.write("encoder.ln_post.bias", [state], f32, "zeros")
    for i in range(audio_layers):
        write_block(t, "encoder.blocks.%d." % i, state, False, f16)

    t.write("decoder.positional_embedding", [state, text_ctx], f32)
    t.write("decoder.token_embedding.weight", [state, N_VOCAB], f16)
    t.write("decoder.ln.weight", [state], f32, "ones")
    t.write("decoder.ln.bias", [state], f32, "zeros")
    for i in range(text_layers):
        write_block(t, "decoder.blocks.%d." % i, state, True, f16)
    return t.count


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--state", type=int, default=64,
                        help="width of the audio and text state (8 to 64)")
    parser.add_argument("--heads", type=int, default=2)
    parser.add_argument("--audio-layers", type=int, default=1)
    parser.add_argument("--text-layers", type=int, default=1)
    parser.add_argument("--text-ctx", type=int, default=32,
                        help="decoder positions; half of them bound the tokens of one "
                             "decoding pass, so a small value keeps random decoding short")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--weight-type", choices=sorted(WEIGHT_TYPES), default="f16")
    args = parser.parse_args(argv)

    if args.state <= 0 or args.heads <= 0 or args.state % args.heads != 0:
        parser.error("--state must be a positive multiple of --heads")
    if args.text_ctx < 16:
        parser.error("--text-ctx must be at least 16")
    if args.audio_layers < 1 or args.text_layers < 1:
        parser.error("the model needs at least one layer on each side")
    if args.text_layers == 2:
        # The library takes a two-layer decoder for a distilled model and
        # silently turns timestamps off, which changes the decoding path.
        parser.error("a decoder of exactly two layers is not supported")

    if args.weight_type.startswith("q") and args.state % QUANTIZATION_BLOCK != 0:
        parser.error("a quantized model needs --state a multiple of %d" % QUANTIZATION_BLOCK)

    with open(args.output, "wb") as out:
        write_model(out, args.state, args.heads, args.audio_layers, args.text_layers,
                    args.text_ctx, args.seed, args.weight_type)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
