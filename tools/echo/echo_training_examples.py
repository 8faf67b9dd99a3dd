"""The training examples of the echo mode's trained stage: 6 s stretches
that start a range, as the program runs them (fresh state), aligned by the
echo mode's own delay estimate (simulate_echo), each with the target the
output should hold: the near-end talker alone (silence in far-end single
talk; all of the microphone where the reference is silent or quiet).

Drawn from:
- the wide corpus (echo_corpus.wide_example, every cell), half of them
  with a near-end talker who starts 1.5 to 4 s in; in one example of 13
  the far end plays noise in bursts instead of speech;
- the narrow corpus (echo_corpus.example): loud laptop echo, noise
  references, talkers at any time;
- near-end alone next to a silent or quiet reference, where the output
  must keep everything.

The speech is a training set of its own, apart from the utterances the
reports score (echo_conditions.SPEECH_SEED): espeak-ng utterances
(TRAIN_SPEECH_SEED) and festival ones (FESTIVAL_SEED), half of them
through a band-limited, noisy recording chain (CHAIN_SEED). Every example
draws from its own generator, so the set does not depend on how many
processes build it.
"""
import multiprocessing
import os

import numpy as np

import echo_corpus
import simulate_echo

TRAIN_SPEECH_SEED = 20261217   # utterances of the training set (360 of them)
TRAIN_SPEECH_COUNT = 360
FESTIVAL_SEED = 20261218       # festival utterances of the training set
FESTIVAL_COUNT = 240
CHAIN_SEED = 20261219          # recording chains of half the utterances
HALL_SEED = 20261220           # which utterances a hall recorded, and its reverberation
DATA_SEED = 4600               # example i draws from default_rng([DATA_SEED, i])
EXAMPLES = 4800
SECONDS = 6
LENGTH = SECONDS * 16000

_speech = None


def _load_speech(hall_share=0.0):
    global _speech
    # speech_corpus puts jfk.wav first; it stays out of the training set, as
    # the echo mode's measurements use it as their near-end talker.
    _speech = echo_corpus.speech_corpus(np.random.default_rng(TRAIN_SPEECH_SEED), TRAIN_SPEECH_COUNT,
                                        cache="/tmp/quorvel_echo_train_speech.npz")[1:]
    _speech += echo_corpus.festival_corpus(np.random.default_rng(FESTIVAL_SEED), FESTIVAL_COUNT,
                                           cache="/tmp/quorvel_echo_train_festival.npz")
    rng = np.random.default_rng(CHAIN_SEED)
    _speech = [recording_chain(rng, u) if rng.random() < 0.5 else u for u in _speech]
    if hall_share > 0:
        # Drawn apart from the chains, so the set without halls is unchanged.
        rng = np.random.default_rng(HALL_SEED)
        _speech = [hall_recording(rng, u) if rng.random() < hall_share else u for u in _speech]


def recording_chain(rng, u):
    """An utterance as an older or cheaper recording chain left it: band
    limited (high-pass at 60 to 400 Hz, low-pass at 3 to 7.5 kHz) with its
    own noise floor 15 to 35 dB down; RMS 0.1 again."""
    n = 1 << int(np.ceil(np.log2(len(u))))
    f = np.fft.rfftfreq(n, 1 / 16000)
    low, high = rng.uniform(60, 400), rng.uniform(3000, 7500)
    response = 1 / np.sqrt(1 + (low / np.maximum(f, 1.0)) ** 4) / np.sqrt(1 + (f / high) ** 8)
    y = np.fft.irfft(np.fft.rfft(u, n) * response, n)[:len(u)]
    rms = np.sqrt(np.mean(y ** 2)) + 1e-9
    y = y + echo_corpus.noise(rng, len(u)) * rms * 10 ** (-rng.uniform(15, 35) / 20)
    return (y * 0.1 / (np.sqrt(np.mean(y ** 2)) + 1e-9)).astype(np.float32)


def hall_recording(rng, u):
    """An utterance recorded in a hall or through its public-address
    system: a reverberation of RT60 0.8 to 2 s whose energy sits 6 dB
    below to level with the direct sound, after a pre-delay of 10 to 60 ms;
    RMS 0.1 again. The reverberation is part of the talker."""
    rt60 = rng.uniform(0.8, 2.0)
    n = int(min(rt60, 1.5) * 16000)
    t = np.arange(n)
    tail = rng.normal(0, 1, n) * np.exp(-6.9 * t / (rt60 * 16000))
    tail[:int(rng.uniform(0.01, 0.06) * 16000)] = 0
    h = tail * np.sqrt(10 ** (-rng.uniform(0, 6) / 10) / np.sum(tail ** 2))
    h[0] = 1.0
    y = echo_corpus.fft_convolve(u, h, len(u))
    return (y * 0.1 / (np.sqrt(np.mean(y ** 2)) + 1e-9)).astype(np.float32)


def dataset_folder(cache, count, hall_share=0.0):
    """Where build_dataset keeps the set of `count` examples."""
    return os.path.join(cache, f"echo_train_{DATA_SEED}_{count}" + (f"_hall{hall_share:g}" if hall_share > 0 else ""))


def make_example(i):
    """(microphone, aligned reference, target, talker start) of example i,
    or None where the echo mode would not run (no reliable delay)."""
    rng = np.random.default_rng([DATA_SEED, i])
    kind = rng.random()
    if kind < 0.65:
        cell = int(rng.integers(echo_corpus.WIDE_CELLS))
        far = None
        if kind < 0.05:
            # Noise played through the loudspeaker, in bursts.
            far = echo_corpus.noise(rng, LENGTH) * np.float32(10 ** (rng.uniform(-35, -10) / 20))
            for _ in range(int(rng.integers(0, 4))):
                gap = int(rng.integers(8000, LENGTH))
                far[gap:gap + int(rng.integers(1600, 16000))] = 0
            far = far.astype(np.float32)
        mic, ref, echo, _ = echo_corpus.wide_example(rng, _speech, cell, LENGTH, far)
        near = np.zeros(LENGTH, np.float32)
        start = LENGTH
        if rng.random() < 0.5:
            near, start = echo_corpus.wide_talker(rng, _speech, echo, LENGTH)
        mic, echo, near, _ = echo_corpus.fit_to_full_scale(mic, echo, near)
        total = (mic + near).astype(np.float32)
    elif kind < 0.9:
        total, ref, near = echo_corpus.example(rng, _speech, LENGTH)
        start = 0
    else:
        # A talker next to a silent or quiet reference: nothing to remove.
        near = echo_corpus.in_room(rng, echo_corpus.talk(rng, _speech, LENGTH, rng.uniform(0.3, 0.9)))
        near *= np.float32(10 ** (rng.uniform(-30, 0) / 20))
        ref = np.zeros(LENGTH, np.float32)
        if rng.random() < 0.7:
            ref = (echo_corpus.noise(rng, LENGTH) * 10 ** (rng.uniform(-60, -30) / 20)).astype(np.float32)
        background = echo_corpus.noise(rng, LENGTH) * 10 ** (rng.uniform(-70, -45) / 20)
        total = (near + background).astype(np.float32)
        near = total.copy()
        start = 0
        lag = int(rng.integers(-200, 4000))
        return (simulate_echo.quantize(total).astype(np.float32) / 32767.0,
                simulate_echo.align(total, ref, lag), near, start)
    total = simulate_echo.quantize(total).astype(np.float32) / 32767.0
    lag = simulate_echo.estimate_delay(total, ref)
    if lag is None:
        return None
    return total, simulate_echo.align(total, ref, lag), near.astype(np.float32), start


def build_dataset(count, workers, cache=None, hall_share=0.0):
    """The examples as arrays; with `cache`, kept in (or read from, memory
    mapped) a folder of it, keyed by the count and the hall share."""
    if cache:
        folder = dataset_folder(cache, count, hall_share)
        names = ["mic", "ref", "near", "start"]
        if not os.path.exists(os.path.join(folder, "start.npy")):
            arrays = build_dataset(count, workers, hall_share=hall_share)
            os.makedirs(folder, exist_ok=True)
            for name, a in zip(names, arrays):
                np.save(os.path.join(folder, name + ".npy"), a)
        return tuple(np.load(os.path.join(folder, n + ".npy"), mmap_mode="r") for n in names)
    # The speech is made (or read from its caches) once, here: the forked
    # workers inherit it instead of each speaking the whole set again.
    _load_speech(hall_share)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        made = pool.map(make_example, range(count), chunksize=8)
    kept = [m for m in made if m is not None]
    mic = np.stack([m[0] for m in kept])
    ref = np.stack([m[1] for m in kept])
    near = np.stack([m[2] for m in kept])
    start = np.array([m[3] for m in kept], np.int64)
    return mic, ref, near, start
