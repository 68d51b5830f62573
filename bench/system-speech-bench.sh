#!/usr/bin/env bash
# The built-in recogniser on Debian's pocketsphinx-testdata recordings through `wispen transcribe`:
# real-time factor (wall and CPU), peak memory, model load time and the delay from the end of
# audio to the final transcript, for speech at 16 kHz mono and 48 kHz stereo, 60 s of speech and
# 30 s of silence. Usage: system-speech-bench.sh path/to/wispen
set -euo pipefail
wispen=${1:?usage: $0 path/to/wispen}
data=/usr/share/pocketsphinx/test/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

raw16() { sox -t raw -r 16000 -e signed -b 16 -c 1 "$@"; }
raw16 "$data/goforward.raw" "$work/goforward-16k-mono.wav"
raw16 "$data/goforward.raw" -r 48000 -c 2 -e float -b 32 "$work/goforward-48k-stereo.wav"
raw16 "$data/goforward.raw" "$work/gf.wav"
raw16 "$data/something.raw" "$work/st.wav"
raw16 "$data/numbers.raw" "$work/nb.wav"
sox "$data"/librivox/*.wav "$data"/librivox/*.wav "$work/gf.wav" "$work/st.wav" "$work/nb.wav" \
    -r 48000 -c 2 -e float -b 32 "$work/speech-60s-48k-stereo.wav"
sox -n -r 48000 -c 2 -e float -b 32 "$work/silence-30s-48k-stereo.wav" trim 0 30

printf '%-28s %8s %8s %8s %9s %9s %10s  %s\n' recording audio_s wall_rtf cpu_rtf load_s final_ms peak_rss_mb transcript
for name in goforward-16k-mono goforward-48k-stereo speech-60s-48k-stereo silence-30s-48k-stereo; do
    file="$work/$name.wav"
    audio=$(soxi -D "$file")
    QT_LOGGING_RULES="wispen.system-speech.debug=true" /usr/bin/time -v -o "$work/time" \
        "$wispen" transcribe --fast --timings "$file" >"$work/out" 2>"$work/err"
    wall=$(awk -F'[ (),]+' '/^audio /{print $6}' "$work/err")
    final=$(awk '/^audio /{for (i = 1; i <= NF; i++) if ($i == "transcript") print $(i + 1)}' "$work/err")
    load=$(awk '/Model loaded in/{print $(NF - 1)}' "$work/err")
    user=$(awk -F': ' '/User time/{print $2}' "$work/time")
    sys=$(awk -F': ' '/System time/{print $2}' "$work/time")
    rss=$(awk -F': ' '/Maximum resident/{print $2}' "$work/time")
    cpu=$(echo "($user + $sys) / $audio" | bc -l)
    printf '%-28s %8.2f %8.3f %8.3f %9s %9s %10.1f  %s\n' "$name" "$audio" \
        "$(echo "$wall / $audio" | bc -l)" "$cpu" "$load" "$final" "$(echo "$rss / 1024" | bc -l)" \
        "$(head -c 60 "$work/out" | tr '\n' ' ')"
done
