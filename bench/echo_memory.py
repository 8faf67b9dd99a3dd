#!/usr/bin/python3
"""Measures the peak memory and run time of the echo mode on long recordings.

    /usr/bin/python3 bench/echo_memory.py [--minutes 30,120] [--rate 48000]
                                          [path/to/QuorvelSTTServer]

For each length it writes a microphone and a reference track (mono PCM16 at
the given rate) to a temporary directory: the reference holds 10 s of noise
bursts every 2 minutes and silence between them, the microphone hears it
35 ms later at half level over a faint noise floor. It then runs
"--cancel-echo" once and prints the child's peak resident memory (maximum
RSS as /usr/bin/time reports it), its wall and CPU time, and its report line. Memory that
grows with the length shows as a growing peak; echo removal held in blocks
stays flat.
"""
import argparse
import os
import subprocess
import tempfile
import time
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BURST_SECONDS = 10
BURST_PERIOD_SECONDS = 120
DELAY_SECONDS = 0.035
PIECE_SECONDS = 60


def write_pair(directory, minutes, rate):
    """Writes mic.wav and ref.wav a minute at a time; returns their paths."""
    rng = np.random.default_rng(7)
    mic_path = os.path.join(directory, "mic.wav")
    ref_path = os.path.join(directory, "ref.wav")
    delay = int(round(DELAY_SECONDS * rate))
    piece = PIECE_SECONDS * rate
    total = int(minutes * 60 * rate)
    with wave.open(mic_path, "wb") as mic, wave.open(ref_path, "wb") as ref:
        for w in (mic, ref):
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
        tail = np.zeros(delay)
        for start in range(0, total, piece):
            n = min(piece, total - start)
            t = (start + np.arange(n)) / rate
            active = (t % BURST_PERIOD_SECONDS) < BURST_SECONDS
            r = np.where(active, rng.normal(0.0, 0.1, n), 0.0)
            delayed = np.concatenate([tail, r])[:n]
            tail = np.concatenate([tail, r])[n:]
            m = 0.5 * delayed + rng.normal(0.0, 0.0005, n)
            for w, x in ((ref, r), (mic, m)):
                w.writeframes(np.clip(np.round(x * 32767), -32768, 32767).astype("<i2").tobytes())
    return mic_path, ref_path


def run(server, mic, ref, out, directory):
    """Runs the echo mode under /usr/bin/time, which reports the peak memory
    of that program alone (a child forked from this interpreter would first
    count the interpreter's own pages)."""
    usage_path = os.path.join(directory, "usage.txt")
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-o", usage_path, "-f", "%M %U %S",
                        server, "--cancel-echo", mic, ref, out], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    with open(usage_path) as f:
        peak_kib, user, system = f.read().split()[-3:]
    return p.returncode, int(peak_kib), float(user) + float(system), elapsed, \
        p.stdout.strip() or p.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server", nargs="?",
                        default=os.path.join(ROOT, "build/default/bin/QuorvelSTTServer"))
    parser.add_argument("--minutes", default="30,120",
                        help="comma-separated recording lengths in minutes")
    parser.add_argument("--rate", type=int, default=48000, help="sample rate of both tracks")
    args = parser.parse_args()
    for minutes in [float(m) for m in args.minutes.split(",")]:
        with tempfile.TemporaryDirectory() as d:
            mic, ref = write_pair(d, minutes, args.rate)
            status, peak_kib, cpu, elapsed, text = run(args.server, mic, ref,
                                                       os.path.join(d, "out.wav"), d)
            peak_mib = peak_kib / 1024
            print(f"{minutes:g} min at {args.rate} Hz: exit {status}, peak memory {peak_mib:.0f} MiB, "
                  f"wall {elapsed:.1f} s, CPU {cpu:.1f} s")
            print(f"  {text}")


if __name__ == "__main__":
    main()
