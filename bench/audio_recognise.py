#!/usr/bin/python3
"""Recognises audio captchas with pocketsphinx and a digits-only grammar, and scores the result.

Usage: audio_recognise.py DIR [DIR ...]; each DIR holds WAV files and answers.txt as written by
audio_samples. Prints, per directory and grammar, the share of digits recognised (digits matched
in an alignment of the hypothesis with the answer) and the share of whole captchas solved.
Grammars: "any" takes any number of digits; "six" takes exactly as many digits as the answer,
as an attacker who knows the captcha length would ask. "six+denoise" is that attacker after sox's
noise reduction, with the noise profile taken from the file's lead-in (background alone);
"six+gate" is that attacker after a level gate that mutes every 20 ms frame more than GATE_DB
below the loud frames, since the digits are louder than the background.
"""

import os
import subprocess
import sys
import tempfile
import wave

from pocketsphinx import Decoder

MODEL = "/usr/share/pocketsphinx/model/en-us"
WORDS = "zero one two three four five six seven eight nine".split()
SIGN_FLIP = bytes(b ^ 0x80 for b in range(256))


def write_model(workdir, length):
    dict_path = os.path.join(workdir, "digits.dict")
    with open(os.path.join(MODEL, "cmudict-en-us.dict"), encoding="utf-8") as src, open(
        dict_path, "w", encoding="utf-8"
    ) as dst:
        for line in src:
            if line.split(" ", 1)[0].split("(")[0] in WORDS:
                dst.write(line)
    grammars = {}
    for name, rule in (("any", "<digit>+"), ("six", " ".join(["<digit>"] * length))):
        path = os.path.join(workdir, name + ".gram")
        with open(path, "w", encoding="ascii") as f:
            f.write("#JSGF V1.0;\ngrammar digits;\n")
            f.write(f"public <digits> = {rule};\n<digit> = {' | '.join(WORDS)};\n")
        grammars[name] = path
    return dict_path, grammars


def decoder(dict_path, grammar):
    c = Decoder.default_config()
    c.set_string("-hmm", os.path.join(MODEL, "en-us"))
    c.set_string("-dict", dict_path)
    c.set_string("-jsgf", grammar)
    c.set_string("-logfn", "/dev/null")
    return Decoder(c)


def pcm16(path):
    """The file's samples as 16-bit little-endian PCM at 16 kHz (what the model expects)."""
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getframerate() != 16000:
            raise SystemExit(f"{path}: expected mono at 16 kHz")
        width = w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width == 2:
        return raw
    if width != 1:
        raise SystemExit(f"{path}: expected 8- or 16-bit samples")
    # Unsigned 8-bit b becomes (b - 128) << 8: a zero low byte and b ^ 0x80 above it.
    out = bytearray(2 * len(raw))
    out[1::2] = raw.translate(SIGN_FLIP)
    return bytes(out)


LEAD_IN = "0.45"  # seconds of background alone at the start of every file


def denoised(path, workdir):
    """The file after sox's spectral noise reduction, profiled on the lead-in, as 16-bit PCM."""
    profile = os.path.join(workdir, "noise.prof")
    out = os.path.join(workdir, "denoised.wav")
    subprocess.run(["sox", path, "-n", "trim", "0", LEAD_IN, "noiseprof", profile], check=True)
    subprocess.run(["sox", path, "-b", "16", out, "noisered", profile, "0.2"], check=True)
    return pcm16(out)


GATE_DB = 14.0
GATE_FRAME = 320


def gated(pcm):
    """16-bit PCM with the frames below the gate turned down by 20 dB."""
    x = memoryview(bytearray(pcm)).cast("h")
    frames = [(i, sum(v * v for v in x[i : i + GATE_FRAME])) for i in range(0, len(x), GATE_FRAME)]
    energies = sorted(e for _, e in frames)
    threshold = energies[len(energies) * 9 // 10] * 10 ** (-GATE_DB / 10)
    for i, e in frames:
        if e < threshold:
            for j in range(i, min(i + GATE_FRAME, len(x))):
                x[j] = int(x[j] * 0.1)
    return x.tobytes()


def matched(hyp, ref):
    """Digits of `ref` matched in a longest common subsequence with `hyp`."""
    prev = [0] * (len(hyp) + 1)
    for r in ref:
        cur = [0]
        for j, h in enumerate(hyp):
            cur.append(prev[j] + 1 if r == h else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def score(directory, decoders, workdir):
    with open(os.path.join(directory, "answers.txt"), encoding="ascii") as f:
        answers = [line.split() for line in f if line.strip()]
    results = {}
    for name, d in decoders.items():
        digits = total = solved = 0
        for wav, answer in answers:
            path = os.path.join(directory, wav)
            d.start_utt()
            if name.endswith("+denoise"):
                pcm = denoised(path, workdir)
            elif name.endswith("+gate"):
                pcm = gated(pcm16(path))
            else:
                pcm = pcm16(path)
            d.process_raw(pcm, False, True)
            d.end_utt()
            h = d.hyp()
            hyp = [str(WORDS.index(w)) for w in h.hypstr.split()] if h else []
            ref = list(answer)
            digits += matched(hyp, ref)
            total += len(ref)
            solved += hyp == ref
        results[name] = (digits / total, solved / len(answers), len(answers))
    return results


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory(prefix="audio_recognise.") as workdir:
        first = open(os.path.join(sys.argv[1], "answers.txt"), encoding="ascii").readline()
        dict_path, grammars = write_model(workdir, len(first.split()[1]))
        decoders = {name: decoder(dict_path, path) for name, path in grammars.items()}
        decoders["six+denoise"] = decoder(dict_path, grammars["six"])
        decoders["six+gate"] = decoder(dict_path, grammars["six"])
        for directory in sys.argv[1:]:
            for name, (digits, solved, n) in score(directory, decoders, workdir).items():
                print(f"{directory}\tgrammar {name}\tdigits {digits:.1%}\tsolved {solved:.1%}\t"
                      f"({n} captchas)")


if __name__ == "__main__":
    main()
