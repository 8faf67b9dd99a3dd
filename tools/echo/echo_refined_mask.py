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
the design (its gain clipped to 1e-4 .. 1 - 1e-4). The graph folds the
normalisation into W_in, b_in, u, v, n and b_out.

Recurrent (weights with `w_rec`): a summary h of SUMMARY floats, kept in
the state's spare floats, carries evidence from block to block:
  z = relu(W_in x + U h' + b_in)           (h' the summary of the block before)
  h = r h' + (1 - r) tanh(W_z z + b_h)     (r = sigmoid(rate), one per float)
  gain = sigmoid(... + W_h h)
It starts at zero with the range, as the rest of the state does.

Evidence (weights with `w_evidence_hidden`): per band of BANDS,
leaky means over the last blocks (EVIDENCE_RATE) of d = log(m / (e + n)),
with m the microphone power, e the design's echo estimate and n its noise
floor, all summed over the band, and of d^2, each block counted
by its share e / (e + noise) so that the means rest where the reference is
silent. Their mean and spread (EVIDENCE floats, kept in the
state's spare floats in place of the summary) feed the hidden layer and
the presence estimate: distortion of the echo follows the echo (a steady
d), a near-end talker does not.

Gated (weights with `gated` 1, 2 or 3): where the design holds a near-end
talker, the network may give gain back but not take more away than the
design (1), or not change the design's gain at all (2). With d the
network's change to the design's logit:
  1: logit = logit(G) + max(d, 0) + (1 - hold) min(d, 0)
  2: logit = logit(G) + (1 - hold) d
so the network removes more only in blocks the design judges to be echo
alone.
  3: logit = logit(G) + max(1 - 2 p, 0) d, with p a presence estimate of
     its own, p = sigmoid(w_p z + b_p + c_p logit(hold) [+ W_ps h]), trained
     on where the training talkers speak and starting as the design's hold,
     so that it can overrule the hold where distortion of the echo holds it
     open; from p = 0.5 on, the design's gain stands.

Excess limit (weights with `excess_limit` [L, W], W > 0), after any gate:
with x the largest excess, in dB, of the microphone's power over the
design's echo and noise estimates in a band of BANDS,
  logit = logit(G) + clip((L - x) / W, 0, 1) (logit - logit(G))
so where the design's estimates leave L dB or more unexplained (a near-end
talker, whatever the network makes of it) the design's gain stands.

The weights are written by train_echo_refined.py, with fixed zip dates so
that the same weights give the same bytes.
"""
import io
import os
import zipfile

import numpy as np

import echo_graph
import echo_mask_design

BINS = 257
FEATURES = 4 * BINS + 1
HIDDEN = 64
EPS = 1e-10
CLIP = 1e-4
NAMES = ["mean", "scale", "w_in", "b_in", "w_out", "b_out", "u", "v", "n", "k"]
OPTIONAL = {"gated": np.zeros(1, np.float32), "excess_limit": np.zeros(2, np.float32)}
PRESENCE = ["w_presence", "b_presence", "c_presence"]
PRESENCE_RECURRENT = ["w_presence_summary"]
RECURRENT = ["w_rec_in", "w_rec", "b_rec", "rate", "w_rec_out"]
EVIDENCE_NAMES = ["w_evidence_hidden", "w_evidence_presence"]
SUMMARY = 512 - echo_mask_design.STATE_USED
# Bins of the bands that the evidence and the excess limit sum over.
BANDS = [(1, 17), (17, 49), (49, 129), (129, 257)]   # 0-0.5, -1.5, -4, -8 kHz
EVIDENCE_RATE = 0.85
EVIDENCE = 2 * len(BANDS)
assert EVIDENCE <= SUMMARY


def _read_only(a):
    a.flags.writeable = False
    return a


# Sums of a block's per-bin powers over BANDS: [BINS, bands].
BAND_SUMS = np.zeros((BINS, len(BANDS)), np.float32)
for _k, (_a, _b) in enumerate(BANDS):
    BAND_SUMS[_a:_b, _k] = 1.0
_read_only(BAND_SUMS)
# The microphone's power and the explained power (echo and noise) summed
# over the bands in one product, from the three powers side by side.
EXCESS_SUMS = np.zeros((3 * BINS, 2 * len(BANDS)), np.float32)
EXCESS_SUMS[:BINS, :len(BANDS)] = BAND_SUMS
EXCESS_SUMS[BINS:2 * BINS, len(BANDS):] = BAND_SUMS
EXCESS_SUMS[2 * BINS:, len(BANDS):] = BAND_SUMS
_read_only(EXCESS_SUMS)


def excess_share(limit, width):
    """A step (ops, parts) -> how far the stage may change the design's gain
    under the excess limit: clip((limit - x) / width, 0, 1) [.., 1, 1], with
    x the largest excess, in dB, of the microphone's power over what the
    design's echo and noise estimates explain, over the bands of BANDS."""
    bands = len(BANDS)
    # The band sums (EXCESS_SUMS), the microphone's already lowered by the
    # limit (10^(-limit/10), its epsilon with it), then the difference of
    # their logs scaled by -10 / (ln 10 width): the smallest of these is
    # (limit - x) / width.
    lowered = np.float32(10.0 ** (-limit / 10.0))
    sums = EXCESS_SUMS.copy()
    sums[:, :bands] *= lowered
    epsilon = np.concatenate([np.full(bands, EPS * lowered), np.full(bands, EPS)]).astype(np.float32)
    scale = -10.0 / np.log(10.0) / width
    difference = np.concatenate([np.eye(bands) * scale, -np.eye(bands) * scale]).astype(np.float32)

    def share(ops, parts):
        c = ops.const
        banded = ops.log(ops.add(ops.matmul(parts["powers"], c(sums)), c(epsilon)))
        return ops.clip(ops.reduce_min(ops.matmul(banded, c(difference))), 0.0, 1.0)
    return share


def evidence_step(ops, mic_power, echo, noise, means):
    """(the evidence of this block [.., 1, EVIDENCE], the next means [.., 1,
    EVIDENCE]) from the design's per-bin powers [.., 1, BINS] and the means
    of the block before (zero at the start of a range)."""
    c = ops.const
    sums = c(BAND_SUMS)
    m = ops.matmul(mic_power, sums)
    e = ops.matmul(echo, sums)
    n = ops.matmul(noise, sums)
    d = ops.log(ops.div(ops.add(m, c(EPS)), ops.add(ops.add(e, n), c(EPS))))
    step = ops.mul(ops.div(e, ops.add(ops.add(e, n), c(EPS))), c(1.0 - EVIDENCE_RATE))
    step = ops.concat([step, step])
    new = ops.add(means, ops.mul(step, ops.sub(ops.concat([d, ops.mul(d, d)]), means)))
    mean = ops.cols(new, 0, len(BANDS))
    spread = ops.pow(ops.max(ops.sub(ops.cols(new, len(BANDS), EVIDENCE), ops.mul(mean, mean)), c(0.0)), 0.5)
    return ops.concat([ops.mul(mean, c(0.25)), ops.mul(spread, c(0.5))]), new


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
    if model.excess_limit[1] > 0:
        arrays["excess_limit"] = np.array(model.excess_limit, np.float32)
        names.append("excess_limit")
    if model.evidence:
        arrays.update(w_evidence_hidden=t(model.evidence_hidden.weight).T.copy())
        names.append("w_evidence_hidden")
        if model.gated == 3:
            arrays.update(w_evidence_presence=t(model.evidence_presence.weight).T.copy())
            names.append("w_evidence_presence")
    if model.gated == 3:
        arrays.update(w_presence=t(model.presence.weight).T.copy(), b_presence=t(model.presence.bias),
                      c_presence=t(model.presence_hold).reshape(1))
        names += PRESENCE
        if model.recurrent:
            arrays["w_presence_summary"] = t(model.presence_summary.weight).T.copy()
            names += PRESENCE_RECURRENT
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
        for group in (RECURRENT, PRESENCE, PRESENCE_RECURRENT, EVIDENCE_NAMES[:1], EVIDENCE_NAMES[1:]):
            if group[0] in saved.files:
                weights.update({name: saved[name].astype(np.float32) for name in group})
        return weights


def design_features(ops, mic_mag, state, ref_mag, parts=None):
    """(features [1, 1, FEATURES], the design's next state); `parts`, if
    given, receives the design's per-bin estimates, the three powers side
    by side ("powers") and their logarithms ("logs", the features' first 3
    BINS), and the design's gain ("gain")."""
    c = ops.const
    parts = {} if parts is None else parts
    gain, next_state = echo_mask_design.mask_step(ops, mic_mag, state, ref_mag, parts=parts)
    parts["powers"] = ops.concat([parts[k] for k in ("mic_power", "echo", "noise")])
    parts["logs"] = ops.log(ops.add(parts["powers"], c(EPS)))
    parts["gain"] = gain
    return ops.concat([parts["logs"], gain, parts["hold"]]), next_state


def make_mask_step(weights):
    def row(name):
        return weights[name].reshape(1, 1, -1)

    # The normalisation (x = (features - mean) scale) is folded into the
    # weights that read x: fewer nodes for the runtime to step.
    w64 = {k: weights[k].astype(np.float64) for k in ("mean", "scale", "w_in", "b_in", "b_out", "u", "v", "n")}
    shifted = w64["mean"] * w64["scale"]
    w_in = (w64["scale"][:, None] * w64["w_in"]).astype(np.float32)
    b_in = (w64["b_in"] - shifted @ w64["w_in"]).astype(np.float32).reshape(1, 1, -1)
    per_bin = [(w64[k] * w64["scale"][i * BINS:(i + 1) * BINS], shifted[i * BINS:(i + 1) * BINS])
               for i, k in enumerate("uvn")]
    b_out = (w64["b_out"] - sum(w * m for w, m in per_bin)).astype(np.float32).reshape(1, 1, -1)
    # u log P + v log E + n log N + k logit(G): the four products summed by
    # one small matrix product.
    uvnk = np.concatenate([w for w, _ in per_bin] + [weights["k"]]).astype(np.float32).reshape(1, 1, -1)
    limit, width = (float(v) for v in weights["excess_limit"])
    limited = excess_share(limit, width) if width > 0 else None

    def mask_step(ops, mic_mag, state, ref_mag):
        c = ops.const
        parts = {}
        features, next_state = design_features(ops, mic_mag, state, ref_mag, parts)
        hidden = ops.add(ops.matmul(features, c(w_in)), c(b_in))
        recurrent = "w_rec" in weights
        if recurrent or "w_evidence_hidden" in weights:
            flat = ops.reshape(state, [1, 1, 512])
        if recurrent:
            summary = ops.cols(flat, 512 - SUMMARY, 512)
            hidden = ops.add(hidden, ops.matmul(summary, c(weights["w_rec_in"])))
        if "w_evidence_hidden" in weights:
            evidence, means = evidence_step(ops, parts["mic_power"], parts["echo"], parts["noise"],
                                            ops.cols(flat, 512 - SUMMARY, 512 - SUMMARY + EVIDENCE))
            hidden = ops.add(hidden, ops.matmul(evidence, c(weights["w_evidence_hidden"])))
            kept = ops.cols(ops.reshape(next_state, [1, 1, 512]), 0, 512 - SUMMARY)
            spare = ops.cols(flat, 512 - SUMMARY + EVIDENCE, 512)
            next_state = ops.reshape(ops.concat([kept, means, spare]), [1, 2, 128, 2])
        z = ops.max(hidden, c(0.0))
        design = ops.clip(parts["gain"], CLIP, 1 - CLIP)
        design_logit = ops.log(ops.div(design, ops.sub(c(1.0), design)))
        terms = ops.reshape(ops.mul(ops.concat([parts["logs"], design_logit]), c(uvnk)), [1, 4, BINS])
        logit = ops.add(ops.matmul(z, c(weights["w_out"])), c(b_out))
        logit = ops.add(logit, ops.matmul(c(np.ones((1, 1, 4), np.float32)), terms))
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
            hold = ops.clip(ops.cols(features, 4 * BINS, 4 * BINS + 1), 0.0, 1.0)
            if weights["gated"][0] > 2:
                held = ops.clip(hold, CLIP, 1 - CLIP)
                presence = ops.add(ops.matmul(z, c(weights["w_presence"])), c(weights["b_presence"].reshape(1, 1, 1)))
                presence = ops.add(presence, ops.mul(ops.log(ops.div(held, ops.sub(c(1.0), held))),
                                                     c(weights["c_presence"].reshape(1, 1, 1))))
                if recurrent:
                    presence = ops.add(presence, ops.matmul(summary, c(weights["w_presence_summary"])))
                if "w_evidence_presence" in weights:
                    presence = ops.add(presence, ops.matmul(evidence, c(weights["w_evidence_presence"])))
                free = ops.max(ops.sub(c(1.0), ops.mul(ops.sigmoid(presence), c(2.0))), c(0.0))
            else:
                free = ops.sub(c(1.0), hold)
            if weights["gated"][0] > 1:
                logit = ops.add(design_logit, ops.mul(free, change))
            else:
                logit = ops.add(design_logit, ops.add(ops.max(change, c(0.0)),
                                                      ops.mul(free, ops.min(change, c(0.0)))))
        if width > 0:
            logit = ops.add(design_logit, ops.mul(limited(ops, parts), ops.sub(logit, design_logit)))
        return ops.sigmoid(logit), next_state
    return mask_step


def TorchRefiner(hidden=HIDDEN, gated=0, recurrent=False, evidence=False, excess_limit=(0.0, 0.0)):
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
            self.excess_limit = tuple(float(v) for v in excess_limit)
            self.recurrent = recurrent
            assert not (recurrent and evidence), "the summary and the evidence share the state's spare floats"
            self.evidence = evidence
            if evidence:
                self.evidence_hidden = nn.Linear(EVIDENCE, hidden, bias=False)
                with torch.no_grad():
                    self.evidence_hidden.weight.zero_()
                if gated == 3:
                    self.evidence_presence = nn.Linear(EVIDENCE, 1, bias=False)
                    with torch.no_grad():
                        self.evidence_presence.weight.zero_()
            if gated == 3:
                # Starts as the design's hold.
                self.presence = nn.Linear(hidden, 1)
                self.presence_hold = nn.Parameter(torch.ones(1))
                with torch.no_grad():
                    self.presence.weight.zero_()
                    self.presence.bias.zero_()
                if recurrent:
                    self.presence_summary = nn.Linear(SUMMARY, 1, bias=False)
                    with torch.no_grad():
                        self.presence_summary.weight.zero_()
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

        def forward(self, features, evidence=None):
            """The gain of every bin and, gated by presence (3), the logit
            of the presence estimate of every block (else None), from the
            design's features [.., FEATURES] and, with evidence, the
            evidence of every block [.., EVIDENCE] (evidence_frames)."""
            x = (features - self.mean) * self.scale
            hidden_in = self.inp(x)
            if self.evidence:
                hidden_in = hidden_in + self.evidence_hidden(evidence)
            if self.recurrent:
                z, summary = self.unrolled(hidden_in)
            else:
                z = torch.relu(hidden_in)
            x_power, x_echo, x_noise, _, _ = torch.split(x, [BINS, BINS, BINS, BINS, 1], dim=-1)
            design = torch.clamp(features[..., 3 * BINS:4 * BINS], CLIP, 1 - CLIP)
            design_logit = torch.log(design / (1 - design))
            logit = (self.out(z) + self.u * x_power + self.v * x_echo + self.n * x_noise
                     + self.k * design_logit)
            if self.recurrent:
                logit = logit + self.rec_out(summary)
            hold = torch.clamp(features[..., 4 * BINS:4 * BINS + 1], 0.0, 1.0)
            presence = None
            if self.gated == 3:
                held = torch.clamp(hold, CLIP, 1 - CLIP)
                presence = self.presence(z) + self.presence_hold * torch.log(held / (1 - held))
                if self.recurrent:
                    presence = presence + self.presence_summary(summary)
                if self.evidence:
                    presence = presence + self.evidence_presence(evidence)
                # Trained on where the talkers speak alone: the gain's loss
                # does not move it.
                free = torch.relu(1 - 2 * torch.sigmoid(presence)).detach()
            else:
                free = 1 - hold
            if self.gated > 1:
                logit = design_logit + free * (logit - design_logit)
            elif self.gated:
                # The same as the graph's max(d, 0) + (1 - hold) min(d, 0),
                # written so that the gradient at d = 0 (where training
                # starts) is not zero.
                logit = logit + hold * torch.relu(design_logit - logit)
            limit, width = self.excess_limit
            if width > 0:
                sums = torch.from_numpy(BAND_SUMS.copy())
                powers = torch.exp(features[..., :3 * BINS]).reshape(features.shape[:-1] + (3, BINS)) - EPS
                mic, explained = powers[..., 0, :] @ sums, (powers[..., 1, :] + powers[..., 2, :]) @ sums + EPS
                excess = 10 * torch.log10(((mic + EPS) / explained).amax(-1, keepdim=True))
                unexplained = torch.clamp((limit - excess) / width, 0.0, 1.0)
                logit = design_logit + unexplained * (logit - design_logit)
            return torch.sigmoid(logit), presence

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


def evidence_frames(features):
    """The evidence of every block [N, blocks, EVIDENCE] of the design's
    features [N, blocks, FEATURES] of stretches that start a range, as
    make_mask_step's graph computes it."""
    ops = echo_graph.NumpyOps()
    out = np.zeros(features.shape[:2] + (EVIDENCE,), np.float32)
    means = np.zeros((features.shape[0], 1, EVIDENCE), np.float32)
    for b in range(features.shape[1]):
        f = np.asarray(features[:, b:b + 1], np.float32)
        powers = [np.exp(f[..., k * BINS:(k + 1) * BINS]) - np.float32(EPS) for k in range(3)]
        out[:, b:b + 1], means = evidence_step(ops, *powers, means)
    return out
