"""Model 1 as the designed mask (echo_mask_design.py) refined by a small
trained network, in one graph: the design keeps its state (the reference
history, per-band path gains, noise floors and the talker hold) and its
per-bin estimates; the network, which has no state of its own, decides
each bin's gain from them.

Per block, every input normalised per feature (mean, scale):
  x = log P ++ log E ++ log N ++ G ++ hold
      (microphone power, the design's echo and noise estimates per bin,
      the design's own gain, its talker hold)
  z = relu(W_in x + b_in)
  gain = sigmoid(W_out z + b_out + u P + v E + n N + k logit(G))
with k starting at 1 and everything else at 0, so the network starts as
the design (its gain clipped to 1e-4 .. 1 - 1e-4).

The weights are written by train_echo_refined.py, with fixed zip dates so
that the same weights give the same bytes.
"""
import io
import os
import zipfile

import numpy as np

import echo_mask_design

BINS = 257
FEATURES = 4 * BINS + 1
HIDDEN = 64
EPS = 1e-10
CLIP = 1e-4
NAMES = ["mean", "scale", "w_in", "b_in", "w_out", "b_out", "u", "v", "n", "k"]


def save_weights(model, path):
    def t(x):
        return x.detach().numpy().astype(np.float32)
    arrays = dict(mean=t(model.mean), scale=t(model.scale), w_in=t(model.inp.weight).T.copy(),
                  b_in=t(model.inp.bias), w_out=t(model.out.weight).T.copy(), b_out=t(model.out.bias),
                  u=t(model.u), v=t(model.v), n=t(model.n), k=t(model.k))
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED) as z:
        for name in NAMES:
            buffer = io.BytesIO()
            np.lib.format.write_array(buffer, np.ascontiguousarray(arrays[name]), allow_pickle=False)
            z.writestr(zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0)), buffer.getvalue())
    os.replace(path + ".tmp", path)


def load_weights(path):
    with np.load(path, allow_pickle=False) as saved:
        return {name: saved[name].astype(np.float32) for name in NAMES}


def design_features(ops, mic_mag, state, ref_mag):
    """(features [1, 1, FEATURES], the design's next state)."""
    c = ops.const
    parts = {}
    gain, next_state = echo_mask_design.mask_step(ops, mic_mag, state, ref_mag, parts=parts)
    logs = [ops.log(ops.add(parts[k], c(EPS))) for k in ("mic_power", "echo", "noise")]
    return ops.concat(logs + [gain, parts["hold"]]), next_state


def make_mask_step(weights):
    def row(name):
        return weights[name].reshape(1, 1, -1)

    def mask_step(ops, mic_mag, state, ref_mag):
        c = ops.const
        features, next_state = design_features(ops, mic_mag, state, ref_mag)
        x = ops.mul(ops.sub(features, c(row("mean"))), c(row("scale")))
        z = ops.max(ops.add(ops.matmul(x, c(weights["w_in"])), c(row("b_in"))), c(0.0))
        x_power, x_echo, x_noise, _, _ = ops.split(x, [BINS, BINS, BINS, BINS, 1])
        design = ops.clip(ops.cols(features, 3 * BINS, 4 * BINS), CLIP, 1 - CLIP)
        design_logit = ops.log(ops.div(design, ops.sub(c(1.0), design)))
        logit = ops.add(ops.matmul(z, c(weights["w_out"])), c(row("b_out")))
        logit = ops.add(logit, ops.add(ops.add(ops.mul(x_power, c(row("u"))), ops.mul(x_echo, c(row("v")))),
                                       ops.add(ops.mul(x_noise, c(row("n"))), ops.mul(design_logit, c(row("k"))))))
        return ops.sigmoid(logit), next_state
    return mask_step


def TorchRefiner(hidden=HIDDEN):
    import torch
    nn = torch.nn

    class Refiner(nn.Module):
        def __init__(self):
            super().__init__()
            self.mean = nn.Parameter(torch.zeros(FEATURES))
            self.scale = nn.Parameter(torch.ones(FEATURES))
            self.inp = nn.Linear(FEATURES, hidden)
            self.out = nn.Linear(hidden, BINS)
            with torch.no_grad():
                self.out.weight.zero_()
                self.out.bias.zero_()
            self.u = nn.Parameter(torch.zeros(BINS))
            self.v = nn.Parameter(torch.zeros(BINS))
            self.n = nn.Parameter(torch.zeros(BINS))
            self.k = nn.Parameter(torch.ones(BINS))

        def forward(self, features):
            x = (features - self.mean) * self.scale
            z = torch.relu(self.inp(x))
            x_power, x_echo, x_noise, _, _ = torch.split(x, [BINS, BINS, BINS, BINS, 1], dim=-1)
            design = torch.clamp(features[..., 3 * BINS:4 * BINS], CLIP, 1 - CLIP)
            logit = (self.out(z) + self.u * x_power + self.v * x_echo + self.n * x_noise
                     + self.k * torch.log(design / (1 - design)))
            return torch.sigmoid(logit)

    return Refiner()
