#!/usr/bin/python3
"""Per-condition figures of the echo mask on the wide synthetic corpus
(echo_corpus.wide_example: delays of 10 to 250 ms, echo levels of -40 to
-10 dBFS, linear, saturated and resonating/rattling loudspeaker paths, long
reverberation, near-end talkers who start 1.5 to 4 s in). The whole echo
mode runs in numpy (simulate_echo.cancel_batch), delay estimate included.

    /usr/bin/python3 tools/echo/echo_conditions.py [--examples N] [--seed S] [--refined WEIGHTS]

Every example runs twice: echo alone (far-end single talk) and the same
echo with a near-end talker. Figures per example:
  echo-only ERLE: microphone power over output power, whole run;
  ERLE before talker: the same in the double-talk run before the talker;
  SI-SDR: the talker's scale-invariant SDR in the output after the start;
  talker level: the least-squares scale of the talker in the output there,
    in dB (0: kept at its level).
Rows: medians per bucket of each axis (delay, echo level, path kind, and
the delay estimate's best correlation peak, the linearity the echo mode
sees), then all examples with their lower quartile.
"""
import argparse
import json
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_corpus  # noqa: E402
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
import echo_refined_mask  # noqa: E402
import simulate_echo  # noqa: E402

SPEECH_SEED = 20261216  # the same utterances as tune_echo_design.py; only jfk.wav is also in the training set
REPORT_SEED = 2613  # held out: the tuner searches on WIDE_SEED
PEAK_BUCKETS = [(0.0, 0.45, "peak < 0.45"), (0.45, 0.7, "peak 0.45-0.7"), (0.7, float("inf"), "peak >= 0.7")]


def wide_set(count, seed=echo_corpus.WIDE_SEED):
    """`count` examples, cells in turn: dicts of the echo-only microphone,
    reference, echo, talker, talker start and condition."""
    rng = np.random.default_rng(seed)
    corpus = echo_corpus.speech_corpus(np.random.default_rng(SPEECH_SEED))
    out = []
    for i in range(count):
        mic, ref, echo, condition = echo_corpus.wide_example(rng, corpus, i % echo_corpus.WIDE_CELLS)
        near, start = echo_corpus.wide_talker(rng, corpus, echo)
        mic, echo, near, scaled = echo_corpus.fit_to_full_scale(mic, echo, near)
        if scaled:
            # An echo that plays more quietly counts at its measured level.
            condition["level_dbfs"] = 20 * np.log10(echo_corpus.active_level(echo))
        out.append(dict(mic=mic, ref=ref, echo=echo, near=near, start=start, condition=condition))
    return out


def reduction(before, after):
    return 10 * np.log10(np.sum(before.astype(np.float64) ** 2)
                         / max(np.sum(after.astype(np.float64) ** 2), 1e-20))


def talker_figures(y, s):
    """(SI-SDR, level change in dB) of talker s in output y."""
    y, s = y.astype(np.float64), s.astype(np.float64)
    a = np.dot(y, s) / np.dot(s, s)
    sdr = 10 * np.log10(np.sum((a * s) ** 2) / max(np.sum((y - a * s) ** 2), 1e-20))
    return sdr, 20 * np.log10(max(a, 1e-6))


def evaluate(examples, mask_step=echo_mask_design.mask_step, time_step=echo_design.time_step):
    """One dict of figures per example, in order. The delay estimates and
    correlation peaks, which no mask changes, are kept in the examples."""
    single = [(e["mic"], e["ref"]) for e in examples]
    double = [((e["mic"] + e["near"]).astype(np.float32), e["ref"]) for e in examples]
    for e, (mic_dt, _) in zip(examples, double):
        if "lags" not in e:
            peaks = [p for _, p in simulate_echo.lag_candidates(e["mic"], e["ref"])]
            e["peak"] = max(peaks) if peaks else 0.0
            e["lags"] = (simulate_echo.estimate_delay(e["mic"], e["ref"]),
                         simulate_echo.estimate_delay(mic_dt, e["ref"]))
    lags = [e["lags"][0] for e in examples] + [e["lags"][1] for e in examples]
    outs, _ = simulate_echo.cancel_batch(single + double, mask_step, time_step, lags)
    return rows_of(examples, outs[:len(examples)], outs[len(examples):],
                   [e["lags"][0] is not None for e in examples],
                   [e["lags"][1] is not None for e in examples])


def rows_of(examples, single_outs, double_outs, applied, applied_dt):
    """The figures of every example from the outputs of its two runs."""
    rows = []
    for i, e in enumerate(examples):
        start = e["start"]
        mic_dt = e["mic"] + e["near"]
        sdr, level = talker_figures(double_outs[i][start:], e["near"][start:])
        if "peak" not in e:
            peaks = [p for _, p in simulate_echo.lag_candidates(e["mic"], e["ref"])]
            e["peak"] = max(peaks) if peaks else 0.0
        rows.append(dict(
            e["condition"], peak=e["peak"], applied=applied[i], applied_dt=applied_dt[i],
            echo_only=reduction(e["mic"], single_outs[i]),
            before=reduction(mic_dt[:start], double_outs[i][:start]),
            sdr=sdr, level=level))
    return rows


FIGURES = ["echo_only", "before", "sdr", "level"]


def buckets(rows):
    """(axis, label, rows) for every bucket of every axis."""
    out = []
    for lo, hi in echo_corpus.WIDE_DELAYS_MS:
        out.append(("delay", f"{lo}-{hi} ms",
                    [r for r in rows if lo <= r["delay_ms"] < hi]))
    for lo, hi in echo_corpus.WIDE_LEVELS_DBFS:
        out.append(("level", f"{lo} to {hi} dBFS",
                    [r for r in rows if lo <= r["level_dbfs"] < hi]))
    for kind in echo_corpus.WIDE_PATHS:
        out.append(("path", kind, [r for r in rows if r["path"] == kind]))
    for lo, hi, label in PEAK_BUCKETS:
        out.append(("linearity", label, [r for r in rows if lo <= r["peak"] < hi]))
    return out


def summary(rows):
    """Medians of all examples and lower quartiles, by figure."""
    return ({f: float(np.median([r[f] for r in rows])) for f in FIGURES},
            {f: float(np.percentile([r[f] for r in rows], 25)) for f in FIGURES})


def report(rows):
    lines = ["%-10s %-16s %3s %9s %9s %8s %8s %7s" % (
        "axis", "bucket", "n", "echo-only", "before", "SI-SDR", "talker", "applied")]
    fmt = "%-10s %-16s %3d %6.1f dB %6.1f dB %5.1f dB %+5.2f dB %4d/%d"
    for axis, label, part in buckets(rows):
        if not part:
            lines.append("%-10s %-16s %3d" % (axis, label, 0))
            continue
        med = {f: np.median([r[f] for r in part]) for f in FIGURES}
        lines.append(fmt % (axis, label, len(part), med["echo_only"], med["before"], med["sdr"],
                            med["level"], sum(r["applied"] and r["applied_dt"] for r in part), len(part)))
    med, low = summary(rows)
    lines.append(fmt % ("all", "median", len(rows), med["echo_only"], med["before"], med["sdr"], med["level"],
                        sum(r["applied"] and r["applied_dt"] for r in rows), len(rows)))
    lines.append(fmt % ("all", "lower quartile", len(rows), low["echo_only"], low["before"], low["sdr"],
                        low["level"], sum(r["applied"] and r["applied_dt"] for r in rows), len(rows)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=2 * echo_corpus.WIDE_CELLS)
    parser.add_argument("--seed", type=int, default=REPORT_SEED)
    parser.add_argument("--rows", action="store_true", help="also print every example")
    parser.add_argument("--params", help="JSON of mask parameters to use instead of the design's")
    parser.add_argument("--refined", metavar="WEIGHTS",
                        help="model 1 refined by the trained network with these weights (train_echo_refined.py)")
    args = parser.parse_args()
    step = echo_mask_design.mask_step
    if args.params:
        params = dict(echo_mask_design.PARAMS, **json.loads(args.params))
        step = lambda ops, m, s, r: echo_mask_design.mask_step(ops, m, s, r, params)  # noqa: E731
    if args.refined:
        step = echo_refined_mask.make_mask_step(echo_refined_mask.load_weights(args.refined))
    rows = evaluate(wide_set(args.examples, args.seed), step)
    if args.rows:
        for r in rows:
            print(" ".join(f"{k}={v:.2f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()))
    print(report(rows))


if __name__ == "__main__":
    main()
