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

Recurrent (weights with `w_rec`): a summary h of SUMMARY floats, kept in
the state's spare floats, carries evidence from block to block:
  z = relu(W_in x + U h' + b_in)           (h' the summary of the block before)
  h = r h' + (1 - r) tanh(W_z z + b_h)     (r = sigmoid(rate), one per float)
  gain = sigmoid(... + W_h h)
It starts at zero with the range, as the rest of the state does.

Gated (weights with `gated` 1 or 2): where the design holds a near-end
talker, the network may give gain back but not take more away than the
design (1), or not change the design's gain at all (2). With d the
network's change to the design's logit:
  1: logit = logit(G) + max(d, 0) + (1 - hold) min(d, 0)
  2: logit = logit(G) + (1 - hold) d
so the network removes more only in blocks the design judges to be echo
alone.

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
OPTIONAL = {"gated": np.zeros(1, np.float32)}
RECURRENT = ["w_rec_in", "w_rec", "b_rec", "rate", "w_rec_out"]
SUMMARY = 512 - echo_mask_design.STATE_USED


def save_weights(model, path):
    def t(x):
        return x.detach().numpy().astype(np.float32)
    arrays = dict(mean=t(model.mean), scale=t(model.scale), w_in=t(model.inp.weight).T.copy(),
                  b_in=t(model.inp.bias), w_out=t(model.out.weight).T.copy(), b_out=t(model.out.bias),
                  u=t(model.u), v=t(model.v), n=t(model.n), k=t(model.k))
    names = list(NAMES)
    if model.recurrent:
        arrays.update(w_rec_in=t(model.rec_in.weight).T.copy(), w_rec=t(model.rec.weight).T.copy(),
                      b_rec=t(model.rec.bias), rate=t(model.rate), w_rec_out=t(model.rec_out.weight).T.copy())
        names += RECURRENT
    if model.gated:
        arrays["gated"] = np.full(1, model.gated, np.float32)
        names.append("gated")
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED) as z:
        for name in names:
            buffer = io.BytesIO()
            np.lib.format.write_array(buffer, np.ascontiguousarray(arrays[name]), allow_pickle=False)
            z.writestr(zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0)), buffer.getvalue())
    os.replace(path + ".tmp", path)


def load_weights(path):
    with np.load(path, allow_pickle=False) as saved:
        weights = {name: saved[name].astype(np.float32) for name in NAMES}
        for name, default in OPTIONAL.items():
            weights[name] = saved[name].astype(np.float32) if name in saved.files else default
        if "w_rec" in saved.files:
            weights.update({name: saved[name].astype(np.float32) for name in RECURRENT})
        return weights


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
        hidden = ops.add(ops.matmul(x, c(weights["w_in"])), c(row("b_in")))
        recurrent = "w_rec" in weights
        if recurrent:
            flat = ops.reshape(state, [1, 1, 512])
            summary = ops.cols(flat, 512 - SUMMARY, 512)
            hidden = ops.add(hidden, ops.matmul(summary, c(weights["w_rec_in"])))
        z = ops.max(hidden, c(0.0))
        x_power, x_echo, x_noise, _, _ = ops.split(x, [BINS, BINS, BINS, BINS, 1])
        design = ops.clip(ops.cols(features, 3 * BINS, 4 * BINS), CLIP, 1 - CLIP)
        design_logit = ops.log(ops.div(design, ops.sub(c(1.0), design)))
        logit = ops.add(ops.matmul(z, c(weights["w_out"])), c(row("b_out")))
        logit = ops.add(logit, ops.add(ops.add(ops.mul(x_power, c(row("u"))), ops.mul(x_echo, c(row("v")))),
                                       ops.add(ops.mul(x_noise, c(row("n"))), ops.mul(design_logit, c(row("k"))))))
        if recurrent:
            rate = 1.0 / (1.0 + np.exp(-weights["rate"].astype(np.float64)))
            update = ops.add(ops.matmul(z, c(weights["w_rec"])), c(row("b_rec")))
            tanh = ops.sub(ops.mul(ops.sigmoid(ops.mul(update, c(2.0))), c(2.0)), c(1.0))
            summary = ops.add(ops.mul(summary, c(rate.astype(np.float32).reshape(1, 1, -1))),
                              ops.mul(tanh, c((1.0 - rate).astype(np.float32).reshape(1, 1, -1))))
            logit = ops.add(logit, ops.matmul(summary, c(weights["w_rec_out"])))
            kept = ops.cols(ops.reshape(next_state, [1, 1, 512]), 0, 512 - SUMMARY)
            next_state = ops.reshape(ops.concat([kept, summary]), [1, 2, 128, 2])
        if weights["gated"][0] > 0:
            change = ops.sub(logit, design_logit)
            free = ops.sub(c(1.0), ops.clip(ops.cols(features, 4 * BINS, 4 * BINS + 1), 0.0, 1.0))
            if weights["gated"][0] > 1:
                logit = ops.add(design_logit, ops.mul(free, change))
            else:
                logit = ops.add(design_logit, ops.add(ops.max(change, c(0.0)),
                                                      ops.mul(free, ops.min(change, c(0.0)))))
        return ops.sigmoid(logit), next_state
    return mask_step


def TorchRefiner(hidden=HIDDEN, gated=0, recurrent=False):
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
            self.gated = gated
            self.recurrent = recurrent
            if recurrent:
                self.rec_in = nn.Linear(SUMMARY, hidden, bias=False)
                self.rec = nn.Linear(hidden, SUMMARY)
                self.rec_out = nn.Linear(SUMMARY, BINS, bias=False)
                # Time constants from 2 to 100 blocks; the summary starts
                # without any say in the gain or the hidden layer.
                self.rate = nn.Parameter(torch.logit(1 - 1 / torch.logspace(np.log10(2), 2, SUMMARY)))
                with torch.no_grad():
                    self.rec_in.weight.zero_()
                    self.rec_out.weight.zero_()

        def forward(self, features):
            x = (features - self.mean) * self.scale
            if self.recurrent:
                z, summary = self.unrolled(self.inp(x))
            else:
                z = torch.relu(self.inp(x))
            x_power, x_echo, x_noise, _, _ = torch.split(x, [BINS, BINS, BINS, BINS, 1], dim=-1)
            design = torch.clamp(features[..., 3 * BINS:4 * BINS], CLIP, 1 - CLIP)
            design_logit = torch.log(design / (1 - design))
            logit = (self.out(z) + self.u * x_power + self.v * x_echo + self.n * x_noise
                     + self.k * design_logit)
            if self.recurrent:
                logit = logit + self.rec_out(summary)
            hold = torch.clamp(features[..., 4 * BINS:4 * BINS + 1], 0.0, 1.0)
            if self.gated > 1:
                logit = design_logit + (1 - hold) * (logit - design_logit)
            elif self.gated:
                # The same as the graph's max(d, 0) + (1 - hold) min(d, 0),
                # written so that the gradient at d = 0 (where training
                # starts) is not zero.
                logit = logit + hold * torch.relu(design_logit - logit)
            return torch.sigmoid(logit)

        def unrolled(self, hidden):
            """The hidden layer and the summary of every block of [batch,
            blocks, hidden], block after block from a zero summary."""
            rate = torch.sigmoid(self.rate)
            summary = hidden.new_zeros(hidden.shape[0], SUMMARY)
            zs, summaries = [], []
            for b in range(hidden.shape[1]):
                z = torch.relu(hidden[:, b] + self.rec_in(summary))
                summary = rate * summary + (1 - rate) * torch.tanh(self.rec(z))
                zs.append(z)
                summaries.append(summary)
            return torch.stack(zs, 1), torch.stack(summaries, 1)

    return Refiner()
