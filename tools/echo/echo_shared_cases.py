#!/usr/bin/python3
"""The echo mode's cases on the shared real recording, and their figures:
far-end single talk (the microphone holds only echo), near-end alone
(jfk.wav in silence, next to a silent reference and next to a quiet one
that reaches the microphone 20 dB lower) and double talk (the real echo
plus jfk.wav at the echo's level from 2 s on).

bench/echo_quality.py runs the built program on these cases; run alone,
this runs the echo mode in numpy (simulate_echo) on them:

    /usr/bin/python3 tools/echo/echo_shared_cases.py [--refined WEIGHTS]

Every signal is returned as the 16-bit WAV file would hold it (rounded to
the nearest step, read back as value / 32767), so both runs see the same
input.
"""
import argparse
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_corpus  # noqa: E402

# The shared recordings, in the shared-data folder beside the checkout that
# the build finds too (QUORVEL_SHARED_DATA_DIR names another one, as it does
# for CMake).
SHARED_DATA = os.environ.get("QUORVEL_SHARED_DATA_DIR") or os.path.normpath(
    os.path.join(echo_corpus.ROOT, "..", "shared", "data"))
AEC = os.path.join(SHARED_DATA, "aec")
MIC = os.path.join(AEC, "farend-singletalk-mic.wav")
REF = os.path.join(AEC, "farend-singletalk-reference.wav")
TALKER_START = 32000  # samples: the near-end talker starts 2 s in


def as_stored(x):
    """x as a 16-bit WAV file holds it, read back."""
    return np.clip(np.round(np.asarray(x, np.float64) * 32767), -32768, 32767) / 32767.0


def db(a, b):
    return 10 * np.log10(np.sum(np.asarray(a, np.float64) ** 2) / max(np.sum(np.asarray(b, np.float64) ** 2), 1e-20))


def si_sdr(y, s):
    a = np.dot(y, s) / np.dot(s, s)
    return 10 * np.log10(np.sum((a * s) ** 2) / np.sum((y - a * s) ** 2))


def frames(x):
    """x in 100 ms frames (1600 samples), the incomplete last one left out."""
    return x[:len(x) // 1600 * 1600].reshape(-1, 1600)


def speaking(speech, scale):
    """The frames of `speech` (jfk.wav at gain `scale`) where it speaks."""
    return np.sqrt(np.mean(frames(speech) ** 2, 1)) > 0.03 * scale


def cases(mic, ref, jfk):
    """{name: (microphone, reference)} of every case, plus what the
    figures need: "speech" (the double talk's talker), "scale" (its gain
    over jfk.wav), "near" (the near-end talker alone, in silence) and
    "talker_length"."""
    n = len(jfk) + 64000
    near = np.zeros(n)
    near[32000:32000 + len(jfk)] = jfk
    rng = np.random.default_rng(1234)
    quiet = rng.normal(0, 0.01, n)
    echo = np.zeros(n)
    echo[300:] = 0.1 * quiet[:-300]

    m = len(mic)
    speech = np.zeros(m)
    seg = jfk[:m - TALKER_START]
    speech[TALKER_START:TALKER_START + len(seg)] = seg
    scale = np.sqrt(np.mean(mic[TALKER_START:] ** 2) / np.mean(seg ** 2))
    speech *= scale
    return dict(
        far=(mic, ref),
        near_silent=(as_stored(near), as_stored(np.zeros(n))),
        near_quiet=(as_stored(near + echo), as_stored(quiet)),
        double=(as_stored(mic + speech), ref),
        speech=speech, scale=scale, near=as_stored(near), talker_length=len(seg))


# The echo mode's targets on these cases: (figure, at least); the speed
# target, which only the program's run measures, apart.
TARGETS = [("far-end single talk ERLE, dB", 36.0), ("near-end alone re-encoded exactly", True),
           ("double talk ERLE before the near-end talker, dB", 30.0), ("double talk near-end SI-SDR, dB", 10.0)]
SPEED_TARGET = ("speed, times real time (model loading included)", 50)


def figures(c, out, applied):
    """(lines of figures, the targets' figures by name) from the outputs
    (`out`, by case name) and whether echo removal was applied
    (`applied`)."""
    lines = []
    mic = c["far"][0]
    far = db(mic, out["far"])
    lines.append(f"far-end single talk ERLE: {far:.1f} dB (applied {applied['far']})")
    near = c["near"]
    exact = np.array_equal(np.round(out["near_silent"] * 32767), np.round(near * 32767))
    lines.append(f"near-end alone, silent reference: level change {db(out['near_silent'], near):+.2f} dB, "
                 f"applied {applied['near_silent']}, re-encoded exactly {exact}")
    lines.append(f"near-end alone, quiet reference: level change {db(out['near_quiet'], c['near_quiet'][0]):+.2f} dB, "
                 f"applied {applied['near_quiet']}")
    dt, speech, y = c["double"][0], c["speech"], out["double"]
    # The peers' figure: ERLE over the 2 s before the near-end talker.
    before = db(dt[:TALKER_START], y[:TALKER_START])
    lines.append(f"double talk ERLE before the near-end talker: {before:.1f} dB")
    far_only = ~np.convolve(speaking(speech, c["scale"]), np.ones(5), "same").astype(bool)
    lines.append(f"double talk ERLE where only the far end talks: "
                 f"{db(frames(dt)[far_only], frames(y)[far_only]):.1f} dB ({far_only.sum() / 10:.1f} s)")
    # jfk.wav's pauses hold its own room noise, which belongs to the near
    # end: an output that removes all echo and keeps the near-end track
    # whole scores this much on the line above.
    lines.append(f"  (the same with the near-end track kept whole and no echo left: "
                 f"{db(frames(dt)[far_only], frames(speech)[far_only]):.1f} dB)")
    span = slice(TALKER_START, TALKER_START + c["talker_length"])
    a = np.dot(y[span], speech[span]) / np.dot(speech[span], speech[span])
    sdr = si_sdr(y[span], speech[span])
    lines.append(f"double talk near-end SI-SDR: {sdr:.1f} dB "
                 f"(input {si_sdr(dt[span], speech[span]):.1f} dB), talker level {20 * np.log10(a):+.2f} dB")
    values = [round(far, 1), bool(exact and not applied["near_silent"]), round(before, 1), round(sdr, 1)]
    return lines, dict(zip([name for name, _ in TARGETS], values))


def target_lines(values, targets=TARGETS):
    """One line per target: its figure, the target and whether it is met."""
    def wanted(least):
        return "must hold" if isinstance(least, bool) else f"at least {least}"
    return [f"target {name}: {values[name]} ({wanted(least)}): {'met' if values[name] >= least else 'NOT MET'}"
            for name, least in targets]


def double_talk_parts(c, mask_step):
    """Splits the double talk's output error into what the gains do to the
    talker and the echo they leave: the gains are recorded on the double
    talk and replayed on the talker alone and on the echo alone (the rest
    of the pipeline is linear). Returns the line of figures, relative to
    the talker's kept part, over the talker's span and over its frames
    that speak."""
    import echo_design
    import simulate_echo
    dt, ref = (x.astype(np.float32) for x in c["double"])
    speech = c["speech"].astype(np.float32)
    lag = simulate_echo.estimate_delay(dt, ref)
    aligned = simulate_echo.align(dt, ref, lag)
    masks = []

    def recording(ops, mic_mag, state, ref_mag):
        mask, state = mask_step(ops, mic_mag, state, ref_mag)
        masks.append(mask)
        return mask, state

    def replaying():
        block = iter(masks)
        return lambda ops, mic_mag, state, ref_mag: (next(block), state)

    talker, echo = np.zeros(len(dt)), np.zeros(len(dt))
    for start, end in simulate_echo.ranges_of(aligned):
        masks.clear()
        simulate_echo.run_range(dt[start:end], aligned[start:end], recording, echo_design.time_step)
        for part, out in ((speech, talker), ((dt - speech).astype(np.float32), echo)):
            out[start:end] = simulate_echo.run_range(part[start:end], aligned[start:end], replaying(),
                                                     echo_design.time_step)
    span = slice(TALKER_START, TALKER_START + c["talker_length"])
    s, kept, left = speech[span].astype(np.float64), talker[span], echo[span]
    a = np.dot(kept, s) / np.dot(s, s)
    distortion = kept - a * s
    power = np.sum((a * s) ** 2)
    speaks = speaking(s, c["scale"])
    return (f"double talk parts: talker level {20 * np.log10(a):+.2f} dB, talker distortion "
            f"{10 * np.log10(np.sum(distortion ** 2) / power):.1f} dB "
            f"({10 * np.log10(np.sum(frames(distortion)[speaks] ** 2) / power):.1f} dB where it speaks), "
            f"echo left {10 * np.log10(np.sum(left ** 2) / power):.1f} dB")


def read_inputs():
    if not os.path.isfile(MIC) or not os.path.isfile(REF):
        sys.exit(f"the shared echo recordings are missing from {AEC}; "
                 "set QUORVEL_SHARED_DATA_DIR to the folder holding aec/")
    return (echo_corpus.read_wav(MIC).astype(np.float64), echo_corpus.read_wav(REF).astype(np.float64),
            echo_corpus.read_wav(echo_corpus.JFK).astype(np.float64))


def main():
    import echo_mask_design
    import echo_refined_mask
    import simulate_echo
    parser = argparse.ArgumentParser()
    parser.add_argument("--refined", metavar="WEIGHTS",
                        help="model 1 refined by the trained network with these weights (train_echo_refined.py)")
    parser.add_argument("--parts", action="store_true",
                        help="also split the double talk's output error into talker distortion and echo left")
    args = parser.parse_args()
    step = echo_mask_design.mask_step
    if args.refined:
        step = echo_refined_mask.make_mask_step(echo_refined_mask.load_weights(args.refined))
    c = cases(*read_inputs())
    names = ["far", "near_silent", "near_quiet", "double"]
    pairs = [(c[k][0].astype(np.float32), c[k][1].astype(np.float32)) for k in names]
    outs, lags = simulate_echo.cancel_batch(pairs, step)
    applied = {k: lag is not None for k, lag in zip(names, lags)}
    lines, values = figures(c, dict(zip(names, [o.astype(np.float64) for o in outs])), applied)
    if args.parts:
        lines.append(double_talk_parts(c, step))
    print("\n".join(lines + target_lines(values)))


if __name__ == "__main__":
    main()
