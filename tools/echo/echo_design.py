"""The echo suppressor itself, written against echo_graph's op layer.

mask_step (model 1) sees the magnitudes of the microphone block and of the
aligned reference block. The reference runs 480 samples (3.75 hops) ahead
of its echo, so the model keeps a short history of reference band powers
in its state and estimates the echo power of each band from it:

  state = [history of NB band powers over HISTORY hops | slow tail of older
           powers | log echo-path gain per band | smoothed mic band power |
           smoothed unit-gain echo estimate | spare]

The echo-path gain of a band follows a low quantile of mic / reference
band power, which makes it insensitive to near-end speech (that only ever
raises the ratio). The gain per bin then removes what the echo estimate
explains, and a band whose microphone power the echo estimate covers
entirely is closed.

time_step (model 2, spectral_time_step below) rebuilds from a 480-sample
delay line in its state the reference block that lines up with the echo of
the current block, removes the echo model 1 left bin by bin with its own
per-band gain, and applies the synthesis window for the overlap-add of
blocks moved by 128.
"""
import numpy as np

BLOCK = 512
BINS = 257
HOP = 128
STATE = 512

NB = 32          # bands
HISTORY = 11     # hops of reference history (88 ms)

# Periodic Hann: four copies moved by 128 sum to 2, so half of it makes the
# overlap-add of unwindowed blocks exact.
SYNTHESIS = (0.5 * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(BLOCK) / BLOCK))).astype(np.float32)

PARAMS = dict(
    direct_first=2,     # first history hop that can hold the direct path
    direct_last=6,      # last one
    decay_per_hop=0.7,  # reverberant weight per hop after the direct path
    tail_keep=0.85,     # slow tail: kept fraction per hop
    tail_weight=0.5,
    gain_init=1.0,      # echo-path power gain before any adaptation
    gain_up=0.002,      # log step up when mic/ref ratio is above the gain
    gain_quantile=0.7,  # the tracked quantile
    smooth=0.9,         # smoothing of the band powers the ratio is taken of
    active_floor=1e-6,  # band reference power below which no adaptation
    oversub=4.0,        # per-bin over-subtraction of the echo estimate
    band_close=2.0,     # close a band when mic power < band_close * echo estimate
    floor=0.0,
)


def band_edges():
    # About 250 Hz-wide bands at the top, finer at the bottom: bin edges grow
    # quadratically.
    x = np.linspace(0, 1, NB + 1)
    edges = np.round(1 + (BINS - 1) * (0.35 * x + 0.65 * x ** 2)).astype(int)
    edges[0] = 0
    edges[-1] = BINS
    for i in range(1, NB + 1):
        edges[i] = max(edges[i], edges[i - 1] + 1)
    return edges


def pooling():
    edges = band_edges()
    pool = np.zeros((BINS, NB), np.float32)
    for b in range(NB):
        pool[edges[b]:edges[b + 1], b] = 1.0
    widths = pool.sum(axis=0)
    # Band power back to per-bin average power.
    expand = (pool / widths).T.astype(np.float32)
    return pool, expand


def history_template(p):
    w = np.zeros(HISTORY, np.float32)
    for d in range(HISTORY):
        hop = d + 1  # history slot d holds the reference of d + 1 hops ago
        if hop < p["direct_first"]:
            w[d] = 0.0
        elif hop <= p["direct_last"]:
            w[d] = 1.0
        else:
            w[d] = p["decay_per_hop"] ** (hop - p["direct_last"])
    return np.repeat(w, NB)[None, :].astype(np.float32)


def passthrough_mask_step(ops, mic_mag, state, ref_mag):
    """Gain 1 everywhere: with time_step the pair reproduces its input."""
    mic = ops.reshape(mic_mag, [1, BINS])
    gain = ops.add(ops.mul(mic, ops.const(0.0)), ops.const(1.0))
    return ops.reshape(gain, [1, 1, BINS]), state


def mask_step(ops, mic_mag, state, ref_mag, p=PARAMS):
    pool, expand = pooling()
    c = ops.const
    eps = c(1e-10)
    mic = ops.reshape(mic_mag, [1, BINS])
    ref = ops.reshape(ref_mag, [1, BINS])
    s = ops.reshape(state, [1, STATE])
    hist = ops.cols(s, 0, NB * HISTORY)
    tail = ops.cols(s, NB * HISTORY, NB * (HISTORY + 1))
    gain_log = ops.cols(s, NB * (HISTORY + 1), NB * (HISTORY + 2))
    mic_smooth = ops.cols(s, NB * (HISTORY + 2), NB * (HISTORY + 3))
    est_smooth = ops.cols(s, NB * (HISTORY + 3), NB * (HISTORY + 4))
    spare = ops.cols(s, NB * (HISTORY + 4), STATE)

    mic_pow = ops.mul(mic, mic)
    mic_band = ops.matmul(mic_pow, c(pool))
    ref_band = ops.matmul(ops.mul(ref, ref), c(pool))

    # Unit-gain echo estimate: the largest weighted past reference power.
    weighted = ops.reshape(ops.mul(hist, c(history_template(p))), [1, HISTORY, NB])
    direct = ops.reshape(ops.reduce_max(weighted, 1), [1, NB])
    reference_est = ops.max(direct, ops.mul(tail, c(p["tail_weight"])))

    # Echo-path gain (log domain) follows a low quantile of the ratio.
    gain = ops.exp(gain_log)  # state starts at 0 -> exp(0) = 1 = gain_init
    a = p["smooth"]
    next_mic_smooth = ops.add(ops.mul(mic_smooth, c(a)), ops.mul(mic_band, c(1 - a)))
    next_est_smooth = ops.add(ops.mul(est_smooth, c(a)), ops.mul(reference_est, c(1 - a)))
    ratio = ops.div(next_mic_smooth, ops.add(next_est_smooth, eps))
    above = ops.greater(ratio, gain)
    active = ops.greater(reference_est, c(p["active_floor"]))
    up = p["gain_up"]
    down = up * (1 - p["gain_quantile"]) / p["gain_quantile"]
    step = ops.sub(ops.mul(above, c(up + down)), c(down))
    next_gain_log = ops.add(gain_log, ops.mul(step, active))

    echo_band = ops.mul(reference_est, gain)
    echo_bin = ops.matmul(echo_band, c(expand))

    # Per bin: remove what the echo explains; close echo-dominated bands.
    residual = ops.sub(mic_pow, ops.mul(echo_bin, c(p["oversub"])))
    bin_gain = ops.sqrt(ops.div(ops.max(residual, c(0.0)), ops.add(mic_pow, eps)))
    open_band = ops.greater(mic_band, ops.mul(echo_band, c(p["band_close"])))
    open_bin = ops.matmul(open_band, c(pool.T.copy()))
    mask = ops.max(ops.mul(bin_gain, open_bin), c(p["floor"]))

    # History: newest first; the hop falling out feeds the slow tail.
    oldest = ops.cols(hist, NB * (HISTORY - 1), NB * HISTORY)
    next_hist = ops.concat([ref_band, ops.cols(hist, 0, NB * (HISTORY - 1))])
    next_tail = ops.add(ops.mul(tail, c(p["tail_keep"])), ops.mul(oldest, c(1 - p["tail_keep"])))
    next_state = ops.concat([next_hist, next_tail, next_gain_log, next_mic_smooth,
                             next_est_smooth, spare])
    return ops.reshape(mask, [1, 1, BINS]), ops.reshape(next_state, [1, 2, 128, 2])


def synthesis_time_step(ops, frame, state, ref_block):
    """The synthesis window only (the pass-through pair's model 2)."""
    block = ops.reshape(frame, [1, BLOCK])
    out = ops.mul(block, ops.const(SYNTHESIS))
    return ops.reshape(out, [1, 1, BLOCK]), state


TIME_PARAMS = dict(
    gain_up=0.002,
    gain_quantile=0.7,
    active_floor=1e-6,
    oversub=3.0,
)
LEAD = 480  # samples the aligned reference runs ahead of its echo
DELAY_LINE = BLOCK - 32  # reference samples kept from before the block (480)


def dft_matrices():
    n = np.arange(BLOCK)[:, None]
    k = np.arange(BINS)[None, :]
    ang = 2 * np.pi * n * k / BLOCK
    cos, sin = np.cos(ang).astype(np.float32), (-np.sin(ang)).astype(np.float32)
    # Inverse of a real spectrum: x[n] = sum_k w_k (re cos + ... ) / N.
    w = np.full(BINS, 2.0)
    w[0] = w[-1] = 1.0
    icos = (w[:, None] * np.cos(ang.T) / BLOCK).astype(np.float32)
    isin = (-w[:, None] * np.sin(ang.T) / BLOCK).astype(np.float32)
    return cos, sin, icos, isin


def spectral_time_step(ops, frame, state, ref_block, p=TIME_PARAMS):
    """Second stage: the reference block that lines up with the echo in
    this block (480 samples back) is rebuilt from a delay line in the state,
    and the echo left after model 1 is removed bin by bin."""
    c = ops.const
    eps = c(1e-10)
    pool, expand = pooling()
    cos, sin, icos, isin = dft_matrices()
    x = ops.reshape(frame, [1, BLOCK])
    r = ops.reshape(ref_block, [1, BLOCK])
    s = ops.reshape(state, [1, STATE])
    line = ops.cols(s, 0, DELAY_LINE)          # reference samples [e-992, e-512)
    gain_log = ops.cols(s, DELAY_LINE, STATE)  # NB values
    aligned = ops.concat([line, ops.cols(r, 0, BLOCK - DELAY_LINE)])

    cos, sin = c(cos), c(sin)
    re, im = ops.matmul(x, cos), ops.matmul(x, sin)
    mic_pow = ops.add(ops.mul(re, re), ops.mul(im, im))
    are, aim = ops.matmul(aligned, cos), ops.matmul(aligned, sin)
    ref_pow = ops.add(ops.mul(are, are), ops.mul(aim, aim))

    mic_band = ops.matmul(mic_pow, c(pool))
    ref_band = ops.matmul(ref_pow, c(pool))
    gain = ops.exp(gain_log)
    ratio = ops.div(mic_band, ops.add(ref_band, eps))
    above = ops.greater(ratio, gain)
    active = ops.greater(ref_band, c(p["active_floor"]))
    up = p["gain_up"]
    down = up * (1 - p["gain_quantile"]) / p["gain_quantile"]
    next_gain_log = ops.add(gain_log, ops.mul(ops.sub(ops.mul(above, c(up + down)), c(down)), active))

    echo_bin = ops.mul(ref_pow, ops.matmul(gain, c(pool.T.copy())))
    residual = ops.sub(mic_pow, ops.mul(echo_bin, c(p["oversub"])))
    g = ops.sqrt(ops.div(ops.max(residual, c(0.0)), ops.add(mic_pow, eps)))
    out = ops.add(ops.matmul(ops.mul(re, g), c(icos)), ops.matmul(ops.mul(im, g), c(isin)))
    out = ops.mul(out, c(SYNTHESIS))

    # The delay line moves by one hop: drop 128 old samples, take the first
    # 128 of this block.
    next_line = ops.concat([ops.cols(line, HOP, DELAY_LINE), ops.cols(r, 0, HOP)])
    next_state = ops.concat([next_line, next_gain_log])
    return ops.reshape(out, [1, 1, BLOCK]), ops.reshape(next_state, [1, 2, 128, 2])


time_step = spectral_time_step
