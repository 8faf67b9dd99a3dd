#!/usr/bin/python3
"""Measures the echo mode of QuorvelSTTServer; one line per figure.

    /usr/bin/python3 bench/echo_quality.py [path/to/QuorvelSTTServer]

Scenarios (16 kHz, tools/echo/echo_shared_cases.py, built in a temporary
directory):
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
    sys.path.insert(0, os.path.join(ROOT, "tools", "echo"))
    import echo_shared_cases as shared
    c = shared.cases(*shared.read_inputs())
    out, applied = {}, {}
    with tempfile.TemporaryDirectory() as d:
        p = lambda name: os.path.join(d, name)  # noqa: E731
        for name in ["far", "near_silent", "near_quiet", "double"]:
            if name == "far":
                mic, ref = shared.MIC, shared.REF
            else:
                mic, ref = p(name + "-mic.wav"), p(name + "-ref.wav")
                write(mic, c[name][0])
                write(ref, c[name][1])
            out[name], applied[name], _, _ = run(server, mic, ref, p(name + "-out.wav"))
        lines, values = shared.figures(c, out, applied)
        print(lines[0])
        times = [run(server, shared.MIC, shared.REF, p("far-out.wav"))[2] for _ in range(5)]
        seconds = len(c["far"][0]) / 16000
        wall = min(t for t, _ in times)
        cpu = min(t for _, t in times)
        print(f"speed: {wall:.3f} s for {seconds:.2f} s of audio, "
              f"{seconds / wall:.0f}x real time (CPU time {cpu:.3f} s, {seconds / cpu:.0f}x)")
        print("\n".join(lines[1:]))
    values[shared.SPEED_TARGET[0]] = round(seconds / wall)
    print("\n".join(shared.target_lines(values, shared.TARGETS + [shared.SPEED_TARGET])))


if __name__ == "__main__":
    main()
