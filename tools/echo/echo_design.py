"""Pieces shared by the echo models, written against echo_graph's op layer:
the block constants, the bands, the synthesis window, and model 2.

Model 1 (the spectral mask) is in echo_mask_design.py. Model 2 applies the
synthesis window for the overlap-add of blocks moved by 128 and passes its
state through: all echo removal happens in model 1's mask, which keeps the
time stage down to one multiplication per block.
"""
import numpy as np

BLOCK = 512
BINS = 257
HOP = 128
STATE = 512

NB = 48          # bands

# Periodic Hann: four copies moved by 128 sum to 2, so half of it makes the
# overlap-add of unwindowed blocks exact.
SYNTHESIS = (0.5 * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(BLOCK) / BLOCK))).astype(np.float32)


def band_edges():
    # About 280 Hz-wide bands at the top, finer at the bottom: bin edges grow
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


def passthrough_mask_step(ops, mic_mag, state, ref_mag):
    """Gain 1 everywhere: with time_step the pair reproduces its input."""
    return ops.add(ops.mul(mic_mag, ops.const(0.0)), ops.const(1.0)), state


def synthesis_time_step(ops, frame, state, ref_block):
    """Model 2: the synthesis window; the state passes through."""
    return ops.mul(frame, ops.const(SYNTHESIS.reshape(1, 1, BLOCK))), state


time_step = synthesis_time_step
