#!/usr/bin/python3
"""Scores and tunes the echo mask (echo_mask_design.py) on synthetic echo
(echo_corpus.py: jfk.wav, espeak-ng voices, simulated rooms, loudspeakers,
noise and delays), never on recordings kept for measuring.

    /usr/bin/python3 tools/echo/tune_echo_design.py [--search N] [--examples K] [--seed S]
        [--start last] [--wide W] [--trials T] [--workers P] [--set KEY=VALUE ...]

Narrow corpus: every example is a far-end single-talk recording (echo and
background noise only) and the same echo with a near-end talker at equal
level from 2 s on, heard through the room like the microphone hears them,
on an already aligned reference. Figures, medians over the examples: the
echo reduction of the single-talk run, the echo reduction of the
double-talk run before the talker starts, and the talker's scale-invariant
SDR after that. Wide corpus (echo_conditions.py, W examples, one per cell,
delay estimate included): the echo-only reduction (median and lower
quartile), the reduction before the talker, the talker's SI-SDR and level
change. With --search, N rounds of T random variations (seeded, run on P
worker processes) and the best parameters found.
"""
import argparse
import json
import multiprocessing
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one thread per worker
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_conditions  # noqa: E402
import echo_corpus  # noqa: E402
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
import simulate_echo  # noqa: E402

SEED = 5151
TALKER_START = 32000

# Where the search that found PARAMS started: the rounded result of the
# searches before it, which ran on earlier versions of the design (and,
# before those, of the corpus).
# `--start last --search 25 --seed 20` runs it again; PARAMS holds its result
# rounded to four significant digits.
LAST_START = dict(weight_3=0.03813, weight_4=0.6211, tail_keep=0.8298, tail_weight=0.1467,
                  gain_up=0.0402, gain_quantile=0.6426, gain_start=0.1878, up_limit=5.767,
                  freeze=0.6639, smooth=0.4861, active_floor=1e-05, oversub=4.197,
                  oversub_open=2.466, gain_exponent=1.121, noise_over=1.921, noise_rise=0.003038,
                  noise_fall=0.05, noise_rise_held=1.0, echo_free_floor=1.0, presence=19.79,
                  presence_floor=0.208, noise_presence=39.57, close_share=4.708,
                  soft_evidence=0.3409, soft_gate=0.98, hang=0.9874, closed_over=180.4,
                  closed_keep=0.3758)

RANGES = dict(weight_3=(0.01, 2), weight_4=(0.1, 2), tail_keep=(0.3, 0.95), tail_weight=(0.01, 2),
              gain_up=(0.0005, 0.2), gain_quantile=(0.05, 0.8), gain_start=(0, 5),
              up_limit=(1.5, 100), smooth=(0.1, 0.95), oversub=(0.5, 10), oversub_open=(0.5, 10),
              noise_over=(0.05, 20), noise_rise=(0.001, 0.03), noise_fall=(0.05, 2),
              presence=(1, 30), presence_floor=(0.01, 0.6), hang=(0.3, 0.995), freeze=(0, 1), closed_over=(5, 1000),
              closed_keep=(0, 1), noise_presence=(1, 100), close_share=(0.05, 5),
              gain_exponent=(0.3, 2), soft_evidence=(0, 0.95), soft_gate=(0, 0.98),
              noise_rise_held=(0, 1), echo_free_floor=(0.01, 1), leak=(0, 2), leak_near=(0, 1))

# Parameters near 1 whose distance from 1 sets a time constant.
NEAR_ONE = {"hang", "tail_keep"}


def examples_of(seed, count, seconds=8):
    """(echo, aligned reference, near-end talker) triples."""
    rng = np.random.default_rng(seed)
    corpus = echo_corpus.speech_corpus(np.random.default_rng(20261216))
    length = seconds * 16000
    out = []
    while len(out) < count:
        mic, ref, near = echo_corpus.example(rng, corpus, length)
        echo = (mic - near).astype(np.float32)
        if np.std(ref) < 1e-3 or np.sqrt(np.mean(echo[TALKER_START:] ** 2)) < 3e-4:
            continue
        talk = echo_corpus.in_room(rng, echo_corpus.talk(rng, corpus, length - TALKER_START, 0.7))
        talker = np.zeros(length, np.float32)
        talker[TALKER_START:] = talk
        talker *= np.sqrt(np.mean(echo[TALKER_START:] ** 2) / (np.mean(talk ** 2) + 1e-12))
        if np.max(np.abs(echo + talker)) > 0.99:
            continue
        out.append((echo, ref.astype(np.float32), talker))
    return out


def process(mic, ref, params):
    """The echo mode's ranges, block processing and cross-fade on an
    already aligned reference."""
    step = lambda ops, m, s, r: echo_mask_design.mask_step(ops, m, s, r, params)  # noqa: E731
    out = mic.copy()
    for start, end in simulate_echo.ranges_of(ref):
        cleaned = simulate_echo.run_range(mic[start:end], ref[start:end], step, echo_design.time_step)
        n = end - start
        fade = min(max(n // 2, 1), 160)
        d = np.minimum(np.arange(n), n - 1 - np.arange(n))
        w = np.minimum(d / fade, 1.0)
        out[start:end] = (1 - w) * out[start:end] + w * cleaned
    return out.astype(np.float64)


def si_sdr(y, s):
    a = np.dot(y, s) / np.dot(s, s)
    return 10 * np.log10(np.sum((a * s) ** 2) / np.sum((y - a * s) ** 2))


def reduction(before, after):
    return 10 * np.log10(np.sum(before ** 2) / max(np.sum(after ** 2), 1e-20))


_examples = []
_wide = []


def _load(count, seed, wide):
    _examples[:] = examples_of(seed, count)
    _wide[:] = echo_conditions.wide_set(wide)


def score(params):
    """Figures of the narrow corpus (aligned references, the echo mode's
    ranges and 16-bit output, as one batch), then of the wide one."""
    step = lambda ops, m, s, r: echo_mask_design.mask_step(ops, m, s, r, params)  # noqa: E731
    pairs = ([(echo, ref) for echo, ref, _ in _examples]
             + [((echo + near).astype(np.float32), ref) for echo, ref, near in _examples])
    outs, _ = simulate_echo.cancel_batch(pairs, step, echo_design.time_step,
                                         [simulate_echo.LEAD] * len(pairs))
    single, before, talker = [], [], []
    for i, (echo, ref, near) in enumerate(_examples):
        e = echo.astype(np.float64)
        y = outs[len(_examples) + i].astype(np.float64)
        single.append(reduction(e, outs[i]))
        before.append(reduction(e[:TALKER_START], y[:TALKER_START]))
        talker.append(si_sdr(y[TALKER_START:], near[TALKER_START:].astype(np.float64)))
    narrow = (float(np.median(single)), float(np.median(before)), float(np.median(talker)),
              float(np.percentile(talker, 25)))
    if not _wide:
        return narrow
    median, low = echo_conditions.summary(echo_conditions.evaluate(_wide, step))
    return narrow + (median["echo_only"], low["echo_only"], median["before"], median["sdr"],
                     median["level"])


def objective(figures):
    single, before, talker, talker_low = figures[:4]
    # Every target counts; the talker's SDR, which moves least, four times.
    value = (min(single - 36, 0) + min(before - 30, 0) + 4 * min(talker - 10, 0)
             + min(talker_low - 6, 0) + 0.05 * (single + before + talker))
    if len(figures) > 4:
        # The wide corpus: echo removed in every condition (its median and
        # lower quartile), the talker kept at level (within 0.5 dB).
        echo_only, echo_only_low, wide_before, wide_sdr, level = figures[4:]
        value += (2 * min(echo_only - 24, 0) + min(echo_only_low - 12, 0)
                  + min(wide_before - 30, 0) + 10 * min(level + 0.5, 0) + min(wide_sdr - 8, 0)
                  + 0.05 * (echo_only + echo_only_low + wide_before + wide_sdr))
    return value


def describe(figures):
    text = ("single talk %.1f dB, before the talker %.1f dB, talker SI-SDR %.1f dB "
            "(lower quartile %.1f dB)" % figures[:4])
    if len(figures) > 4:
        text += ("; wide: echo only %.1f dB (lower quartile %.1f dB), before the talker %.1f dB, "
                 "talker SI-SDR %.1f dB, level %+.2f dB" % figures[4:])
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--search", type=int, default=0)
    parser.add_argument("--examples", type=int, default=24)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--start", choices=["current", "last"], default="current")
    parser.add_argument("--wide", type=int, default=echo_corpus.WIDE_CELLS,
                        help="examples of the wide corpus (echo_conditions.py), 0 for none")
    parser.add_argument("--trials", type=int, default=6, help="variations per round")
    parser.add_argument("--workers", type=int, default=3, help="processes (the machine is shared)")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="start with this parameter changed")
    args = parser.parse_args()
    best = dict(echo_mask_design.PARAMS if args.start == "current" else LAST_START)
    for item in args.set:
        key, value = item.split("=")
        best[key] = float(value)
    with multiprocessing.Pool(args.workers, initializer=_load,
                              initargs=(args.examples, SEED, args.wide)) as pool:
        figures = pool.map(score, [best])[0]
        best_value = objective(figures)
        print("current:", describe(figures), flush=True)
        rng = np.random.default_rng(args.seed)
        for round_ in range(args.search):
            trials = []
            for _ in range(args.trials):
                trial = dict(best)
                for key in rng.choice(list(RANGES), 2, replace=False):
                    lo, hi = RANGES[key]
                    if key in NEAR_ONE:  # steps in the distance from 1, like a time constant
                        value = 1 - (1 - trial[key]) * np.exp(rng.normal(0, 0.4))
                    elif trial[key] > 0:
                        value = trial[key] * np.exp(rng.normal(0, 0.4))
                    else:
                        value = rng.uniform(lo, hi)
                    trial[key] = float(np.clip(value, lo, hi))
                trials.append(trial)
            for trial, figures in zip(trials, pool.map(score, trials)):
                value = objective(figures)
                if value > best_value:
                    best, best_value = trial, value
                    print(f"{round_}:", describe(figures), json.dumps(best), flush=True)
    print("best", json.dumps(best))


if __name__ == "__main__":
    main()
