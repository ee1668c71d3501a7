#!/usr/bin/env bash
# Test audio for the file analysis, made by the real encoders: loudness
# reference tones and the EBU Tech 3341 sequences, silence-padded files,
# click trains at known periods, files of known chunk counts, and damaged
# files. Lossless files (WAV, FLAC) carry the exact numeric cases; MP3 and
# Vorbis copies check that lossy decoding keeps the figures.
# Everything is rebuilt only when this script changes.
set -euo pipefail

D=${1:?usage: fixtures.sh DIR}
mkdir -p "$D"
stamp="$D/analysis.stamp"
sum=$(md5sum "$0" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$sum" ]]; then exit 0; fi

T=$(mktemp -d "$D/.analysis.XXXXXX")
trap 'rm -rf "$T"' EXIT
pids=()

# No dither anywhere: silence must stay digital silence and tones exact.
gen() { # rate channels out synth-and-effect arguments...
    local rate=$1 ch=$2 out=$3
    shift 3
    # Rate and channels belong to the generator, so no resampling follows.
    sox -D -R -r "$rate" -c "$ch" -n -b 16 "$out" "$@"
}
tone() { # rate channels seconds dB out: 1 kHz sine, peak at dB below full scale
    gen "$1" "$2" "$5" synth "$3" sine 1000 vol "$4dB"
}
quiet() { # rate channels seconds out: digital silence
    gen "$1" "$2" "$4" synth "$3" sine 1000 vol 0
}

# --- Loudness --------------------------------------------------------------
(
    # Full scale: peak sample 32767.
    tone 48000 2 10 0 "$T/tone_fs_stereo_48k.wav"
    tone 48000 1 10 0 "$T/tone_fs_mono_48k.wav"
    sox -D "$T/tone_fs_mono_48k.wav" -c 2 "$T/tone_fs_left_48k.wav" remix 1 0
    flac -s -f -o "$T/tone_fs_stereo_48k.flac" "$T/tone_fs_stereo_48k.wav"
    # One 400 ms block short of a measurement, and just enough for one.
    tone 48000 2 0.6 0 "$T/short_600ms.wav"
    tone 48000 2 1.0 0 "$T/short_1000ms.wav"
    quiet 48000 2 2 "$T/silent_2s.wav"
) &
pids+=($!)

# EBU Tech 3341 cases 1 to 5: stereo 1 kHz tones and gated sequences.
(
    seq_() { # out then pairs of seconds and dB
        local out=$1
        shift
        local parts=() i=0
        while (($#)); do
            tone 48000 2 "$1" "$2" "$T/.part$i.$(basename "$out").wav"
            parts+=("$T/.part$i.$(basename "$out").wav")
            i=$((i + 1))
            shift 2
        done
        sox -D "${parts[@]}" "$T/.seq.$(basename "$out").wav"
        flac -s -f -o "$out" "$T/.seq.$(basename "$out").wav"
        rm -f "${parts[@]}" "$T/.seq.$(basename "$out").wav"
    }
    seq_ "$T/ebu3341_1.flac" 20 -23
    seq_ "$T/ebu3341_2.flac" 20 -33
    seq_ "$T/ebu3341_3.flac" 10 -36 60 -23 10 -36
    seq_ "$T/ebu3341_4.flac" 10 -72 10 -36 60 -23 10 -36 10 -72
    seq_ "$T/ebu3341_5.flac" 20 -26 20.1 -20 20 -26
    flac -s -d -f -o "$T/.ebu1.wav" "$T/ebu3341_1.flac"
    lame --quiet -b 192 "$T/.ebu1.wav" "$T/ebu3341_1.mp3"
    oggenc -Q -q 5 -o "$T/ebu3341_1.ogg" "$T/.ebu1.wav"
    rm -f "$T/.ebu1.wav"
) &
pids+=($!)

# --- Silence, duration, envelope, bands, damage ----------------------------
(
    # 1 s of silence, 2 s of tone at -6 dB, 1.5 s of silence.
    quiet 44100 2 1 "$T/.lead.wav"
    tone 44100 2 2 -6 "$T/.body.wav"
    quiet 44100 2 1.5 "$T/.tail.wav"
    sox -D "$T/.lead.wav" "$T/.body.wav" "$T/.tail.wav" "$T/pad_44100.wav"
    # The same with the silence replaced by a tone below the threshold
    # (-66 dB, 0.0005), which still counts as silent.
    tone 44100 2 1 -66 "$T/.lead.wav"
    tone 44100 2 1.5 -66 "$T/.tail.wav"
    sox -D "$T/.lead.wav" "$T/.body.wav" "$T/.tail.wav" "$T/pad_quiet_44100.wav"
    # A quiet but audible middle (-54 dB, 0.002) between silences.
    quiet 44100 2 1 "$T/.lead.wav"
    tone 44100 2 1 -54 "$T/.body.wav"
    quiet 44100 2 1 "$T/.tail.wav"
    sox -D "$T/.lead.wav" "$T/.body.wav" "$T/.tail.wav" "$T/pad_low_44100.wav"
    # Mono at 48 kHz: 0.25 s, 1.5 s of tone, 0.5 s.
    quiet 48000 1 0.25 "$T/.lead.wav"
    tone 48000 1 1.5 -6 "$T/.body.wav"
    quiet 48000 1 0.5 "$T/.tail.wav"
    sox -D "$T/.lead.wav" "$T/.body.wav" "$T/.tail.wav" "$T/pad_mono_48k.wav"
    rm -f "$T"/.lead.wav "$T"/.body.wav "$T"/.tail.wav

    # Left at -6 dB (0.5), right at -12 dB (0.25): envelope pairs tell them apart.
    lr() { gen 44100 2 "$2" synth "$1s" sine 1000 sine 1000 remix 1v0.5 2v0.25; }
    lr 2047 "$T/chunks_2047f.wav"
    lr 2048 "$T/chunks_2048f.wav"
    lr 205800 "$T/chunks_100.wav"
    # 20 s (430 chunks): left at 0.5 throughout, right silent for the first 10 s.
    gen 44100 1 "$T/.l.wav" synth 20 sine 1000 vol 0.5
    gen 44100 1 "$T/.r.wav" synth 10 sine 1000 vol 0.25 pad 10 0
    sox -D -M "$T/.l.wav" "$T/.r.wav" "$T/.lr.wav"
    flac -s -f -o "$T/chunks_430.flac" "$T/.lr.wav"
    rm -f "$T/.l.wav" "$T/.r.wav" "$T/.lr.wav"

    # A 100 Hz tone, then a 5 kHz tone: both bands keep their peaks.
    gen 44100 1 "$T/.a.wav" synth 2 sine 100 vol -6dB
    gen 44100 1 "$T/.b.wav" synth 2 sine 5000 vol -6dB
    sox -D "$T/.a.wav" "$T/.b.wav" "$T/bands_100_5000.wav"
    rm -f "$T/.a.wav" "$T/.b.wav"

    # Ten seconds of noise as FLAC, cut in the middle of a frame.
    gen 44100 2 "$T/.noise.wav" synth 10 pinknoise vol -10dB
    flac -s -f -o "$T/.noise.flac" "$T/.noise.wav"
    head -c $(($(stat -c %s "$T/.noise.flac") / 2)) "$T/.noise.flac" >"$T/truncated.flac"
    rm -f "$T/.noise.wav" "$T/.noise.flac"
    # Not audio.
    printf 'RIFF\x04\x00\x00\x00JUNKthis is not a wave file\n' >"$T/garbage.wav"
    printf 'some text\n' >"$T/notes.txt"
) &
pids+=($!)

# --- Click trains ------------------------------------------------------------
(
    # A 10 ms burst of 1 kHz every period, 44.1 kHz mono. Periods are whole
    # numbers of 10 ms so every click starts on an onset-envelope hop.
    clicks() { # period-ms total-ms out
        local p=$1 total=$2 out=$3
        local n=$(((total + p - 1) / p))
        gen 44100 1 "$T/.click$p.wav" synth 0.01 sine 1000 vol -3dB pad 0 "$(((p - 10) * 441 / 10))s"
        sox -D "$T/.click$p.wav" "$T/.train$p.$total.wav" repeat $((n - 1))
        sox -D "$T/.train$p.$total.wav" "$out" trim 0 "$((total * 441 / 10))s"
        rm -f "$T/.train$p.$total.wav"
    }
    for p in 500 520 600 700; do clicks "$p" 20000 "$T/clicks_${p}ms.wav"; done
    clicks 600 3990 "$T/clicks_600ms_3990ms.wav"
    clicks 600 4000 "$T/clicks_600ms_4000ms.wav"
    lame --quiet -b 128 "$T/clicks_600ms.wav" "$T/clicks_600ms.mp3"
    oggenc -Q -q 4 -o "$T/clicks_600ms.ogg" "$T/clicks_600ms.wav"
    rm -f "$T"/.click*.wav
) &
pids+=($!)

rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
[[ $rc == 0 ]] || exit 1
mv -f "$T"/* "$D"/
echo "$sum" >"$stamp"
