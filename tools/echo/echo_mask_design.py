"""Model 1: the spectral mask, with every echo-removal decision.

The aligned reference runs 480 samples (3.75 hops) ahead of its echo, so
the echo in the current microphone block comes from the reference blocks
seen 3 and 4 hops earlier. Their per-bin powers are kept in the state as
8-bit logarithms, three to a float (integers below 2^24 are exact), in a
four-row queue; older blocks fold into a per-band reverberation tail.

Per block:
- echo estimate of a bin: the larger of the two delayed reference powers
  (each weighted) plus the tail, scaled by a per-band echo-path gain. The
  gain follows a quantile of the microphone-to-estimate power ratio where
  the reference is audible; it rises more slowly (`freeze`) while a
  near-end talker is judged present, and not on ratios far above it;
- noise floor per band: falls quickly to the microphone power, rises
  slowly (minimum tracking);
- per-bin gain: the share of the microphone power left after removing the
  over-weighted echo estimate and noise floor;
- near-end presence: the share of the block's power (125 Hz to 5 kHz) that
  the echo and noise estimates do not explain, held for a few blocks. In a
  block without a near-end talker only bins far above the estimate may keep
  part of their gain (`closed_keep`; none with the tuned parameters), so
  what the loudspeaker played vanishes there.
"""
import numpy as np

import echo_design

BINS = 257
NB = echo_design.NB
ROW = 86            # floats per packed row: 258 slots, 3 per float
ROWS = 4            # blocks 1..4 hops back
LOG_MIN, LOG_SPAN = -16.0, 26.0  # natural-log power range of the 8-bit code
STEP = LOG_SPAN / 255.0
PRESENCE_BINS = (3, 160)

_layout = {}
_offset = 0
for _name, _size in [("rows", ROW * ROWS), ("gain", NB), ("mic", NB), ("est", NB),
                     ("tail", NB), ("noise", NB), ("hold", 1)]:
    _layout[_name] = (_offset, _offset + _size)
    _offset += _size
STATE_LAYOUT = _layout
STATE_USED = _offset
assert STATE_USED <= 512

# Found by tune_echo_design.py on synthetic echo (random search, seeded).
PARAMS = dict(
    weight_3=0.1,         # hop-3 block in the echo estimate (max with hop 4)
    weight_4=0.4185,
    tail_keep=0.6468,     # reverberation tail: kept fraction per hop
    tail_weight=0.3589,
    gain_up=0.0188,       # log step of the echo-path gain per hop
    gain_quantile=0.5667,  # the quantile of the power ratio the gain follows
    gain_start=0.564,     # log echo-path gain at the start of a range
    up_limit=4.0,         # ratios above this many times the gain do not raise it
    freeze=0.5233,        # share of the rise held back while a talker is present
    smooth=0.2529,        # smoothing of the band powers the ratio is taken of
    active_floor=1e-5,    # estimate band power below which the gain stays put
    oversub=2.9312,       # over-subtraction of the echo estimate per bin
    noise_over=2.6,       # over-subtraction of the noise floor
    noise_rise=0.004,     # log rise of the noise floor per hop
    noise_fall=0.3213,    # largest log fall of the noise floor per hop
    presence=9.4681,      # power above this many times the estimates counts as a talker
    presence_floor=0.1902,  # share of such power that opens the block
    hang=0.97,            # hold of an open block, per hop
    closed_over=72.0145,  # in a closed block, bins this far above the estimates ...
    closed_keep=0.0,      # ... keep this share of their gain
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
    spread = pool.T.copy()
    c = ops.const
    eps = c(1e-10)
    one = c(1.0)
    mic = ops.reshape(mic_mag, [1, BINS])
    ref = ops.reshape(ref_mag, [1, BINS])
    s = ops.reshape(state, [1, 512])
    part = lambda name: ops.cols(s, *STATE_LAYOUT[name])  # noqa: E731
    rows, gain_log, mic_smooth = part("rows"), part("gain"), part("mic")
    est_smooth, tail, noise_log, hold = part("est"), part("tail"), part("noise"), part("hold")
    spare = ops.cols(s, STATE_USED, 512)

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

    # Echo-path gain per band.
    mic_pow = ops.mul(mic, mic)
    mic_band = ops.matmul(mic_pow, c(pool))
    est_band = ops.matmul(ref_est, c(pool))
    a = p["smooth"]
    next_mic = ops.add(ops.mul(mic_smooth, c(a)), ops.mul(mic_band, c(1 - a)))
    next_est = ops.add(ops.mul(est_smooth, c(a)), ops.mul(est_band, c(1 - a)))
    gain = ops.exp(ops.add(gain_log, c(p["gain_start"])))
    ratio = ops.div(next_mic, ops.add(next_est, eps))
    above = ops.greater(ratio, gain)
    plausible = ops.greater(ops.mul(gain, c(p["up_limit"])), ratio)
    quiet = ops.sub(one, ops.mul(ops.greater(hold, c(0.5)), c(p["freeze"])))
    up = p["gain_up"]
    down = up * (1 - p["gain_quantile"]) / p["gain_quantile"]
    rise = ops.mul(ops.mul(ops.mul(above, plausible), quiet), c(up))
    fall = ops.mul(ops.sub(one, above), c(down))
    active = ops.greater(next_est, c(p["active_floor"]))
    next_gain_log = ops.add(gain_log, ops.mul(ops.sub(rise, fall), active))
    echo_bin = ops.mul(ref_est, ops.matmul(gain, c(spread)))

    # Noise floor per band, as the log of its per-bin average power.
    band_log = ops.log(ops.add(ops.matmul(mic_pow, c(expand.T.copy())), eps))
    next_noise_log = ops.min(ops.add(noise_log, c(p["noise_rise"])),
                             ops.max(band_log, ops.sub(noise_log, c(p["noise_fall"]))))
    noise_bin = ops.matmul(ops.exp(noise_log), c(spread))

    # Per-bin gain.
    interference = ops.add(ops.mul(echo_bin, c(p["oversub"])), ops.mul(noise_bin, c(p["noise_over"])))
    residual = ops.max(ops.sub(mic_pow, interference), c(0.0))
    gain_bin = ops.div(residual, ops.add(mic_pow, eps))

    # Near-end presence, held for a few blocks.
    lo, hi = PRESENCE_BINS
    explained = ops.add(echo_bin, noise_bin)
    band_pow = ops.cols(mic_pow, lo, hi)
    excess = ops.max(ops.sub(band_pow, ops.mul(ops.cols(explained, lo, hi), c(p["presence"]))), c(0.0))
    share = ops.div(ops.reduce_sum(excess, 1), ops.add(ops.reduce_sum(band_pow, 1), eps))
    next_hold = ops.max(ops.greater(share, c(p["presence_floor"])), ops.mul(hold, c(p["hang"])))
    open_block = ops.greater(next_hold, c(0.5))
    standout = ops.greater(mic_pow, ops.mul(explained, c(p["closed_over"])))
    closed_gain = ops.mul(ops.mul(ops.sub(one, open_block), standout), c(p["closed_keep"]))
    mask = ops.mul(gain_bin, ops.add(open_block, closed_gain))

    # Queue: this block's codes in front, the oldest row falls out into the tail.
    next_rows = ops.concat([pack(ops, code), ops.cols(rows, 0, 3 * ROW)])
    p4_band = ops.matmul(p4, c(pool))
    next_tail = ops.add(ops.mul(tail, c(p["tail_keep"])), ops.mul(p4_band, c(1 - p["tail_keep"])))
    next_state = ops.concat([next_rows, next_gain_log, next_mic, next_est, next_tail,
                             next_noise_log, next_hold, spare])
    return ops.reshape(mask, [1, 1, BINS]), ops.reshape(next_state, [1, 2, 128, 2])
