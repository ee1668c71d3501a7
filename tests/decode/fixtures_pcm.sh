#!/usr/bin/env bash
# Test audio for the WAV, MP3, FLAC and Vorbis readers, made by the real
# encoders, with the raw PCM each file must decode to:
#   *.src.raw  the exact source PCM of a lossless file (signed, little-endian)
#   *.ref.raw  the reference decoder's own 16-bit output of a lossy file
# Everything is rebuilt only when this script changes.
set -euo pipefail

D=${1:?usage: fixtures_pcm.sh DIR}
mkdir -p "$D"
stamp="$D/pcm.stamp"
sum=$(md5sum "$0" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$sum" ]]; then exit 0; fi

pids=()
T=$(mktemp -d "$D/.pcm.XXXXXX")
trap 'rm -rf "$T"' EXIT

# Tones plus noise, left and right different, well below full scale so no
# encoder clips: decoded samples are then comparable one to one.
synth() { # rate channels seconds out [sox output options...]
    local rate=$1 ch=$2 sec=$3 out=$4
    shift 4
    local gens=(sine 440 sine 660 sine 250 sine 1000 sine 3000 sine 5000)
    sox -R -n -r "$rate" -c "$ch" "$@" "$out" synth "$sec" "${gens[@]:0:$((2 * ch))}" \
        synth "$sec" pinknoise mix vol "${VOL:-0.9}"
}
raw16() { sox -V1 "$1" -t raw -e signed -b 16 -L "$2"; }
flacraw() { # raw out channels bits rate [extra flac options]
    local in=$1 out=$2 ch=$3 bps=$4 rate=$5
    shift 5
    flac -s -f --force-raw-format --endian=little --sign=signed --channels="$ch" --bps="$bps" \
        --sample-rate="$rate" "$@" -o "$out" "$in"
}

# --- WAV ------------------------------------------------------------------
(
    synth 44100 2 3 "$T/pcm_s16_stereo_44100.wav" -b 16
    raw16 "$T/pcm_s16_stereo_44100.wav" "$T/pcm_s16_stereo_44100.src.raw"
    synth 8000 1 2 "$T/pcm_s16_mono_8000.wav" -b 16
    raw16 "$T/pcm_s16_mono_8000.wav" "$T/pcm_s16_mono_8000.src.raw"
    synth 48000 2 2 "$T/pcm_s16_stereo_48000.wav" -b 16
    raw16 "$T/pcm_s16_stereo_48000.wav" "$T/pcm_s16_stereo_48000.src.raw"
    # The data chunk followed by a LIST chunk: its bytes are not samples.
    cp "$T/pcm_s16_stereo_44100.wav" "$T/pcm_trailing_list.wav"
    printf 'LIST\x0c\x00\x00\x00INFOISFT\x00\x00\x00\x00' >>"$T/pcm_trailing_list.wav"
    for law in a u; do
        for ch in 1 2; do
            sox -V1 "$T/pcm_s16_mono_8000.wav" -c "$ch" -e "$law-law" -b 8 "$T/pcm_${law}law_${ch}ch_8000.wav"
            raw16 "$T/pcm_${law}law_${ch}ch_8000.wav" "$T/pcm_${law}law_${ch}ch_8000.src.raw"
        done
    done
    # Encodings the reader refuses.
    sox "$T/pcm_s16_mono_8000.wav" -t wavpcm -b 24 "$T/pcm_s24.wav"
    sox "$T/pcm_s16_mono_8000.wav" -t wavpcm -e floating-point -b 32 "$T/pcm_float.wav"
    sox "$T/pcm_s16_mono_8000.wav" -c 6 -b 16 "$T/pcm_extensible_6ch.wav"
) &
pids+=($!)

# --- FLAC: the same tones at every depth the reader scales ----------------
(
    synth 44100 2 3 "$T/flac16_stereo_44100.src.raw" -t raw -e signed -b 16 -L
    flacraw "$T/flac16_stereo_44100.src.raw" "$T/flac16_stereo_44100.flac" 2 16 44100
    synth 44100 2 2 "$T/flac24_stereo_44100.src.raw" -t raw -e signed -b 24 -L
    flacraw "$T/flac24_stereo_44100.src.raw" "$T/flac24_stereo_44100.flac" 2 24 44100
    synth 44100 2 2 "$T/flac8_stereo_44100.src.raw" -t raw -e signed -b 8
    flacraw "$T/flac8_stereo_44100.src.raw" "$T/flac8_stereo_44100.flac" 2 8 44100
    # 12 bits: the encoder takes them from a WAVE_FORMAT_EXTENSIBLE file with
    # 16-bit containers (samples left-justified, low four bits zero), which is
    # also exactly what the reader must give back.
    synth 48000 1 2 "$T/flac12.tmp" -t raw -e signed -b 16 -L
    perl -e 'binmode STDIN; binmode STDOUT; local $/;
             print pack("s<*", map { $_ & ~15 } unpack("s<*", <STDIN>))' \
        <"$T/flac12.tmp" >"$T/flac12_mono_48000.src.raw"
    perl -e '($n) = @ARGV; binmode STDOUT;
             print "RIFF", pack("V", 4 + 8 + 40 + 8 + $n), "WAVE",
                   "fmt ", pack("V v v V V v v v v V", 40, 0xFFFE, 1, 48000, 96000, 2, 16, 22, 12, 4),
                   pack("H*", "0100000000001000800000aa00389b71"), "data", pack("V", $n)' \
        "$(stat -c %s "$T/flac12_mono_48000.src.raw")" >"$T/flac12.wav"
    cat "$T/flac12_mono_48000.src.raw" >>"$T/flac12.wav"
    flac -s -f "$T/flac12.wav" -o "$T/flac12_mono_48000.flac"
    rm -f "$T/flac12.tmp" "$T/flac12.wav"
    synth 48000 6 1 "$T/flac16_6ch_48000.src.raw" -t raw -e signed -b 16 -L
    flacraw "$T/flac16_6ch_48000.src.raw" "$T/flac16_6ch_48000.flac" 6 16 48000
    # Encoded into a pipe, the stream information never learns the length.
    flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 \
        --stdout - <"$T/flac16_stereo_44100.src.raw" >"$T/flac16_nolength.flac"
    ln -s flac16_stereo_44100.src.raw "$T/flac16_nolength.src.raw"
) &
pids+=($!)

# --- MP3 and Vorbis, with the reference decoders' output ------------------
(
    synth 44100 2 3 "$T/src_stereo_44100.wav" -b 16
    synth 48000 1 2 "$T/src_mono_48000.wav" -b 16
    synth 8000 1 2 "$T/src_mono_8000.wav" -b 16
    synth 44100 6 1 "$T/src_6ch_44100.wav" -b 16

    lame --quiet -b 128 --tt "Fixture" --id3v2-only "$T/src_stereo_44100.wav" "$T/mp3_stereo_44100.mp3"
    lame --quiet -b 64 "$T/src_mono_48000.wav" "$T/mp3_mono_48000.mp3"
    lame --quiet -b 16 "$T/src_mono_8000.wav" "$T/mp3_mono_8000.mp3"
    for f in mp3_stereo_44100 mp3_mono_48000 mp3_mono_8000; do
        mpg123 -q -s --stereo -e s16 "$T/$f.mp3" >"$T/$f.ref.raw"
    done

    oggenc -Q -q 3 -o "$T/vorbis_stereo_44100.ogg" "$T/src_stereo_44100.wav"
    oggenc -Q -q 3 -o "$T/vorbis_mono_48000.ogg" "$T/src_mono_48000.wav"
    oggenc -Q -q 3 -o "$T/vorbis_6ch_44100.ogg" "$T/src_6ch_44100.wav"
    for f in vorbis_stereo_44100 vorbis_mono_48000 vorbis_6ch_44100; do
        oggdec -Q -R -o "$T/$f.ref.raw" "$T/$f.ogg"
    done
    # Ogg holding Opus: not something the Vorbis reader may accept.
    opusenc --quiet "$T/src_mono_48000.wav" "$T/vorbis_opus_payload.ogg"
    rm -f "$T"/src_*.wav
) &
pids+=($!)

rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
[[ $rc == 0 ]] || exit 1
mv -f "$T"/* "$D"/
echo "$sum" >"$stamp"
