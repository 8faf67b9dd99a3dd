#!/usr/bin/python3
"""Measures the echo mode of QuorvelSTTServer; one line per figure.

    /usr/bin/python3 bench/echo_quality.py [path/to/QuorvelSTTServer]

Scenarios (16 kHz, built in a temporary directory):
  far-end single talk: the shared real recording (mic holds only echo);
  near-end alone: jfk.wav in silence, with a silent reference and with a
    quiet reference (-40 dBFS noise) that reaches the mic 20 dB lower;
  double talk: the real far-end echo plus jfk.wav at equal level from 2 s.
Speed: wall time of the far-end run (model loading included) against the
recording's length, best of 5; also the process's CPU time (user + system),
which a busy machine disturbs less.

    /usr/bin/python3 bench/echo_quality.py --conditions [path/to/QuorvelSTTServer]

instead runs the program on the wide synthetic corpus of
tools/echo/echo_conditions.py (held-out seed) and prints its figures per
condition: delay, echo level, path kind and correlation peak.
"""
import os
import resource
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AEC = "/work/shared/data/aec"
JFK = os.path.join(ROOT, "deps/whisper.cpp/bindings/go/samples/jfk.wav")


def read(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64) / 32767.0


def write(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.clip(np.round(x * 32767), -32768, 32767).astype("<i2").tobytes())


def run(server, mic, ref, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    p = subprocess.run([server, "--cancel-echo", mic, ref, out], capture_output=True, text=True)
    elapsed = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if p.returncode != 0:
        sys.exit(f"echo mode failed: {p.stderr}")
    applied = '"applied":true' in p.stdout
    return (read(out) if applied else read(mic)), applied, (elapsed, cpu), p.stdout.strip()


def db(a, b):
    return 10 * np.log10(np.sum(a ** 2) / max(np.sum(b ** 2), 1e-20))


def si_sdr(y, s):
    a = np.dot(y, s) / np.dot(s, s)
    return 10 * np.log10(np.sum((a * s) ** 2) / np.sum((y - a * s) ** 2))


def conditions(server):
    sys.path.insert(0, os.path.join(ROOT, "tools", "echo"))
    import echo_conditions
    examples = echo_conditions.wide_set(2 * echo_conditions.echo_corpus.WIDE_CELLS,
                                        echo_conditions.REPORT_SEED)
    single, double, applied, applied_dt = [], [], [], []
    with tempfile.TemporaryDirectory() as d:
        p = lambda name: os.path.join(d, name)  # noqa: E731
        for e in examples:
            write(p("ref.wav"), e["ref"])
            for mic, outs, flags in [(e["mic"], single, applied), (e["mic"] + e["near"], double, applied_dt)]:
                write(p("mic.wav"), mic)
                out, was_applied, _, _ = run(server, p("mic.wav"), p("ref.wav"), p("out.wav"))
                outs.append(out)
                flags.append(was_applied)
    print(echo_conditions.report(echo_conditions.rows_of(examples, single, double, applied, applied_dt)))


def main():
    args = [a for a in sys.argv[1:] if a != "--conditions"]
    server = args[0] if args else os.path.join(ROOT, "build/default/bin/QuorvelSTTServer")
    if "--conditions" in sys.argv[1:]:
        conditions(server)
        return
    mic_path = os.path.join(AEC, "farend-singletalk-mic.wav")
    ref_path = os.path.join(AEC, "farend-singletalk-reference.wav")
    mic = read(mic_path)
    jfk = read(JFK)
    with tempfile.TemporaryDirectory() as d:
        p = lambda name: os.path.join(d, name)  # noqa: E731
        out, applied, _, _ = run(server, mic_path, ref_path, p("o1.wav"))
        print(f"far-end single talk ERLE: {db(mic, out):.1f} dB (applied {applied})")

        times = [run(server, mic_path, ref_path, p("o1.wav"))[2] for _ in range(5)]
        seconds = len(mic) / 16000
        wall = min(t for t, _ in times)
        cpu = min(c for _, c in times)
        print(f"speed: {wall:.3f} s for {seconds:.2f} s of audio, "
              f"{seconds / wall:.0f}x real time (CPU time {cpu:.3f} s, {seconds / cpu:.0f}x)")

        # Near-end talker alone.
        n = len(jfk) + 64000
        near = np.zeros(n)
        near[32000:32000 + len(jfk)] = jfk
        write(p("near.wav"), near)
        write(p("silent.wav"), np.zeros(n))
        out, applied, _, _ = run(server, p("near.wav"), p("silent.wav"), p("o2.wav"))
        exact = np.array_equal(np.round(out * 32767), np.round(near * 32767))
        print(f"near-end alone, silent reference: level change {db(out, near):+.2f} dB, "
              f"applied {applied}, re-encoded exactly {exact}")

        rng = np.random.default_rng(1234)
        quiet = rng.normal(0, 0.01, n)
        echo = np.zeros(n)
        echo[300:] = 0.1 * quiet[:-300]
        write(p("nearq.wav"), near + echo)
        write(p("quiet.wav"), quiet)
        mixed = read(p("nearq.wav"))
        out, applied, _, _ = run(server, p("nearq.wav"), p("quiet.wav"), p("o3.wav"))
        print(f"near-end alone, quiet reference: level change {db(out, mixed):+.2f} dB, "
              f"applied {applied}")

        # Double talk.
        m = len(mic)
        speech = np.zeros(m)
        seg = jfk[:m - 32000]
        speech[32000:32000 + len(seg)] = seg
        scale = np.sqrt(np.mean(mic[32000:] ** 2) / np.mean(seg ** 2))
        speech *= scale
        write(p("dt.wav"), mic + speech)
        dt = read(p("dt.wav"))
        out, applied, _, _ = run(server, p("dt.wav"), ref_path, p("o4.wav"))
        # The peers' figure: ERLE over the 2 s before the near-end talker.
        print(f"double talk ERLE before the near-end talker: "
              f"{db(dt[:32000], out[:32000]):.1f} dB")
        frames = lambda x: x[:m // 1600 * 1600].reshape(-1, 1600)  # noqa: E731
        talking = np.sqrt(np.mean(frames(speech) ** 2, 1)) > 0.03 * scale
        far_only = ~np.convolve(talking, np.ones(5), "same").astype(bool)
        print(f"double talk ERLE where only the far end talks: "
              f"{db(frames(dt)[far_only], frames(out)[far_only]):.1f} dB "
              f"({far_only.sum() / 10:.1f} s)")
        # jfk.wav's pauses hold its own room noise, which belongs to the near
        # end: an output that removes all echo and keeps the near-end track
        # whole scores this much on the line above.
        print(f"  (the same with the near-end track kept whole and no echo left: "
              f"{db(frames(dt)[far_only], frames(speech)[far_only]):.1f} dB)")
        span = slice(32000, 32000 + len(seg))
        print(f"double talk near-end SI-SDR: {si_sdr(out[span], speech[span]):.1f} dB "
              f"(input {si_sdr(dt[span], speech[span]):.1f} dB)")


if __name__ == "__main__":
    main()
