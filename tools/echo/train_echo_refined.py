#!/usr/bin/python3
"""Trains the network of model 1's refinement (echo_refined_mask.py) on
synthetic echo (echo_training_examples.py), and writes its weights.

    /usr/bin/python3 tools/echo/train_echo_refined.py [--steps N] [--out weights.npz]

The design's features of every block are computed once in numpy and kept
with the examples; the network has no state, so training sees each block's
features as the program computes them. Training runs the rest of the echo
mode's block pipeline in torch (the unwindowed transform, the gain, the
inverse transform, model 2's synthesis window, overlap-add, the stretch's
offset), so the loss sees what the program writes.

Loss per stretch: the error against the target (the talker alone) over
the microphone power in dB, with a floor (`--floor`), taken before and
after a talker starts separately so that the echo-only part and the
talker both count; plus the dB a talker loses in the output; plus, with
`--distortion-weight`, the talker's own distortion in dB: the talker alone
through the same gains against the talker, down to a floor of its own
(`--distortion-floor`). That term asks the gains to keep the talker's
spectrum without rewarding a gain that lets the echo through with it.

With `--gated 3` the stage's own presence estimate learns apart from the
gain: cross-entropy against the blocks where the training talker speaks
(`--presence-*`), added to the loss; the gain's loss does not reach it.
`--excess-limit` keeps the design's gain where the design's estimates
leave the microphone's power unexplained (echo_refined_mask.py); the
shipped weights were trained with it.

Deterministic on one machine: the examples have their own seeds, torch
runs on a fixed number of threads (`--threads`; the result depends on it)
with its own seed, and the batches come in a seeded order.
"""
import argparse
import hashlib
import multiprocessing
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import echo_design  # noqa: E402
import echo_mask_design  # noqa: E402
import echo_refined_mask  # noqa: E402
import simulate_echo  # noqa: E402
import echo_training_examples as examples  # noqa: E402

TORCH_SEED = 28
ORDER_SEED = 29


def design_feature_frames(mic, ref, lanes=256):
    """The design's features [N, blocks, FEATURES] (float16) for stretches
    [N, L] that start a range, in numpy, `lanes` stretches at a time."""
    ops = simulate_echo.BatchOps()
    count = (mic.shape[1] + 1152) // 128
    out = np.zeros((len(mic), count, echo_refined_mask.FEATURES), np.float16)
    for first in range(0, len(mic), lanes):
        m = np.asarray(mic[first:first + lanes])
        r = np.asarray(ref[first:first + lanes])
        pm = np.pad(m, ((0, 0), (768, 768)))
        pr = np.pad(r, ((0, 0), (768, 768)))
        state = np.zeros((len(m), 2, 128, 2), np.float32)
        for b in range(count):
            ms = np.abs(np.fft.rfft(pm[:, 128 * b:128 * b + 512], axis=-1)).astype(np.float32)
            rs = np.abs(np.fft.rfft(pr[:, 128 * b:128 * b + 512], axis=-1)).astype(np.float32)
            features, state = echo_refined_mask.design_features(ops, ms[:, None], state, rs[:, None])
            out[first:first + len(m), b] = features[:, 0]
    return out


def _features_of(job):
    first, last, mic, ref = job
    return design_feature_frames(np.load(mic, mmap_mode="r")[first:last], np.load(ref, mmap_mode="r")[first:last])


def design_digest():
    """A short digest of the design's source: features cached under it are
    recomputed once the design changes."""
    h = hashlib.sha256()
    for module in (echo_design, echo_mask_design):
        with open(module.__file__, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:12]


def cached_features(folder, count, workers):
    path = os.path.join(folder, f"design_features_{count}_{design_digest()}.npy")
    if not os.path.exists(path):
        mic, ref = os.path.join(folder, "mic.npy"), os.path.join(folder, "ref.npy")
        jobs = [(a, min(a + 128, count), mic, ref) for a in range(0, count, 128)]
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            parts = pool.map(_features_of, jobs)
        out = np.lib.format.open_memmap(path + ".tmp.npy", "w+", np.float16, (count,) + parts[0].shape[1:])
        at = 0
        for p in parts:
            out[at:at + len(p)] = p
            at += len(p)
        out.flush()
        del out
        os.replace(path + ".tmp.npy", path)
    return np.load(path, mmap_mode="r")


def cached_evidence(folder, features):
    """The presence evidence of every block of the cached features
    (echo_refined_mask.evidence_frames), computed once."""
    path = os.path.join(folder, f"evidence_{len(features)}_{echo_refined_mask.EVIDENCE_RATE}_{design_digest()}.npy")
    if not os.path.exists(path):
        out = np.concatenate([echo_refined_mask.evidence_frames(features[a:a + 128])
                              for a in range(0, len(features), 128)])
        np.save(path + ".tmp.npy", out)
        os.replace(path + ".tmp.npy", path)
    return np.load(path)


def stretch_loss(torch, y, s, m, st, positions, args, t=None):
    """The batch's loss: per stretch, the error power over the microphone
    power in dB (floor `args.floor`), before and after the talker starts,
    the part after weighted by `args.talker_weight` where a talker speaks;
    plus `args.level_weight` times the dB a talker loses in the output;
    plus `args.distortion_weight` times the talker's own distortion in dB
    (the talker alone through the same gains, `t`, against the talker),
    with a floor of its own (`args.distortion_floor`): below it, keeping
    the talker more exactly is worth nothing."""
    err = (y - s) ** 2
    power = m ** 2
    after = positions[None, :] >= st[:, None]
    loss = 0.0
    talker = s * after
    talking = talker.abs().amax(1) > 0
    for part, weight in ((~after, torch.ones(len(y))),
                         (after, 1.0 + (args.talker_weight - 1.0) * talking.float())):
        e = (err * part).sum(1)
        p = (power * part).sum(1)
        used = p > 1e-9
        term = 10 * torch.log10((e + args.floor * p + 1e-12) / (p + 1e-12))
        loss = loss + (term * used * weight).sum() / len(y)
    energy = (talker ** 2).sum(1)
    has = energy > 1e-9
    if args.level_weight > 0:
        # The talker's least-squares scale in the output.
        scale = (y * talker).sum(1) / (energy + 1e-12)
        lost = torch.relu(-20 * torch.log10(torch.clamp(scale, min=1e-3)))
        loss = loss + args.level_weight * (lost * has).sum() / len(y)
    if args.distortion_weight > 0:
        distortion = (((t - s) * after) ** 2).sum(1)
        term = 10 * torch.log10((distortion + args.distortion_floor * energy + 1e-12) / (energy + 1e-12))
        loss = loss + args.distortion_weight * (term * has).sum() / len(y)
    return loss


def talker_blocks(torch, s, count, relative_db):
    """Which of the `count` blocks of each stretch [N, L] hold its talker:
    the talker's power over the block's window within `relative_db` of its
    loudest block, and above -70 dBFS."""
    padded = torch.nn.functional.pad(s, (768, 768))
    power = (padded.unfold(-1, 512, 128)[:, :count] ** 2).mean(-1)
    loudest = power.amax(1, keepdim=True)
    return (power > loudest * 10 ** (relative_db / 10)) & (power > 1e-7)


def presence_loss(torch, presence, s, features, args):
    """Cross-entropy of the presence estimate's logits [N, blocks] against
    where the talker speaks, a missed talker weighing
    `args.presence_positive` times a false one, and a block where the
    design expects echo (its echo estimate above its noise floor)
    `args.presence_echo` times one where it does not."""
    speaks = talker_blocks(torch, s, features.shape[1], args.presence_relative).float()
    bins = echo_refined_mask.BINS
    echo = torch.exp(features[..., bins:2 * bins]).sum(-1)
    noise = torch.exp(features[..., 2 * bins:3 * bins]).sum(-1)
    weight = 1.0 + (args.presence_echo - 1.0) * (echo > noise).float()
    return torch.nn.functional.binary_cross_entropy_with_logits(
        presence, speaks, weight=weight, pos_weight=torch.tensor(args.presence_positive))


def train(args):
    import torch
    t0 = time.time()
    mic, ref, near, start = examples.build_dataset(args.examples, args.workers, args.cache, args.hall_share)
    count = min(args.use, len(mic))
    features = cached_features(examples.dataset_folder(args.cache, args.examples, args.hall_share), count,
                               args.workers)
    evidence = (cached_evidence(examples.dataset_folder(args.cache, args.examples, args.hall_share), features)
                if args.evidence else None)
    print(f"{count} examples, features in {time.time() - t0:.0f} s", flush=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(TORCH_SEED)
    torch.use_deterministic_algorithms(True)
    model = echo_refined_mask.TorchRefiner(args.hidden, args.gated, args.recurrent, args.evidence, args.excess_limit)
    with torch.no_grad():
        f = torch.from_numpy(np.array(features[:64], np.float32)).reshape(-1, echo_refined_mask.FEATURES)
        model.mean.copy_(f.mean(0))
        model.scale.copy_(1.0 / (f.std(0) + 1e-3))
    synthesis = torch.from_numpy(echo_design.SYNTHESIS)
    optimiser = torch.optim.Adam(model.parameters(), lr=args.lr)
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimiser, lambda s: min(1.0, (s + 1) / 100) * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * s / max(args.steps, 1)))))
    order = np.random.default_rng(ORDER_SEED)
    positions = torch.arange(examples.LENGTH)
    perm, cursor = order.permutation(count), 0
    for step in range(args.steps):
        if cursor + args.batch > count:
            perm, cursor = order.permutation(count), 0
        idx = np.sort(perm[cursor:cursor + args.batch])
        cursor += args.batch
        m = torch.from_numpy(np.array(mic[idx]))
        s = torch.from_numpy(np.array(near[idx]))
        st = torch.from_numpy(np.array(start[idx]))
        fb = torch.from_numpy(np.array(features[idx], np.float32))
        gain, presence = model(fb, None if evidence is None else torch.from_numpy(evidence[idx]))

        def through_gain(signal):
            padded = torch.nn.functional.pad(signal, (768, 768))
            blocks = padded.unfold(-1, 512, 128)[:, :fb.shape[1]]
            frames = torch.fft.irfft(torch.fft.rfft(blocks) * gain, 512) * synthesis
            nb = frames.shape[1]
            out = torch.nn.functional.fold(frames.transpose(1, 2), output_size=(1, 128 * (nb - 1) + 512),
                                           kernel_size=(1, 512), stride=(1, 128)).reshape(len(idx), -1)
            return out[:, 768:768 + examples.LENGTH]

        y = through_gain(m)
        t = through_gain(s) if args.distortion_weight > 0 else None
        loss = stretch_loss(torch, y, s, m, st, positions, args, t)
        if presence is not None:
            loss = loss + args.presence_weight * presence_loss(torch, presence[..., 0], s, fb, args)
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        optimiser.step()
        schedule.step()
        if step % 50 == 0 or step == args.steps - 1:
            print(f"step {step} loss {loss.item():.2f} ({time.time() - t0:.0f} s)", flush=True)
        if args.checkpoint and (step + 1) % args.checkpoint == 0:
            echo_refined_mask.save_weights(model, args.out + f".{step + 1}.npz")
    echo_refined_mask.save_weights(model, args.out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--hidden", type=int, default=echo_refined_mask.HIDDEN)
    parser.add_argument("--examples", type=int, default=examples.EXAMPLES)
    parser.add_argument("--use", type=int, default=2400, help="examples with features (the first ones)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--checkpoint", type=int, default=0)
    parser.add_argument("--level-weight", type=float, default=2.0)
    parser.add_argument("--floor", type=float, default=3e-5)
    parser.add_argument("--talker-weight", type=float, default=3.0)
    parser.add_argument("--distortion-weight", type=float, default=0.0)
    parser.add_argument("--distortion-floor", type=float, default=0.01)
    parser.add_argument("--gated", type=int, default=0, choices=[0, 1, 2, 3],
                        help="where the design holds a talker, the network may not take more gain than the design (1)"
                             " or not change the design's gain (2); or not where its own presence estimate,"
                             " trained on where the talkers speak, finds one (3)")
    parser.add_argument("--presence-weight", type=float, default=1.0, help="with --gated 3: weight of its loss")
    parser.add_argument("--presence-relative", type=float, default=-30.0,
                        help="with --gated 3: a block holds the talker within this many dB of its loudest block")
    parser.add_argument("--presence-echo", type=float, default=1.0,
                        help="with --gated 3: weight of a block where the design expects echo against one where not")
    parser.add_argument("--presence-positive", type=float, default=3.0,
                        help="with --gated 3: weight of a missed talker block against a false one")
    parser.add_argument("--recurrent", action="store_true",
                        help="a summary carried from block to block in the state's spare floats")
    parser.add_argument("--evidence", action="store_true",
                        help="per band, how steadily the microphone's excess follows the echo estimate,"
                             " in the state's spare floats (not with --recurrent)")
    parser.add_argument("--excess-limit", type=float, nargs=2, default=[0.0, 0.0], metavar=("DB", "WIDTH"),
                        help="the design's gain stands where the microphone passes what its echo and noise estimates"
                             " explain by DB or more in a band, and the network's change fades in over WIDTH dB below")
    parser.add_argument("--hall-share", type=float, default=0.0,
                        help="share of the training utterances recorded in a hall (reverberation kept as the talker)")
    parser.add_argument("--cache", default="/tmp")
    parser.add_argument("--out", default="/tmp/echo_refined_weights.npz")
    train(parser.parse_args())


if __name__ == "__main__":
    main()
