"""The echo suppressor itself, written against echo_graph's op layer.

mask_step (model 1): magnitudes of the microphone and aligned-reference
blocks and a 512-value state -> a gain per bin and the next state.
time_step (model 2): the masked block in the time domain, the reference
block and a 512-value state -> the block to overlap-add and the next state.
"""
import numpy as np

BLOCK = 512
BINS = 257
HOP = 128
STATE = 512

# Periodic Hann: four copies moved by 128 sum to 2, so half of it makes the
# overlap-add of unwindowed blocks exact.
SYNTHESIS = (0.5 * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(BLOCK) / BLOCK))).astype(np.float32)


def passthrough_mask_step(ops, mic_mag, state, ref_mag):
    """Gain 1 everywhere: with time_step the pair reproduces its input."""
    mic = ops.reshape(mic_mag, [1, BINS])
    gain = ops.add(ops.mul(mic, ops.const(0.0)), ops.const(1.0))
    return ops.reshape(gain, [1, 1, BINS]), state


def mask_step(ops, mic_mag, state, ref_mag):
    mic = ops.reshape(mic_mag, [1, BINS])
    gain = ops.add(ops.mul(mic, ops.const(0.0)), ops.const(1.0))
    return ops.reshape(gain, [1, 1, BINS]), state


def time_step(ops, frame, state, ref_block):
    block = ops.reshape(frame, [1, BLOCK])
    out = ops.mul(block, ops.const(SYNTHESIS))
    return ops.reshape(out, [1, 1, BLOCK]), state
