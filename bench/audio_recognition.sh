#!/usr/bin/env bash
# How well a speech recogniser (pocketsphinx, digits-only grammar) solves the
# audio captcha at several background levels. Needs a release build with the
# benchmarks, and Debian's pocketsphinx-en-us, python3-pocketsphinx and sox.
# Usage: bench/audio_recognition.sh [COUNT [BUILD_DIR [SETTING ...]]]
# A setting is "name babble_db noise_db [plain]" (levels as audio_samples takes
# them); "name default default" is the served mix.
set -euo pipefail
count=${1:-100}
build=$(cd "${2:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
shift $(($# > 2 ? 2 : $#))
settings=(
    "clean-voice off off plain"
    "varied-voice off off"
    "noise-18 off -18"
    "noise-12 off -12"
    "babble-12 -12 off"
    "babble-9 -9 off"
    "babble-6 -6 off"
    "b-12,n-18 -12 -18"
    "b-9,n-18 -9 -18"
    "b-9,n-12 -9 -12"
    "b-6,n-15 -6 -15"
    "b-6,n-12 -6 -12"
    "served default default"
)
[ $# -gt 0 ] && settings=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
for s in "${settings[@]}"; do
    read -r name babble noise plain <<<"$s"
    mkdir -p "$work/$name"
    if [ "$babble" = default ]; then
        "$build/bench/audio_samples" "$work/$name" "$count" en
    else
        "$build/bench/audio_samples" "$work/$name" "$count" en "$babble" "$noise" ${plain:+"$plain"}
    fi
    names+=("$name")
done
cd "$work" && /usr/bin/python3 "$here/audio_recognise.py" "${names[@]}"
