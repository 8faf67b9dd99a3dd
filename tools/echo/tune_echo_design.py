#!/usr/bin/python3
"""Scores and tunes the signal-processing echo model on synthetic echo
(echo_corpus.py: jfk.wav, espeak-ng voices, simulated rooms, loudspeakers,
noise and delays), never on recordings kept for measuring.

    /usr/bin/python3 tools/echo/tune_echo_design.py [--search N]

Prints the far-only echo reduction and the near-end talker's SI-SDR of the
current parameters; with --search, N random variations (seeded) and the
best one found.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_corpus  # noqa: E402
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
from echo_graph import NumpyOps  # noqa: E402

SEED = 4242
BLOCK, HOP = 512, 128


def run(mic, ref, params):
    """The echo mode's block processing of one stretch with the packed model
    and the synthesis window."""
    ops = NumpyOps()
    length = len(mic)
    pad = (BLOCK - HOP + 384, 768)
    frames = lambda x: np.lib.stride_tricks.sliding_window_view(  # noqa: E731
        np.pad(x, pad), BLOCK)[::HOP]
    spec = np.fft.rfft(frames(mic).astype(np.float64), axis=1)
    mic_mag = np.abs(spec).astype(np.float32)
    ref_mag = np.abs(np.fft.rfft(frames(ref).astype(np.float64), axis=1)).astype(np.float32)
    state = np.zeros((1, 2, 128, 2), np.float32)
    masks = np.empty_like(mic_mag)
    for b in range(len(spec)):
        m, state = echo_mask_design.mask_step(ops, mic_mag[b][None, None], state,
                                                ref_mag[b][None, None], params)
        masks[b] = m.reshape(-1)
    out_frames = np.fft.irfft(spec * masks, BLOCK, axis=1) * echo_design.SYNTHESIS
    total = (len(spec) - 1) * HOP + BLOCK
    out = np.zeros(total)
    for b in range(len(spec)):
        out[b * HOP:b * HOP + BLOCK] += out_frames[b]
    return out[pad[0]:pad[0] + length]


def si_sdr(y, s):
    a = np.dot(y, s) / np.dot(s, s)
    return 10 * np.log10(np.sum((a * s) ** 2) / np.sum((y - a * s) ** 2))


def score(examples, params):
    erle, sdr = [], []
    for mic, ref, near in examples:
        y = run(mic, ref, params)
        n = len(mic) // 1600 * 1600
        fr = lambda x: x[:n].reshape(-1, 1600)  # noqa: E731
        talking = np.sqrt(np.mean(fr(near) ** 2, 1)) > 1e-3
        far_only = ~np.convolve(talking, np.ones(5), "same").astype(bool)
        em = np.sum(fr(mic)[far_only] ** 2)
        if far_only.sum() > 10 and em > 1e-3:
            erle.append(10 * np.log10(em / max(np.sum(fr(y)[far_only] ** 2), 1e-20)))
        if talking.sum() > 10:
            sdr.append(si_sdr(y, near))
    return float(np.median(erle)), float(np.median(sdr))


def objective(erle, sdr):
    # Both targets count, the talker's SI-SDR (which moves less) four times
    # as much; past a target, little extra credit.
    return min(erle - 36, 0) + 4 * min(sdr - 10, 0) + 0.05 * (erle + sdr)


# The hand-set starting point before any search.
MODERATE = dict(weight_3=1.0, weight_4=1.0, tail_keep=0.8, tail_weight=0.3, gain_up=0.01,
                gain_quantile=0.6, smooth=0.8, oversub=2.0, band_close=1.5)
RANGES = dict(gain_up=(0.002, 0.1), gain_quantile=(0.2, 0.95), smooth=(0.3, 0.95),
              oversub=(1.0, 12.0), band_close=(0.5, 4.0), tail_weight=(0.0, 1.0),
              tail_keep=(0.5, 0.95), weight_3=(0.3, 1.5), weight_4=(0.3, 1.5))


def examples_of(seed, count, seconds=8):
    rng = np.random.default_rng(seed)
    corpus = echo_corpus.speech_corpus(np.random.default_rng(20261216))
    out = []
    while len(out) < count:
        mic, ref, near = echo_corpus.example(rng, corpus, seconds * 16000)
        if np.std(ref) > 1e-3:
            out.append((mic, ref, near))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--search", type=int, default=0)
    parser.add_argument("--examples", type=int, default=12)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--start", choices=["current", "moderate"], default="current")
    args = parser.parse_args()
    examples = examples_of(SEED, args.examples)
    best = dict(echo_mask_design.PARAMS)
    if args.start == "moderate":
        best.update(MODERATE)
    e, s = score(examples, best)
    best_value = objective(e, s)
    print(f"current: far-only ERLE {e:.1f} dB, near-end SI-SDR {s:.1f} dB", flush=True)
    rng = np.random.default_rng(args.seed)
    for i in range(args.search):
        trial = dict(best)
        for key in rng.choice(list(RANGES), 3, replace=False):
            lo, hi = RANGES[key]
            trial[key] = float(np.clip(trial[key] * np.exp(rng.normal(0, 0.4)), lo, hi))
        e, s = score(examples, trial)
        value = objective(e, s)
        if value > best_value:
            best, best_value = trial, value
            print(f"{i}: ERLE {e:.1f} dB, SI-SDR {s:.1f} dB  {best}", flush=True)
    print("best", best)


if __name__ == "__main__":
    main()
