#!/usr/bin/env python3
"""Builds dialogues of synthetic and recorded voices with their true turns.

Usage: dialogues.py OUTPUT_DIR [SEED]

Writes, for each case, CASE.wav (16 kHz mono 16-bit) and CASE.rttm (the
reference, file id CASE), and cases.txt listing "CASE SPEAKERS" per line.
Voices come from flite (slt, rms, awb, kal16), espeak-ng (several variants)
and, when Debian's pocketsphinx-testdata is installed, its LibriVox reading;
sentences are drawn from a pool by the seed, so that each seed gives other
dialogues. Every utterance is trimmed of its leading and trailing silence
before it is placed, so the reference turns hold speech only.
"""

import os
import random
import subprocess
import sys
import tempfile

SENTENCES = [
    "The meeting will start as soon as everyone has found a seat.",
    "I think we should look at the budget before we decide anything.",
    "Could you send me the figures from last quarter by tomorrow morning?",
    "The train was late again, so I missed the first half of the talk.",
    "We have three options, and none of them is cheap.",
    "My brother moved to the coast last year and he loves it there.",
    "Please remember to lock the door when you leave the office.",
    "The weather forecast says it will rain for the rest of the week.",
    "That is a fair point, but the customers will not wait forever.",
    "Let me check my calendar and I will get back to you.",
    "The new printer on the second floor still does not work.",
    "She read the whole report on the plane and found two mistakes.",
    "Nobody expected the project to finish a month early.",
    "If we hire two more people, we can open the second shop in spring.",
    "The children spent the afternoon building a castle out of boxes.",
    "I would rather walk, it is only twenty minutes from here.",
    "The soup needs more salt, and maybe a little pepper too.",
    "Our flight leaves at seven, so we should be at the airport by five.",
    "He answered every question without looking at his notes.",
    "There is a small cafe around the corner that makes good coffee.",
    "We cannot sign the contract until the lawyers have read it.",
    "The museum is closed on Mondays, but it opens late on Fridays.",
    "I forgot my umbrella and got completely soaked on the way home.",
    "The garden looks wonderful now that the roses are in bloom.",
    "Can we move the call to Thursday afternoon instead?",
    "The bridge will be closed for repairs until the end of October.",
    "Every volunteer gets a free lunch and a bright yellow shirt.",
    "I have never seen so many people at a village fair.",
    "The engine made a strange noise, so we stopped at the next town.",
    "Write down the address, because my phone battery is almost empty.",
]

FLITE = ["slt", "rms", "awb", "kal16"]
ESPEAK = ["en-us+m3", "en+f3", "en-gb+m1", "en-us+f2", "en-gb-scotland+m4"]
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
RATE = 16000
PAUSE = 1.0


def run(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def duration(path):
    out = run("soxi", "-D", path, capture_output=True, text=True).stdout
    return float(out)


def trimmed(source, target):
    # Both ends: the leading silence, then, reversed, the trailing one.
    run("sox", source, "-r", str(RATE), "-c", "1", "-b", "16", target,
        "silence", "1", "0.02", "0.3%", "reverse", "silence", "1", "0.02", "0.3%",
        "reverse", "norm", "-3")


def utterance(voice, text, work, index):
    raw = os.path.join(work, f"raw{index}.wav")
    out = os.path.join(work, f"utt{index}.wav")
    kind, name = voice
    if kind == "flite":
        run("flite", "-voice", name, "-t", text, "-o", raw)
    elif kind == "espeak":
        run("espeak-ng", "-v", name, "-w", raw, text)
    else:
        raw = name  # a recorded clip, used as it is
    trimmed(raw, out)
    return out


def build(case, script, out_dir, work, noise_db=None):
    """`script` is a list of (speaker name, voice, text)."""
    pieces = []
    rttm = []
    t = PAUSE  # the recording opens with a pause
    silence = os.path.join(work, "pause.wav")
    run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", silence, "trim", "0", str(PAUSE))
    for i, (speaker, voice, text) in enumerate(script):
        path = utterance(voice, text, work, f"{case}{i}")
        length = duration(path)
        rttm.append(f"SPEAKER {case} 1 {t:.3f} {length:.3f} <NA> <NA> {speaker} <NA> <NA>\n")
        pieces += [path, silence]
        t += length + PAUSE
    clean = os.path.join(work, f"{case}-clean.wav")
    run("sox", silence, *pieces, clean)
    target = os.path.join(out_dir, f"{case}.wav")
    if noise_db is None:
        os.replace(clean, target)
    else:
        # Pink noise at `noise_db` below the speech's level: the level of the
        # utterances alone, pauses left out.
        speech = os.path.join(work, f"{case}-speech.wav")
        run("sox", *[p for p in pieces if p != silence], speech)
        stats = run("sox", speech, "-n", "stats", capture_output=True, text=True).stderr
        level = next(float(l.split()[-1]) for l in stats.splitlines() if l.startswith("RMS lev dB"))
        noise = os.path.join(work, f"{case}-noise.wav")
        run("sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", noise, "synth",
            str(duration(clean)), "pinknoise", "norm", str(level - noise_db))
        # -m divides each input by 2 unless told otherwise; keep both levels.
        run("sox", "-m", "-v", "1", clean, "-v", "1", noise, target)
    with open(os.path.join(out_dir, f"{case}.rttm"), "w") as f:
        f.writelines(rttm)
    return len({line.split()[7] for line in rttm})


def voices_pool(rng):
    pool = [("flite", v) for v in FLITE] + [("espeak", v) for v in ESPEAK]
    rng.shuffle(pool)
    return pool


def main():
    out_dir = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    cases = []
    with tempfile.TemporaryDirectory() as work:
        pool = voices_pool(rng)
        two = pool[:2]
        three = pool[2:5]
        scripts = {}
        # Two voices, six alternating turns.
        scripts["two"] = [(f"spk{i % 2}", two[i % 2], rng.choice(SENTENCES)) for i in range(6)]
        # Three voices, recurring in a shuffled order (no voice twice in a row).
        order = []
        while len(order) < 9:
            v = rng.randrange(3)
            if not order or order[-1] != v:
                order.append(v)
        for v in range(3):
            if v not in order:
                order[rng.randrange(len(order))] = v
        scripts["three"] = [(f"spk{v}", three[v], rng.choice(SENTENCES)) for v in order]
        # One voice for several minutes: every sentence, each once.
        one = pool[5]
        sentences = SENTENCES[:]
        rng.shuffle(sentences)
        scripts["one"] = [("spk0", one, s) for s in sentences]
        for case, script in scripts.items():
            cases.append((case, build(case, script, out_dir, work)))
        for case in ("two", "three"):
            cases.append((f"{case}-noise", build(f"{case}-noise", scripts[case], out_dir, work,
                                                 noise_db=15)))
        if os.path.isdir(LIBRIVOX):
            # A real reader against a synthetic voice: the reader's clips in
            # turn with flite sentences.
            clips = sorted(os.path.join(LIBRIVOX, f) for f in os.listdir(LIBRIVOX)
                           if f.endswith(".wav"))
            other = pool[6]
            script = []
            for i, clip in enumerate(clips):
                script.append(("reader", ("clip", clip), ""))
                script.append(("spk1", other, rng.choice(SENTENCES)))
            cases.append(("real", build("real", script, out_dir, work)))
    with open(os.path.join(out_dir, "cases.txt"), "w") as f:
        for case, speakers in cases:
            f.write(f"{case} {speakers}\n")


if __name__ == "__main__":
    main()
