"""Synthetic echo examples for tuning the echo-suppression models.

Speech: deps/whisper.cpp/bindings/go/samples/jfk.wav (public-domain speech
shipped with whisper.cpp) and sentences spoken by espeak-ng in several
voices, pitches and speeds (resampled to 16 kHz with sox). Everything else
is simulated with a seeded numpy generator: room impulse responses
(exponentially decaying noise behind a direct path and a few early
reflections) with the loud echo of a laptop, a small loudspeaker (soft
clipping, then a high-pass FIR), coloured background noise (with mains hum
in part of the examples), echo delays around the 480 samples the aligned
reference leads its echo, and a near-end talker in the same room in part
of the examples.

The wide corpus (wide_example, wide_talker) reaches further: echo delays of
10 to 250 ms before the delay estimate, echo levels of -40 to -10 dBFS,
loudspeakers driven into clipping or saturation and laptop chassis that
resonate and rattle, reverberation up to RT60 1.2 s, near-end talkers who
start 1.5 to 4 s in. README.md lists the inputs and seeds.

festival_corpus speaks the same sentences with festival's voices, for the
training set of the echo mask's network (echo_training_examples.py).
"""
import os
import subprocess
import tempfile
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JFK = os.path.join(ROOT, "deps", "whisper.cpp", "bindings", "go", "samples", "jfk.wav")
LEAD = 480  # samples the aligned reference runs ahead of its echo

SENTENCES = [
    "The quarterly numbers look better than we expected, but shipping is still late.",
    "Can everyone hear me? I think my microphone was muted for a second.",
    "Let's move the design review to Thursday afternoon and invite the whole team.",
    "We measured the latency again and it stays under forty milliseconds.",
    "I will send the notes after the call, together with the list of open questions.",
    "Please share your screen so that we can all look at the same chart.",
    "The new build fixes the crash on startup but the settings page is still slow.",
    "Our customers asked for offline support, so that goes to the top of the list.",
    "Seven hundred and twelve files were copied before the disk ran out of space.",
    "If nobody objects, we keep the current plan and check again next week.",
    "She said the weather in the mountains changes quickly in the spring.",
    "Numbers from the lab arrive every morning at half past six.",
    "Turn left at the second light and the office is on your right.",
    "A quiet room makes a recording much easier to understand later.",
    "The budget for travel was cut, so most meetings stay online this year.",
    "Who is taking the action item about the documentation update?",
]
VOICES = ["en", "en-us", "en-gb-scotland", "en-029", "de", "fr", "es", "it", "nl", "pt"]
VARIANTS = ["", "+m1", "+m3", "+m5", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5"]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


def _from_cache(cache, key, count):
    """The `count` utterances kept in `cache` under `key`, or None."""
    if cache and os.path.exists(cache):
        saved = np.load(cache, allow_pickle=False)
        if str(saved["key"]) == key:
            return [saved[f"u{i}"] for i in range(count)]
    return None


def _normalised_and_cached(utterances, cache, key):
    """The utterances without their mean, at RMS 0.1, kept in `cache`."""
    out = []
    for u in utterances:
        u = u - u.mean()
        out.append((u * 0.1 / (np.sqrt(np.mean(u ** 2)) + 1e-9)).astype(np.float32))
    if cache:
        np.savez(cache, key=key, **{f"u{i}": u for i, u in enumerate(out)})
    return out


def speech_corpus(rng, count=120, cache="/tmp/quorvel_echo_corpus.npz"):
    """jfk.wav plus `count` espeak-ng utterances, each normalised to RMS 0.1.
    Kept in `cache` (keyed by the generator's state and count) since espeak-ng
    is the slow part."""
    key = f"{count}-{rng.bit_generator.state['state']['state']}-repeatable"
    cached = _from_cache(cache, key, count + 1)
    if cached:
        return cached
    utterances = [read_wav(JFK)]
    with tempfile.TemporaryDirectory() as d:
        raw, conv = os.path.join(d, "raw.wav"), os.path.join(d, "conv.wav")
        for i in range(count):
            voice = VOICES[i % len(VOICES)] + VARIANTS[(i * 7 + i // len(VOICES)) % len(VARIANTS)]
            text = " ".join(SENTENCES[j] for j in rng.choice(len(SENTENCES), 2, replace=False))
            speed, pitch = int(rng.integers(130, 200)), int(rng.integers(20, 80))
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch),
                            "-w", raw, text], check=True, capture_output=True)
            subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", conv],
                           check=True, capture_output=True)
            utterances.append(read_wav(conv))
    return _normalised_and_cached(utterances, cache, key)


# festival 2.5 voices from Debian 12's festvox packages: diphone voices
# (recorded human diphones with an LPC residual) and HTS voices. The
# non-English ones read the English sentences with their own rules, which
# gives speech-like sound in other languages' phonetics.
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts", "upc_ca_ona_hts",
                   "czech_dita", "czech_machac", "lp_diphone", "pc_diphone"]


def festival_corpus(rng, count, cache):
    """`count` utterances of two sentences each by festival's voices in
    turn, with seeded tempo (0.85 to 1.2) and pitch (-4 to +4 semitones)
    changes by sox, each normalised to RMS 0.1; kept in `cache` like
    speech_corpus."""
    key = f"festival-{count}-{rng.bit_generator.state['state']['state']}-repeatable"
    cached = _from_cache(cache, key, count)
    if cached:
        return cached
    jobs = []
    for i in range(count):
        text = " ".join(SENTENCES[j] for j in rng.choice(len(SENTENCES), 2, replace=False))
        jobs.append((FESTIVAL_VOICES[i % len(FESTIVAL_VOICES)], text,
                     float(rng.uniform(0.85, 1.2)), int(rng.integers(-400, 401))))

    def speak(job, d):
        voice, text, tempo, cents = job
        txt, raw, conv = (os.path.join(d, n) for n in ("text.txt", "raw.wav", "conv.wav"))
        with open(txt, "w") as f:
            f.write(text + "\n")
        subprocess.run(["text2wave", "-eval", f"(voice_{voice})", txt, "-o", raw],
                       check=True, capture_output=True)
        subprocess.run(["sox", "-R", raw, "-r", "16000", "-c", "1", "-b", "16", conv,
                        "tempo", f"{tempo:.4f}", "pitch", str(cents)], check=True, capture_output=True)
        return read_wav(conv)

    from concurrent.futures import ThreadPoolExecutor
    with tempfile.TemporaryDirectory() as d:
        folders = [os.path.join(d, str(i)) for i in range(count)]
        for f in folders:
            os.mkdir(f)
        with ThreadPoolExecutor(6) as pool:
            utterances = list(pool.map(speak, jobs, folders))
    return _normalised_and_cached(utterances, cache, key)


def talk(rng, corpus, length, busy, lead=8000):
    """Utterances placed one after another with pauses; `busy` in 0..1; the
    first starts within `lead` samples."""
    x = np.zeros(length, np.float32)
    t = int(rng.integers(0, lead))
    while t < length:
        u = corpus[int(rng.integers(len(corpus)))]
        start = int(rng.integers(0, max(1, len(u) - 16000)))
        piece = u[start:start + int(rng.integers(16000, 64000))]
        piece = piece[:length - t] * np.float32(10 ** (rng.uniform(-6, 6) / 20))
        x[t:t + len(piece)] += piece
        t += len(piece) + int(rng.exponential(16000 * (1.2 - busy)))
    return x


def room_response(rng):
    """Direct path 1, a few early reflections, then a reverberant tail whose
    energy sits level with to 18 dB below the direct path (a laptop's
    loudspeaker and microphone a hand's width apart, the room around them)."""
    rt60 = rng.uniform(0.1, 0.7)
    n = int(min(rt60, 0.5) * 16000) + 256
    t = np.arange(n)
    tail = rng.normal(0, 1, n) * np.exp(-6.9 * t / (rt60 * 16000))
    onset = int(rng.integers(16, 160))
    tail[:onset] = 0
    ratio = 10 ** (-rng.uniform(0, 18) / 10)
    h = tail * np.sqrt(ratio / np.sum(tail ** 2))
    h[0] = 1.0
    for _ in range(int(rng.integers(1, 5))):
        h[int(rng.integers(8, 400))] += rng.uniform(-0.4, 0.4)
    return h


def in_room(rng, x):
    """Speech as a microphone in the room picks it up: through a room
    response (a talker at arm's length from the laptop)."""
    return fft_convolve(x, room_response(rng), len(x)).astype(np.float32)


SPEAKER_TAPS = 64  # each side of the loudspeaker FIR's centre tap, its delay


def loudspeaker(rng, x):
    """The played signal after soft clipping, and the loudspeaker's
    linear-phase high-pass FIR, which delays by SPEAKER_TAPS samples."""
    drive = rng.uniform(0.5, 6.0)
    y = np.tanh(drive * x) / drive if rng.random() < 0.8 else x.copy()
    # High-pass FIR (windowed sinc), cut-off of a small loudspeaker.
    cut = rng.uniform(80, 600) / 16000
    m = np.arange(-SPEAKER_TAPS, SPEAKER_TAPS + 1)
    lp = 2 * cut * np.sinc(2 * cut * m) * np.hamming(len(m))
    hp = -lp
    hp[SPEAKER_TAPS] += 1.0
    return y, hp


def fft_convolve(a, b, length):
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    return np.fft.irfft(np.fft.rfft(a, n) * np.fft.rfft(b, n), n)[:length]


def noise(rng, length):
    """Unit-RMS background noise: a spectrum falling by 0 to 9 dB per octave
    (from white hiss to the low rumble of fans and rooms), in part of the
    examples with a mains hum and its harmonics on top."""
    n = 1 << int(np.ceil(np.log2(length)))
    f = np.fft.rfftfreq(n, 1 / 16000)
    tilt = rng.uniform(0, 9) / (20 * np.log10(2))
    shape = np.maximum(f, 40.0) ** -tilt
    spectrum = (rng.normal(0, 1, len(f)) + 1j * rng.normal(0, 1, len(f))) * shape
    x = np.fft.irfft(spectrum, n)[:length]
    x /= np.std(x) + 1e-9
    if rng.random() < 0.3:
        t = np.arange(length) / 16000
        mains = rng.choice([50.0, 60.0])
        hum = sum(rng.uniform(0.1, 1) * np.sin(2 * np.pi * mains * k * t + rng.uniform(0, 6.3))
                  for k in range(1, 5))
        x += hum * rng.uniform(0.3, 2) / (np.std(hum) + 1e-9)
    return x / (np.std(x) + 1e-9)


def example(rng, corpus, length):
    """(microphone, aligned reference, clean near-end) of `length` samples."""
    kind = rng.random()
    # A call often starts with the far end silent for a moment.
    far = talk(rng, corpus, length, rng.uniform(0.3, 1.0), lead=24000)
    if kind < 0.08:
        far = (noise(rng, length) * 10 ** (rng.uniform(-45, -25) / 20)).astype(np.float32)
    elif kind < 0.14:
        far[:] = 0
    far *= np.float32(10 ** (rng.uniform(-12, 8) / 20))
    played, speaker = loudspeaker(rng, far)
    path = np.convolve(speaker, room_response(rng))
    # The direct path arrives LEAD samples after the aligned reference, give
    # or take what a delay estimate misses; the FIR's own delay is part of
    # the path the estimate measures.
    delay = LEAD + int(rng.integers(-40, 160)) - SPEAKER_TAPS
    # A laptop's loudspeaker sits close to its microphones: loud echo.
    path = np.concatenate([np.zeros(delay), path]) * 10 ** (rng.uniform(-14, 6) / 20)
    echo = fft_convolve(played, path, length)

    near = np.zeros(length, np.float32)
    if rng.random() < 0.6:
        near = in_room(rng, talk(rng, corpus, length, rng.uniform(0.2, 0.9)))
        echo_rms = np.sqrt(np.mean(echo ** 2)) + 1e-9
        near_rms = np.sqrt(np.mean(near ** 2)) + 1e-9
        level = 10 ** (rng.uniform(-8, 10) / 20) * echo_rms / near_rms
        if echo_rms < 1e-4:
            level = 10 ** (rng.uniform(-12, 6) / 20)
        near *= np.float32(level)
    background = noise(rng, length) * 10 ** (rng.uniform(-75, -45) / 20)
    mic = echo + near + background
    peak = np.max(np.abs(mic)) + 1e-9
    if peak > 0.99:
        scale = 0.99 / peak
        mic, near, far = mic * scale, near * scale, far * scale
    return mic.astype(np.float32), far.astype(np.float32), near.astype(np.float32)


# The wide corpus: the echo of a laptop in a meeting in every form the echo
# mode should handle, each example drawn in one cell of three axes so that
# the per-condition report has every cell filled.
WIDE_DELAYS_MS = [(10, 60), (60, 150), (150, 250)]     # echo after the reference
WIDE_LEVELS_DBFS = [(-40, -30), (-30, -20), (-20, -10)]  # active level of the echo
WIDE_PATHS = ["linear", "saturated", "chassis"]
WIDE_CELLS = len(WIDE_DELAYS_MS) * len(WIDE_LEVELS_DBFS) * len(WIDE_PATHS)
WIDE_SEED = 2612
WIDE_SECONDS = 10


def active_level(x, chunk=1600):
    """RMS over the 100 ms chunks within 30 dB of the loudest one: the
    level of speech while it sounds, pauses left out."""
    n = len(x) // chunk * chunk
    power = np.mean(x[:n].astype(np.float64).reshape(-1, chunk) ** 2, axis=1)
    if n == 0 or power.max() <= 0:
        return 0.0
    return float(np.sqrt(np.mean(power[power >= power.max() * 1e-3])))


def wide_room_response(rng):
    """room_response with longer reverberation (RT60 up to 1.2 s, tails up
    to 1 s long) whose energy reaches up to 6 dB above the direct path (a
    loudspeaker facing away from the microphone)."""
    rt60 = rng.uniform(0.15, 1.2)
    n = int(min(rt60, 1.0) * 16000) + 256
    t = np.arange(n)
    tail = rng.normal(0, 1, n) * np.exp(-6.9 * t / (rt60 * 16000))
    tail[:int(rng.integers(16, 240))] = 0
    h = tail * np.sqrt(10 ** (rng.uniform(-18, 6) / 10) / np.sum(tail ** 2))
    h[0] = 1.0
    for _ in range(int(rng.integers(1, 6))):
        h[int(rng.integers(8, 600))] += rng.uniform(-0.6, 0.6)
    return h


def high_pass(rng, low, high):
    cut = rng.uniform(low, high) / 16000
    m = np.arange(-SPEAKER_TAPS, SPEAKER_TAPS + 1)
    hp = -2 * cut * np.sinc(2 * cut * m) * np.hamming(len(m))
    hp[SPEAKER_TAPS] += 1.0
    return hp


def wide_loudspeaker(rng, x, path):
    """(played signal, loudspeaker FIR) for a path kind:
    - linear: a clean loudspeaker, high-pass only;
    - saturated: a small loudspeaker driven hard: hard clipping at 10 to 50 %
      of the peak, or strong soft saturation, then a steep high-pass;
    - chassis: a laptop chassis that resonates (two to five modes, decaying
      sinusoids of 300 Hz to 5 kHz) and rattles (an even and an odd
      distortion term of the played signal)."""
    peak = np.max(np.abs(x)) + 1e-9
    u = x / peak
    if path == "linear":
        return x.copy(), high_pass(rng, 60, 300)
    if path == "saturated":
        if rng.random() < 0.5:
            c = rng.uniform(0.1, 0.5)
            y = np.clip(u, -c, c) / c
        else:
            drive = rng.uniform(6, 20)
            y = np.tanh(drive * u) / np.tanh(drive)
        return (y * peak).astype(np.float32), high_pass(rng, 300, 800)
    rattle = u + rng.uniform(0.2, 0.8) * (u ** 2 - np.mean(u ** 2)) + rng.uniform(0.1, 0.5) * u ** 3
    y = np.tanh(2 * rattle) / 2
    fir = high_pass(rng, 150, 500)
    t = np.arange(2048) / 16000
    modes = np.zeros(2048)
    for _ in range(int(rng.integers(2, 6))):
        f, decay = rng.uniform(300, 5000), rng.uniform(0.005, 0.06)
        modes += rng.uniform(0.02, 0.12) * np.exp(-t / decay) * np.sin(2 * np.pi * f * t)
    fir = np.convolve(fir, np.concatenate([[1.0], modes[1:]]))
    return (y * peak).astype(np.float32), fir


def wide_example(rng, corpus, cell, length=WIDE_SECONDS * 16000, far=None):
    """One example of the wide corpus in `cell` (0..WIDE_CELLS-1):
    (echo with background noise, reference, echo alone, condition). The
    far end talks from the first half second, unless `far` gives what it
    plays; the echo's delay (of the loudspeaker's direct path behind the
    reference, the loudspeaker's own FIR delay included), active level and
    path kind come from the cell."""
    d_lo, d_hi = WIDE_DELAYS_MS[cell % 3]
    l_lo, l_hi = WIDE_LEVELS_DBFS[cell // 3 % 3]
    path_kind = WIDE_PATHS[cell // 9 % 3]
    delay_ms, level_dbfs = rng.uniform(d_lo, d_hi), rng.uniform(l_lo, l_hi)
    if far is None:
        far = talk(rng, corpus, length, rng.uniform(0.6, 1.0), lead=8000)
        far *= np.float32(10 ** (rng.uniform(-15, 5) / 20))
    played, fir = wide_loudspeaker(rng, far, path_kind)
    path = np.convolve(fir, wide_room_response(rng))
    lead = int(round(delay_ms * 16)) - SPEAKER_TAPS
    if lead >= 0:
        path = np.concatenate([np.zeros(lead), path])
    else:
        path = path[-lead:]
    echo = fft_convolve(played, path, length)
    echo *= 10 ** (level_dbfs / 20) / (active_level(echo) + 1e-12)
    background = noise(rng, length) * 10 ** (rng.uniform(-65, -45) / 20)
    condition = dict(delay_ms=delay_ms, level_dbfs=level_dbfs, path=path_kind)
    return ((echo + background).astype(np.float32), far.astype(np.float32),
            echo.astype(np.float32), condition)


def fit_to_full_scale(mic, echo, near):
    """The microphone's full scale: a microphone signal too loud for it
    plays more quietly (echo and talker with it), and a talker too loud next
    to it talks more quietly. (mic, echo, near, whether the echo changed)."""
    loudest = np.max(np.abs(mic))
    scaled = loudest > 0.9
    if scaled:
        scale = np.float32(0.9 / loudest)
        mic, echo, near = mic * scale, echo * scale, near * scale
    for _ in range(20):
        if np.max(np.abs(mic + near)) <= 0.99:
            break
        near = near * np.float32(0.8)
    return mic, echo, near, scaled


def wide_talker(rng, corpus, echo, length=WIDE_SECONDS * 16000):
    """A near-end talker in the room who starts early, 1.5 to 4 s in, at
    5 dB below to 10 dB above the echo's active level: (talker, start)."""
    start = int(rng.integers(24000, 64000))
    near = np.zeros(length, np.float32)
    near[start:] = in_room(rng, talk(rng, corpus, length - start, 0.8, lead=1600))
    near *= np.float32(active_level(echo) * 10 ** (rng.uniform(-5, 10) / 20)
                       / (active_level(near) + 1e-12))
    return near, start
