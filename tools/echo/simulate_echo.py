"""Runs the echo mode's pipeline in numpy with the echo models' designs,
for checking a design without building the program. Mirrors cancel_echo:
delay estimate, aligned reference, activity ranges, blocks of 512 moved by
128, cross-fade, 16-bit output."""
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
from echo_graph import NumpyOps  # noqa: E402


LEAD = 480  # samples the aligned reference runs ahead of its echo


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1 and w.getframerate() == 16000
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32767.0


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(quantize(x).astype("<i2").tobytes())


def quantize(x):
    return np.trunc(np.clip(x, -1, 1) * np.float32(32767)).astype(np.int16)


def lag_candidates(mic, ref):
    """(lag, normalised correlation peak) of every accepted 2 s window."""
    n = min(len(mic), len(ref))
    lags = []
    for w in range(0, n - 32000 + 1, 16000):
        er = float(np.sum(ref[w:w + 32000].astype(np.float64) ** 2))
        em = float(np.sum(mic[w:w + 32000].astype(np.float64) ** 2))
        if np.sqrt(er / 32000) < 0.001 or np.sqrt(em / 32000) < 0.0001:
            continue
        a = np.zeros(131072)
        a[:32000] = mic[w:w + 32000]
        b = np.zeros(131072)
        idx = np.arange(46400) + w - 9600
        ok = (idx >= 0) & (idx < len(ref))
        b[:46400][ok] = ref[idx[ok]]
        c = np.fft.irfft(np.conj(np.fft.rfft(a)) * np.fft.rfft(b), 131072)
        v = np.abs(c[:14401]) / np.sqrt(em * er)
        k = int(np.argmax(v))
        if v[k] >= 0.12:
            lags.append((9600 - k, v[k]))
    return lags


def estimate_delay(mic, ref):
    n = min(len(mic), len(ref))
    if n < 32000:
        return None
    lags = lag_candidates(mic, ref)
    if not lags:
        return None
    s = sorted(l for l, _ in lags)
    med = s[len(s) // 2]
    match = [p for l, p in lags if abs(l - med) <= 240]
    if len(match) < 2 or 2 * len(match) < len(lags):
        return None
    return med


def ranges_of(aligned):
    m = len(aligned)
    out = []
    for i in range(0, (m + 1599) // 1600):
        chunk = aligned[i * 1600:(i + 1) * 1600]
        if np.sqrt(np.mean(chunk.astype(np.float32) ** 2)) < 0.001:
            continue
        start, end = max(i - 10, 0) * 1600, min((i + 11) * 1600, m)
        if out and start <= out[-1][1]:
            out[-1][1] = end
        else:
            out.append([start, end])
    return out


def run_range(x, r, mask_step, time_step):
    ops = NumpyOps()
    px = np.concatenate([np.zeros(384, np.float32), x, np.zeros(768, np.float32)])
    pr = np.concatenate([np.zeros(384, np.float32), r, np.zeros(768, np.float32)])
    s1 = np.zeros((1, 2, 128, 2), np.float32)
    s2 = np.zeros((1, 2, 128, 2), np.float32)
    out = np.zeros(len(px), np.float32)
    ola = np.zeros(512, np.float32)
    for b in range(len(px) // 128):
        end = 128 * (b + 1)
        mb = px[max(0, end - 512):end]
        rb = pr[max(0, end - 512):end]
        mb = np.concatenate([np.zeros(512 - len(mb), np.float32), mb])
        rb = np.concatenate([np.zeros(512 - len(rb), np.float32), rb])
        ms = np.fft.rfft(mb)
        rs = np.fft.rfft(rb)
        mask, s1 = mask_step(ops, np.abs(ms).astype(np.float32)[None, None],
                             s1, np.abs(rs).astype(np.float32)[None, None])
        frame = (np.fft.irfft(ms * mask.reshape(-1), 512) / 512 * 512).astype(np.float32)
        ola = np.concatenate([ola[128:], np.zeros(128, np.float32)])
        y, s2 = time_step(ops, frame[None, None], s2, rb[None, None].astype(np.float32))
        ola += y.reshape(-1)
        out[128 * b:128 * b + 128] = ola[:128]
    return out[768:768 + len(x)]


def cancel(mic, ref, mask_step=echo_mask_design.mask_step, time_step=echo_design.time_step):
    """Returns (output or None when not applied, processed samples)."""
    lag = estimate_delay(mic, ref)
    if lag is None:
        return None, 0
    shift = lag - 480
    aligned = np.zeros(len(mic), np.float32)
    idx = np.arange(len(mic)) - shift
    ok = (idx >= 0) & (idx < len(ref))
    aligned[ok] = ref[idx[ok]]
    out = mic.copy()
    processed = 0
    for start, end in ranges_of(aligned):
        cleaned = run_range(mic[start:end], aligned[start:end], mask_step, time_step)
        L = end - start
        fade = min(max(L // 2, 1), 160)
        d = np.minimum(np.arange(L), L - 1 - np.arange(L))
        w = np.minimum(d / fade, 1.0).astype(np.float32)
        out[start:end] = (1 - w) * out[start:end] + w * cleaned
        processed += L
    return quantize(out).astype(np.float32) / 32767.0, processed


class BatchOps(NumpyOps):
    """NumpyOps over a batch of independent streams in the leading axis:
    reshapes keep it, so one graph step runs every stream at once."""

    def reshape(self, a, shape):
        return a.reshape((a.shape[0],) + tuple(shape[1:]))

    def matmul(self, a, b):
        # One matrix product for the whole batch instead of one per lane.
        if b.ndim != 2:
            return super().matmul(a, b)
        flat = a.reshape(-1, a.shape[-1]) @ b
        return flat.reshape(a.shape[:-1] + (b.shape[1],)).astype(np.float32)


def run_ranges_batched(pieces, mask_step, time_step):
    """run_range over many (mic, aligned reference) pieces at once, each
    with its own fresh state: the pieces, padded like run_range pads them,
    are laid end to end in per-lane streams that reset their state where a
    piece starts, and the lanes run together. Returns the cleaned pieces."""
    lanes = min(len(pieces), 64)
    order = sorted(range(len(pieces)), key=lambda i: -len(pieces[i][0]))
    lane_of, lane_len = [[] for _ in range(lanes)], [0] * lanes
    for i in order:  # longest first onto the shortest lane
        k = int(np.argmin(lane_len))
        lane_of[k].append(i)
        lane_len[k] += -(-(len(pieces[i][0]) + 1152) // 128) * 128
    total = max(lane_len) if lanes else 0
    px = np.zeros((lanes, total + 384), np.float32)
    pr = np.zeros((lanes, total + 384), np.float32)
    reset = np.zeros((lanes, total // 128), bool)
    where = {}
    for k in range(lanes):
        t = 384  # 384 zeros in front: the first 512-sample window ends at 128
        for i in lane_of[k]:
            x, r = pieces[i]
            px[k, t + 384:t + 384 + len(x)] = x
            pr[k, t + 384:t + 384 + len(r)] = r
            reset[k, (t - 384) // 128] = True
            where[i] = (k, t + 768 - 384)
            t += -(-(len(x) + 1152) // 128) * 128
    ops = BatchOps()
    s1 = np.zeros((lanes, 2, 128, 2), np.float32)
    s2 = np.zeros((lanes, 2, 128, 2), np.float32)
    out = np.zeros((lanes, total), np.float32)
    ola = np.zeros((lanes, 512), np.float32)
    for b in range(total // 128):
        if reset[:, b].any():
            s1[reset[:, b]] = 0
            s2[reset[:, b]] = 0
            ola[reset[:, b]] = 0
        mb = px[:, 128 * b:128 * b + 512]
        rb = pr[:, 128 * b:128 * b + 512]
        ms = np.fft.rfft(mb, axis=-1)
        rs = np.fft.rfft(rb, axis=-1)
        mask, s1 = mask_step(ops, np.abs(ms).astype(np.float32)[:, None],
                             s1, np.abs(rs).astype(np.float32)[:, None])
        frame = np.fft.irfft(ms * mask.reshape(lanes, -1), 512, axis=-1).astype(np.float32)
        ola = np.concatenate([ola[:, 128:], np.zeros((lanes, 128), np.float32)], axis=1)
        y, s2 = time_step(ops, frame[:, None], s2, rb[:, None].astype(np.float32))
        ola += y.reshape(lanes, -1)
        out[:, 128 * b:128 * b + 128] = ola[:, :128]
    return [out[where[i][0], where[i][1]:where[i][1] + len(pieces[i][0])] for i in range(len(pieces))]


def align(mic, ref, lag):
    aligned = np.zeros(len(mic), np.float32)
    idx = np.arange(len(mic)) - (lag - 480)
    ok = (idx >= 0) & (idx < len(ref))
    aligned[ok] = ref[idx[ok]]
    return aligned


def blend(mic, ranges, cleaned):
    out = mic.copy()
    for (start, end), c in zip(ranges, cleaned):
        n = end - start
        fade = min(max(n // 2, 1), 160)
        d = np.minimum(np.arange(n), n - 1 - np.arange(n))
        w = np.minimum(d / fade, 1.0).astype(np.float32)
        out[start:end] = (1 - w) * out[start:end] + w * c
    return out


def cancel_batch(pairs, mask_step=echo_mask_design.mask_step, time_step=echo_design.time_step,
                 lags=None):
    """cancel() over many (mic, reference) pairs; `lags` (one per pair, None
    for no echo found) skips the delay estimate. Returns the outputs (the
    microphone where not applied) and the lags."""
    if lags is None:
        lags = [estimate_delay(m, r) for m, r in pairs]
    pieces, owners = [], []
    for j, ((mic, ref), lag) in enumerate(zip(pairs, lags)):
        if lag is None:
            continue
        aligned = align(mic, ref, lag)
        for start, end in ranges_of(aligned):
            pieces.append((mic[start:end], aligned[start:end]))
            owners.append((j, start, end))
    cleaned = run_ranges_batched(pieces, mask_step, time_step) if pieces else []
    outs = []
    for j, (mic, _) in enumerate(pairs):
        mine = [(k, (s, e)) for k, (o, s, e) in enumerate(owners) if o == j]
        if lags[j] is None:
            outs.append(quantize(mic).astype(np.float32) / 32767.0)
            continue
        out = blend(mic, [r for _, r in mine], [cleaned[k] for k, _ in mine])
        outs.append(quantize(out).astype(np.float32) / 32767.0)
    return outs, lags
