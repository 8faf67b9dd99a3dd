"""Model 1 with a per-bin reference history packed into its state.

The aligned reference runs 480 samples (3.75 hops) ahead of its echo, so
the echo in the current microphone block comes from the reference blocks
seen 3 and 4 hops earlier. Their per-bin powers are kept in the state as
8-bit logarithms, three to a float (integers below 2^24 are exact), in a
four-row queue. The echo estimate of a bin is the larger of the two,
scaled by a per-band echo-path gain that follows a quantile of the
microphone-to-estimate power ratio, plus a slow reverberation tail; the
mask removes what the estimate explains.
"""
import numpy as np

import echo_design

BINS = 257
NB = echo_design.NB
ROW = 86            # floats per packed row: 258 slots, 3 per float
ROWS = 4            # blocks 1..4 hops back
LOG_MIN, LOG_SPAN = -16.0, 26.0  # natural-log power range of the 8-bit code
STEP = LOG_SPAN / 255.0

S_ROWS = (0, ROW * ROWS)
S_GAIN = (S_ROWS[1], S_ROWS[1] + NB)
S_MIC = (S_GAIN[1], S_GAIN[1] + NB)
S_EST = (S_MIC[1], S_MIC[1] + NB)
S_TAIL = (S_EST[1], S_EST[1] + NB)
S_USED = S_TAIL[1]
assert S_USED <= 512

# Found by tune_echo_design.py on synthetic echo (random search, seeded).
PARAMS = dict(
    weight_3=0.32,      # hop-3 block in the echo estimate (max with hop 4)
    weight_4=0.30,
    tail_keep=0.68,     # reverberation tail: kept fraction per hop
    tail_weight=0.22,
    gain_up=0.047,      # log step of the echo-path gain per hop
    gain_quantile=0.49, # the quantile of the power ratio the gain follows
    smooth=0.3,         # smoothing of the band powers the ratio is taken of
    active_floor=1e-5,  # estimate band power below which the gain stays put
    oversub=12.0,       # over-subtraction of the echo estimate per bin
    band_close=0.61,    # close a band when mic power < band_close x echo estimate
    floor=0.0,
    exponent=1.0,       # the mask is the power ratio itself (0.5: its square root)
)


def pack(ops, q):
    """[1, 257] codes 0..255 -> [1, 86] floats."""
    padded = ops.concat([q, ops.const(np.zeros((1, 1), np.float32))])
    three = ops.reshape(padded, [1, ROW, 3])
    weights = ops.const(np.array([[[65536.0, 256.0, 1.0]]], np.float32))
    return ops.reshape(ops.reduce_sum(ops.mul(three, weights), 2), [1, ROW])


def unpack(ops, v, rows=1):
    """[1, 86 x rows] packed floats -> [1, 258 x rows] codes (each row's
    last code is padding)."""
    v3 = ops.reshape(v, [1, ROW * rows, 1])
    a = ops.floor(ops.mul(v3, ops.const(1.0 / 65536.0)))
    rest = ops.sub(v3, ops.mul(a, ops.const(65536.0)))
    b = ops.floor(ops.mul(rest, ops.const(1.0 / 256.0)))
    c = ops.sub(rest, ops.mul(b, ops.const(256.0)))
    return ops.reshape(ops.concat([a, b, c]), [1, 3 * ROW * rows])


def mask_step(ops, mic_mag, state, ref_mag, p=PARAMS):
    pool, expand = echo_design.pooling()
    c = ops.const
    eps = c(1e-10)
    mic = ops.reshape(mic_mag, [1, BINS])
    ref = ops.reshape(ref_mag, [1, BINS])
    s = ops.reshape(state, [1, 512])
    rows = ops.cols(s, *S_ROWS)
    gain_log = ops.cols(s, *S_GAIN)
    mic_smooth = ops.cols(s, *S_MIC)
    est_smooth = ops.cols(s, *S_EST)
    tail = ops.cols(s, *S_TAIL)
    spare = ops.cols(s, S_USED, 512)

    # Code of this block's reference powers.
    lp = ops.log(ops.add(ops.mul(ref, ref), eps))
    code = ops.floor(ops.add(ops.mul(ops.sub(lp, c(LOG_MIN)), c(1.0 / STEP)), c(0.5)))
    code = ops.min(ops.max(code, c(0.0)), c(255.0))

    # Codes of the blocks 3 and 4 hops back, unpacked together; code 0
    # (silence) comes back as e^-16, which is negligible.
    codes = unpack(ops, ops.cols(rows, 2 * ROW, 4 * ROW), 2)
    powers = ops.exp(ops.add(ops.mul(codes, c(STEP)), c(LOG_MIN)))
    p3 = ops.cols(powers, 0, BINS)
    p4 = ops.cols(powers, 3 * ROW, 3 * ROW + BINS)
    direct = ops.max(ops.mul(p3, c(p["weight_3"])), ops.mul(p4, c(p["weight_4"])))
    ref_est = ops.add(direct, ops.mul(ops.matmul(tail, c(expand)), c(p["tail_weight"])))

    mic_pow = ops.mul(mic, mic)
    mic_band = ops.matmul(mic_pow, c(pool))
    est_band = ops.matmul(ref_est, c(pool))
    a = p["smooth"]
    next_mic = ops.add(ops.mul(mic_smooth, c(a)), ops.mul(mic_band, c(1 - a)))
    next_est = ops.add(ops.mul(est_smooth, c(a)), ops.mul(est_band, c(1 - a)))
    gain = ops.exp(gain_log)
    ratio = ops.div(next_mic, ops.add(next_est, eps))
    above = ops.greater(ratio, gain)
    active = ops.greater(next_est, c(p["active_floor"]))
    up = p["gain_up"]
    down = up * (1 - p["gain_quantile"]) / p["gain_quantile"]
    next_gain_log = ops.add(gain_log, ops.mul(ops.sub(ops.mul(above, c(up + down)), c(down)), active))

    gain_bin = ops.matmul(gain, c(pool.T.copy()))
    echo_bin = ops.mul(ref_est, gain_bin)
    residual = ops.sub(mic_pow, ops.mul(echo_bin, c(p["oversub"])))
    ratio_bin = ops.div(ops.max(residual, c(0.0)), ops.add(mic_pow, eps))
    g = ratio_bin if p["exponent"] == 1.0 else ops.sqrt(ratio_bin)
    echo_band = ops.mul(est_band, gain)
    open_band = ops.greater(mic_band, ops.mul(echo_band, c(p["band_close"])))
    mask = ops.max(ops.mul(g, ops.matmul(open_band, c(pool.T.copy()))), c(p["floor"]))

    # Queue: this block's codes in front, the oldest row falls out into the tail.
    next_rows = ops.concat([pack(ops, code), ops.cols(rows, 0, 3 * ROW)])
    p4_band = ops.matmul(p4, c(pool))
    next_tail = ops.add(ops.mul(tail, c(p["tail_keep"])), ops.mul(p4_band, c(1 - p["tail_keep"])))
    next_state = ops.concat([next_rows, next_gain_log, next_mic, next_est, next_tail, spare])
    return ops.reshape(mask, [1, 1, BINS]), ops.reshape(next_state, [1, 2, 128, 2])
