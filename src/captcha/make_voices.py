#!/usr/bin/python3
"""Synthesises the spoken digits of every audio captcha language and writes them as a C++ source.

Run by the build (standard library only): each digit is spoken by a Debian speech synthesiser,
resampled to the engine's rate, trimmed of silence, brought to one loudness and stored as G.711
mu-law bytes in one table.
"""

import argparse
import math
import operator
import os
import subprocess
import sys
import tempfile
import wave

RATE = 16000  # the engine's sample rate
# Loudness every clip is brought to (RMS of its voiced part, full scale 1.0), and its peak cap.
TARGET_RMS = 0.18
PEAK_CAP = 0.9
# Silence trimming: 10 ms frames quieter than this share of the loudest frame are cut at the
# ends, leaving MARGIN frames and a short fade so that no clip starts or stops with a click.
FRAME = RATE // 100
SILENCE = 0.01
MARGIN = 3
FADE = RATE // 200

ENGLISH_WORDS = "zero one two three four five six seven eight nine".split()

# language code -> (synthesiser, voice). English comes from flite (permissive licence, the
# clearest voice); the others from espeak-ng, which speaks a digit in the voice's language.
VOICES = [
    ("en", "flite", "slt"),
    ("de", "espeak-ng", "de"),
    ("es", "espeak-ng", "es"),
    ("fr", "espeak-ng", "fr-fr"),
    ("it", "espeak-ng", "it"),
    ("nl", "espeak-ng", "nl"),
    ("pl", "espeak-ng", "pl"),
    ("pt", "espeak-ng", "pt"),
]
ESPEAK_SPEED = 160  # words a minute: a little slower than espeak-ng's default, for clarity


def synthesise(programs, tool, voice, digit, path):
    if tool == "flite":
        cmd = [programs[tool], "-voice", voice, "-t", ENGLISH_WORDS[digit], "-o", path]
    else:
        cmd = [programs[tool], "-v", voice, "-s", str(ESPEAK_SPEED), "-w", path, str(digit)]
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"make_voices: {path}: expected 16-bit mono")
        rate = w.getframerate()
        raw = w.readframes(w.getnframes())
    count = len(raw) // 2
    ints = memoryview(raw).cast("h")
    return rate, [ints[i] / 32768.0 for i in range(count)]


def resample(samples, rate_in, rate_out):
    """Windowed-sinc resampling (Blackman window), cut-off below the lower Nyquist frequency."""
    if rate_in == rate_out:
        return samples
    g = math.gcd(rate_in, rate_out)
    up, down = rate_out // g, rate_in // g
    cutoff = 0.95 * min(1.0, up / down)  # as a share of the input's Nyquist frequency
    half = 24  # taps on each side, in input samples
    phases = []
    for p in range(up):
        frac = p * down % up / up  # position between input samples of this phase
        taps = []
        for k in range(-half + 1, half + 1):
            x = k - frac
            s = cutoff if x == 0 else math.sin(math.pi * cutoff * x) / (math.pi * x)
            w = 0.42 + 0.5 * math.cos(math.pi * x / half) + 0.08 * math.cos(2 * math.pi * x / half)
            taps.append(s * w if abs(x) < half else 0.0)
        phases.append(taps)
    padded = [0.0] * half + samples + [0.0] * half
    out = []
    n_out = len(samples) * up // down
    for j in range(n_out):
        base = j * down // up
        taps = phases[j % up]
        seg = padded[base + 1 : base + 1 + 2 * half]
        out.append(sum(map(operator.mul, seg, taps)))
    return out


def trim(samples):
    frames = [samples[i : i + FRAME] for i in range(0, len(samples), FRAME)]
    energy = [sum(x * x for x in f) / max(1, len(f)) for f in frames]
    loudest = max(energy)
    if loudest == 0:
        raise SystemExit("make_voices: silent clip")
    voiced = [i for i, e in enumerate(energy) if e >= loudest * SILENCE * SILENCE]
    first = max(0, voiced[0] - MARGIN)
    last = min(len(frames), voiced[-1] + 1 + MARGIN)
    clip = samples[first * FRAME : last * FRAME]
    for i in range(min(FADE, len(clip) // 2)):
        g = i / FADE
        clip[i] *= g
        clip[-1 - i] *= g
    return clip, [e for e in energy if e >= loudest * SILENCE * SILENCE]


def normalise(clip, voiced_energy):
    rms = math.sqrt(sum(voiced_energy) / len(voiced_energy))
    gain = TARGET_RMS / rms
    peak = max(abs(x) for x in clip)
    gain = min(gain, PEAK_CAP / peak)
    return [x * gain for x in clip]


def mulaw(x):
    """G.711 mu-law of a sample in -1..1 (the bit-inverted form, as in telephony)."""
    v = max(-32635, min(32635, int(round(x * 32767))))
    sign = 0x80 if v < 0 else 0
    v = abs(v) + 0x84
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not v & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (v >> (exponent + 3)) & 0x0F
    return ~(sign | exponent << 4 | mantissa) & 0xFF


def make_clip(programs, tool, voice, digit, workdir):
    path = os.path.join(workdir, f"{voice}-{digit}.wav")
    synthesise(programs, tool, voice, digit, path)
    rate, samples = read_wav(path)
    samples = resample(samples, rate, RATE)
    clip, voiced = trim(samples)
    return bytes(mulaw(x) for x in normalise(clip, voiced))


def write_source(out_path, clips):
    data = bytearray()
    table = []
    for language, tool, voice, digit_clips in clips:
        spans = []
        for c in digit_clips:
            spans.append((len(data), len(c)))
            data += c
        table.append((language, tool, voice, spans))
    lines = [
        "// Generated by make_voices.py at build time: do not edit.",
        "// The spoken digits of each language, mu-law bytes at the engine's rate.",
        '#include "captcha/voices.h"',
        "",
        "namespace captcha {",
        "namespace {",
        "",
        f"constexpr uint8_t voiceBytes[{len(data)}] = {{",
    ]
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join(str(b) for b in data[i : i + 24]) + ",")
    lines += ["};", "", f"constexpr Voice voiceTable[{len(table)}] = {{"]
    for language, tool, voice, spans in table:
        lines.append(f'    {{"{language}", "{tool} {voice}", {{{{')
        for off, n in spans:
            lines.append(f"        std::span<const uint8_t>(voiceBytes + {off}, {n}),")
        lines.append("    }}},")
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const Voice> voices() { return voiceTable; }",
        "",
        "}  // namespace captcha",
        "",
    ]
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flite", default="flite", help="the flite program")
    parser.add_argument("--espeak-ng", default="espeak-ng", help="the espeak-ng program")
    parser.add_argument("output", help="the C++ source to write")
    args = parser.parse_args()
    programs = {"flite": args.flite, "espeak-ng": args.espeak_ng}
    clips = []
    with tempfile.TemporaryDirectory(prefix="make_voices.") as workdir:
        for language, tool, voice in VOICES:
            digit_clips = [make_clip(programs, tool, voice, d, workdir) for d in range(10)]
            clips.append((language, tool, voice, digit_clips))
    write_source(args.output, clips)
    total = sum(len(c) for _, _, _, dc in clips for c in dc)
    print(f"make_voices: {len(clips)} languages, {total} bytes of speech", file=sys.stderr)


if __name__ == "__main__":
    main()
