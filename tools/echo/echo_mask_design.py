"""Model 1: the spectral mask, with every echo-removal decision.

The aligned reference runs 480 samples (3.75 hops) ahead of its echo, so
the echo in the current microphone block comes from the reference blocks
seen 3 and 4 hops earlier. Their per-bin powers are kept in the state as
6-bit logarithms (1.8 dB steps), four to a float (integers below 2^24 are
exact), in a four-row queue; older blocks fold into a per-band
reverberation tail. The coarse codes leave room for 48 bands.

Per block:
- echo estimate of a bin: the larger of the two delayed reference powers
  (each weighted) plus the tail, scaled by a per-band echo-path gain. The
  gain follows a quantile of the microphone-to-estimate power ratio where
  the reference is audible; it rises more slowly (`freeze`) while a
  near-end talker is judged present, and not on ratios far above it,
  except in the first second or so of audible reference in a range
  (acquisition), so that it can reach a path far louder than its start;
- noise floor per band: follows the microphone power down faster than up
  (minimum tracking); two options (off at 1) take the echo estimate out of
  the power it follows (`echo_free_floor`) and slow its rise while a
  near-end talker is held (`noise_rise_held`);
- per-bin gain: the share of the microphone power left after removing the
  over-weighted echo estimate and noise floor, to a power near 1; the echo
  estimate has its own weight in blocks the hold has opened;
- near-end presence: the power in the presence bins (125 Hz to 5 kHz) that
  the echo and noise estimates do not explain. Its share of the block's
  power sets the hold, which then decays block by block; an echo estimate
  several times the block's power ends the hold at once. The hold opens
  the block gradually, from the closed block's gain to the per-bin gain.
  In a closed block only bins far above the estimates keep their gain
  (`closed_over`, `closed_keep`), so what the loudspeaker played vanishes
  there;
- distortion leak (off at 0): a share of the echo estimate's band power
  spread over the neighbouring bands (`leak_near`) and the whole spectrum
  (`leak`), for what clipping loudspeakers and rattling chassis add where
  the reference is quiet; it enters the suppression and the presence test,
  not the echo-path gain.
"""
import numpy as np

import echo_design

BINS = 257
NB = echo_design.NB
BITS = 6                      # bits of a bin's code
DIGITS = 24 // BITS           # codes per float: integers below 2^24 are exact
BASE = float(2 ** BITS)
ROW = -(-BINS // DIGITS)      # floats per packed row
ROWS = 4                      # blocks 1..4 hops back
LOG_MIN, LOG_SPAN = -16.0, 26.0  # natural-log power range of the code
STEP = LOG_SPAN / (BASE - 1)
PRESENCE_BINS = (3, 160)
LEAK_REACH = 4                # bands on either side of a band its power leaks into

_layout = {}
_offset = 0
for _name, _size in [("rows", ROW * ROWS), ("gain", NB), ("mic", NB), ("est", NB),
                     ("tail", NB), ("noise", NB), ("hold", 1), ("acquired", 1)]:
    _layout[_name] = (_offset, _offset + _size)
    _offset += _size
STATE_LAYOUT = _layout
STATE_USED = _offset
assert STATE_USED <= 512

# Found by tune_echo_design.py on synthetic echo (random search, seeded).
PARAMS = dict(
    weight_3=0.01612,        # hop-3 block in the echo estimate (max with hop 4)
    weight_4=0.6211,
    tail_keep=0.8298,        # reverberation tail: kept fraction per hop
    tail_weight=0.1467,
    gain_up=0.0402,          # log step of the echo-path gain per hop
    gain_quantile=0.6426,    # the quantile of the power ratio the gain follows
    gain_start=0.1705,       # log echo-path gain at the start of a range
    up_limit=4.818,          # ratios above this many times the gain do not raise it
    freeze=0.6639,           # share of the rise held back while a talker is present
    smooth=0.4861,           # smoothing of the band powers the ratio is taken of
    active_floor=1e-05,      # estimate band power below which the gain stays put
    oversub=4.57,            # over-subtraction of the echo estimate per bin
    oversub_open=2.523,      # the same in a block the hold has opened
    gain_exponent=1.258,     # the per-bin gain is the remaining power share to this power
    noise_over=1.921,        # over-subtraction of the noise floor
    noise_rise=0.003563,     # log rise of the noise floor per hop
    noise_fall=0.05,         # largest log fall of the noise floor per hop
    noise_rise_held=1.0,     # share of that rise while a talker is held (1: all of it)
    echo_free_floor=1.0,     # floor follows the power less the echo estimate, to this share (1: off)
    presence=18.13,          # power above this many times the estimates counts as a talker
    presence_floor=0.1771,   # share of such power that opens the block
    noise_presence=59.64,    # the same for the noise floor
    close_share=3.988,       # echo estimate above this share of the power ends the hold
    soft_evidence=0.2295,    # evidence from this far below the floor opens a block in part (0: none)
    soft_gate=0.98,          # width of the hold levels over which a block opens (0: at once at 0.5)
    hang=0.9906,             # hold of an open block, per hop
    closed_over=411.8,       # in a closed block, bins this far above the estimates ...
    closed_keep=1.0,         # ... keep this share of their gain
    # Acquisition (set by hand from a few values, not searched; see the README):
    acquire_floor=0.01,      # reference estimate (summed over the bands) that counts as audible
    acquire_blocks=120,      # acquisition lasts this many blocks of audible reference (about 1 s)
    acquire_reach=50.0,      # while it lasts, ratios up to this many times the gain raise it
)


def packing_matrix():
    """[257, ROW]: the bins' codes, DIGITS to a float, the first one highest
    (with 8 bits: 65536 a + 256 b + c); every sum stays an integer below
    2^24, so exact."""
    m = np.zeros((BINS, ROW), np.float32)
    for k in range(BINS):
        m[k, k // DIGITS] = BASE ** (DIGITS - 1 - k % DIGITS)
    return m


def unpacking_matrix():
    """From the prefixes of a packed float v, floor(v / BASE^(DIGITS-1-i))
    for i = 0..DIGITS-1 (the last is v itself), to its codes: code i is
    prefix i minus BASE times prefix i-1. Integer weights, so exact."""
    m = np.eye(DIGITS, dtype=np.float32)
    for i in range(1, DIGITS):
        m[i - 1, i] = -BASE
    return m


def presence_weights():
    """[257, 1]: sums the bins the near-end presence test looks at."""
    lo, hi = PRESENCE_BINS
    w = np.zeros((BINS, 1), np.float32)
    w[lo:hi] = 1.0
    return w


def leak_kernel(p):
    """[NB, NB]: band-mean power to the band-mean power it adds elsewhere,
    `leak` over all bands and `leak_near` falling off over LEAK_REACH bands
    on either side."""
    k = np.full((NB, NB), p.get("leak", 0.0) / NB)
    distance = np.abs(np.arange(NB)[:, None] - np.arange(NB)[None, :])
    k += p.get("leak_near", 0.0) * np.maximum(1 - distance / (LEAK_REACH + 1), 0)
    return k.astype(np.float32)


def mask_step(ops, mic, state, ref_mag, p=PARAMS, parts=None):
    """`parts`, when given, receives the per-bin echo and noise estimates,
    the microphone power and the hold, for a stage that refines the mask."""
    pool, expand = echo_design.pooling()
    spread = pool.T.copy()
    c = ops.const
    eps = c(1e-10)
    zero = c(0.0)
    sizes = [3 * ROW, ROW, NB, NB, NB, NB, NB, 1, 1, 512 - STATE_USED]
    s = ops.reshape(state, [1, 1, 512])
    rows_kept, _, gain_log, mic_smooth, est_smooth, tail, noise_log, hold, acquired, spare = ops.split(s, sizes)

    # Code of this block's reference powers: 2 log|X| on the code's scale
    # (a floor of 1e-5 keeps silence at code 0).
    lr = ops.log(ops.max(ref_mag, c(1e-5)))
    code = ops.floor(ops.add(ops.mul(lr, c(2.0 / STEP)), c(0.5 - LOG_MIN / STEP)))
    code = ops.clip(code, 0.0, BASE - 1)

    # Codes of the blocks 3 and 4 hops back, unpacked together, turned into
    # weighted log powers; the echo of the direct path is the larger of the
    # two, taken in the log domain before the one exp.
    v = ops.cols(s, 2 * ROW, 4 * ROW)
    # All the prefixes in one product: v times BASE^-(DIGITS-1-i) along a
    # new axis (powers of two, so exact), floored.
    scales = (BASE ** -(DIGITS - 1 - np.arange(DIGITS, dtype=np.float64))).astype(np.float32).reshape(1, DIGITS, 1)
    digits = ops.transpose(ops.floor(ops.mul(v, c(scales))), [0, 2, 1])
    codes = ops.reshape(ops.matmul(digits, c(unpacking_matrix())), [1, 1, 2 * DIGITS * ROW])
    slots = DIGITS * ROW
    bias = np.concatenate([np.full(slots, np.log(p["weight_3"]) + LOG_MIN),
                           np.full(slots, np.log(p["weight_4"]) + LOG_MIN)]).reshape(1, 1, -1)
    logs = ops.add(ops.mul(codes, c(STEP)), c(bias))
    log3, _, log4, _ = ops.split(logs, [BINS, slots - BINS, BINS, slots - BINS])
    direct = ops.exp(ops.max(log3, log4))
    weighted_p4 = ops.exp(log4)
    ref_est = ops.add(direct, ops.matmul(tail, c(expand * p["tail_weight"])))

    # Echo-path gain per band.
    mic_pow = ops.mul(mic, mic)
    a = p["smooth"]
    weights = presence_weights()
    mic_sums = ops.matmul(mic_pow, c(np.concatenate(
        [pool * (1 - a), expand.T, weights * p["presence_floor"], weights * p["close_share"]], axis=1)))
    mic_band, mic_band_mean, floor_share, close_share = ops.split(mic_sums, [NB, NB, 1, 1])
    next_mic = ops.add(ops.mul(mic_smooth, c(a)), mic_band)
    next_est = ops.add(ops.mul(est_smooth, c(a)), ops.matmul(ref_est, c(pool * (1 - a))))
    gain = ops.exp(ops.add(gain_log, c(p["gain_start"])))
    ratio = ops.div(next_mic, ops.add(next_est, eps))
    up = p["gain_up"]
    down = up * (1 - p["gain_quantile"]) / p["gain_quantile"]
    talker_held = ops.greater(hold, c(0.5))
    rise = ops.where(talker_held, c(up * (1 - p["freeze"])), c(up))
    plausible = ops.greater(ops.mul(gain, c(p["up_limit"])), ratio)
    # Acquisition: for the first second or so of reference in a range, the
    # gain may also climb to ratios up to `acquire_reach` times itself, so
    # that it reaches a path far louder than its start (a quiet reference
    # next to a loud echo) before a talker is likely; past that, ratios
    # beyond `up_limit` look like a talker and leave it alone.
    # `acquired` counts the blocks of audible reference in the range (off
    # without `acquire_reach`, as in the searches before it).
    implausible_step = zero
    next_acquired = acquired
    if p.get("acquire_reach", 0) > 0:
        audible = ops.greater(ops.matmul(next_est, c(np.ones((NB, 1), np.float32))), c(p["acquire_floor"]))
        next_acquired = ops.add(acquired, ops.where(audible, c(1.0), zero))
        reach = ops.where(ops.greater(c(p["acquire_blocks"]), next_acquired), c(p["acquire_reach"]), zero)
        implausible_step = ops.where(ops.greater(ops.mul(gain, reach), ratio), c(up), zero)
    step = ops.where(ops.greater(ratio, gain), ops.where(plausible, rise, implausible_step), c(-down))
    active = ops.greater(next_est, c(p["active_floor"]))
    next_gain_log = ops.add(gain_log, ops.where(active, step, zero))
    echo_bin = ops.mul(ref_est, ops.matmul(gain, c(spread)))
    if p.get("leak", 0) > 0 or p.get("leak_near", 0) > 0:
        # What a loudspeaker driven hard or a rattling chassis adds: the
        # echo's power smeared over the neighbouring bands and, more weakly,
        # over the whole spectrum. The path gain follows the echo alone.
        leak_band = ops.matmul(echo_bin, c(expand.T @ leak_kernel(p)))
        echo_bin = ops.add(echo_bin, ops.matmul(leak_band, c(spread)))

    # Noise floor per band, as the log of its per-bin average power. The
    # options below 1 keep the echo, and a talker who keeps on talking, out
    # of it.
    band_power = mic_band_mean
    if p["echo_free_floor"] < 1:
        echo_band_mean = ops.matmul(echo_bin, c(expand.T.copy()))
        band_power = ops.max(ops.sub(mic_band_mean, echo_band_mean),
                             ops.mul(mic_band_mean, c(p["echo_free_floor"])))
    band_log = ops.log(ops.add(band_power, eps))
    noise_up = c(p["noise_rise"])
    if p["noise_rise_held"] < 1:
        noise_up = ops.where(talker_held, c(p["noise_rise"] * p["noise_rise_held"]), noise_up)
    next_noise_log = ops.min(ops.add(noise_log, noise_up),
                             ops.max(band_log, ops.sub(noise_log, c(p["noise_fall"]))))
    noise_bin = ops.matmul(ops.exp(noise_log), c(spread))

    # Per-bin gain: the share of the power the over-weighted estimates leave,
    # for a closed block and for an open one.
    noise_part = ops.mul(noise_bin, c(p["noise_over"]))
    inverse_power = ops.div(c(1.0), ops.add(mic_pow, eps))

    def remaining_share(oversub):
        interference = ops.add(ops.mul(echo_bin, c(oversub)), noise_part)
        share = ops.mul(ops.max(ops.sub(mic_pow, interference), zero), inverse_power)
        return ops.pow(share, p["gain_exponent"]) if p["gain_exponent"] != 1.0 else share

    gain_bin = remaining_share(p["oversub"])
    gain_open = gain_bin if p["oversub_open"] == p["oversub"] else remaining_share(p["oversub_open"])

    # Near-end presence, held for a few blocks: power in the presence bins
    # that the estimates do not explain opens the block; an echo estimate
    # that explains most of that power ends the hold at once.
    explained = ops.add(ops.mul(echo_bin, c(p["presence"])), ops.mul(noise_bin, c(p["noise_presence"])))
    excess = ops.matmul(ops.max(ops.sub(mic_pow, explained), zero), c(weights))
    kept = ops.mul(hold, c(p["hang"]))
    if p["close_share"] < 1e3:
        echo_dominant = ops.greater(ops.matmul(echo_bin, c(weights)), close_share)
        kept = ops.where(echo_dominant, zero, kept)
    if p["soft_evidence"] > 0:
        # The evidence opens the block in proportion, fully from the floor's
        # share on.
        lo = 1.0 - p["soft_evidence"]
        evidence = ops.div(excess, ops.add(floor_share, eps))
        now = ops.clip(ops.add(ops.mul(evidence, c(1.0 / (1.0 - lo))), c(-lo / (1.0 - lo))), 0.0, 1.0)
        next_hold = ops.max(now, kept)
    else:
        next_hold = ops.where(ops.greater(excess, floor_share), c(1.0), kept)
    if p["closed_keep"] > 0:
        standout = ops.greater(mic_pow, ops.mul(ops.add(echo_bin, noise_bin), c(p["closed_over"])))
        closed = ops.where(standout, c(p["closed_keep"]), zero)
    else:
        closed = zero
    if p["soft_gate"] > 0:
        # Between the two hold levels the block's gain runs from the closed
        # block's to the open one's.
        lo, hi = 0.5 - p["soft_gate"] / 2, 0.5 + p["soft_gate"] / 2
        level = ops.clip(ops.add(ops.mul(next_hold, c(1.0 / (hi - lo))), c(-lo / (hi - lo))), 0.0, 1.0)
        mask = ops.add(ops.mul(ops.mul(gain_bin, closed), ops.sub(c(1.0), level)),
                       ops.mul(gain_open, level))
    else:
        mask = ops.where(ops.greater(next_hold, c(0.5)), gain_open, ops.mul(gain_bin, closed))

    # Queue: this block's codes in front, the oldest row falls out into the tail.
    keep = p["tail_keep"]
    next_tail = ops.add(ops.mul(tail, c(keep)),
                        ops.matmul(weighted_p4, c(pool * ((1 - keep) / p["weight_4"]))))
    next_state = ops.concat([ops.matmul(code, c(packing_matrix())), rows_kept, next_gain_log,
                             next_mic, next_est, next_tail, next_noise_log, next_hold, next_acquired, spare])
    if parts is not None:
        parts.update(echo=echo_bin, noise=noise_bin, mic_power=mic_pow, hold=next_hold)
    return mask, ops.reshape(next_state, [1, 2, 128, 2])
