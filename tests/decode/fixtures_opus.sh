#!/usr/bin/env bash
# Makes the Ogg Opus and WebM fixtures and their reference decodes into $1/opus.
# Files already present are kept, so repeated runs cost nothing.
#   *.opus        opusenc from sox-made PCM (mono/stereo, 48000/44100 input, 3 channels, hard CBR)
#   *.webm        ffmpeg/libopus; mkv_*.webm written by mkvmerge as it writes by default
#                 (SeekHead, EBML Void, Cues, a sample-precise timestamp scale), some
#                 with forced lacing; mkv_{s,m}{44,48} from 44.1 and 48 kHz Ogg Opus, whose
#                 track declares the source's rate; laced_xiph.webm pinned to 1 ms ticks
#   *.ref.raw     reference decodes, s16le at 48 kHz in the file's own channel count:
#                 opusdec --no-dither for Ogg (pre-skip trimmed), ffmpeg's libopus decoder
#                 for WebM (codec delay trimmed)
#   *.blocks      one line per block, from mkvinfo: its timestamp in ns and its frame count
#   *.declared    the track's Sampling frequency and the file's Timestamp scale, from mkvinfo
set -euo pipefail
out="${1:?usage: fixtures_opus.sh DIR}/opus"
mkdir -p "$out"
cd "$out"

# make TARGET 'COMMAND writing to $T': runs only when TARGET is missing. $T is a
# temporary name with the target's extension, renamed when the command succeeds,
# so an interrupted run never leaves a half-written fixture behind.
make() {
  local target="$1" T="tmp.$$.$1"
  [ -s "$target" ] && return 0
  eval "$2"
  mv -f "$T" "$target"
}
trap 'rm -f tmp.$$.*' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
synth() { local t="$1" r="$2" c="$3"; shift 3; sox -n -r "$r" -c "$c" -b 16 "$t" synth "$@"; }

# Sources: a sweep on one channel against noise on the other tells channels apart.
make src_s48.wav   'synth $T 48000 2 12 sine 200-4000 pinknoise vol 0.5'
make src_m48.wav   'synth $T 48000 1 12 sine 300-3000 vol 0.5'
make src_s44.wav   'synth $T 44100 2 12 pinknoise sine 100-5000 vol 0.5'
make src_m44.wav   'synth $T 44100 1 12 sine 150-6000 vol 0.5'
make src_m16.wav   'synth $T 16000 1 6 sine 300-3000 vol 0.5'
make src_b48.wav   'synth $T 48000 2 6 square 220 sine 880 vol 0.3'
make src_c3.wav    'synth $T 48000 3 1 sine 440 sine 550 sine 660 vol 0.3'
make src_short.wav 'synth $T 48000 2 0.5 sine 440 pinknoise vol 0.5'

# Ogg Opus
make s48.opus   'opusenc --quiet src_s48.wav $T'
make m48.opus   'opusenc --quiet src_m48.wav $T'
make s44.opus   'opusenc --quiet src_s44.wav $T'
make m44.opus   'opusenc --quiet src_m44.wav $T'
make c3.opus    'opusenc --quiet src_c3.wav $T'
# 128 kbit/s hard CBR with 20 ms frames: every packet is 320 bytes, laced 255 + 65.
make cbr.opus   'opusenc --quiet --hard-cbr --bitrate 128 src_b48.wav $T'
# 100 ms pages give the damage tests several pages to break.
make short.opus 'opusenc --quiet --max-delay 100 src_short.wav $T'
for f in s48 m48 s44 cbr; do
  make $f.opus.ref.raw "opusdec --quiet --no-dither --rate 48000 $f.opus \$T"
done

# WebM
make s48.webm    'ff -i src_s48.wav -c:a libopus $T'
make m48.webm    'ff -i src_m48.wav -c:a libopus $T'
make m16.webm    'ff -i src_m16.wav -c:a libopus $T'
make two.webm    'ff -i src_s48.wav -i src_b48.wav -map 0:a -map 1:a -c:a libopus $T'
make vorbis.webm 'ff -i src_s48.wav -c:a libvorbis $T'
make short.webm  'ff -i src_short.wav -c:a libopus $T'
make s48_webm.opus 'cp s48.webm $T'
# mkvmerge with its defaults: it picks a timestamp scale of about one sample
# (such as 20833 ns), so block timestamps are not milliseconds.
mkv() { mkvmerge --quiet --webm "$@"; }
make mkv_default.webm 'mkv -o $T s48.opus'
# From 44.1 kHz sources mkvmerge writes Sampling frequency 44100 and a scale
# of 22674 ns; the packets are 48 kHz Opus all the same.
make mkv_s44.webm     'mkv -o $T s44.opus'
make mkv_m44.webm     'mkv -o $T m44.opus'
make mkv_m48.webm     'mkv -o $T m48.opus'
make mkv_nolace.webm  'mkv --disable-lacing -o $T s48.opus'
make mkv_ebml.webm    'mkv --engage lacing_ebml -o $T s48.webm'
make mkv_fixed.webm   'mkv -o $T cbr.opus'
make mkv_short.webm   'mkv --engage lacing_xiph -o $T short.webm'
# The one pinned case: 1 ms ticks, as the fixtures were once all made.
make laced_xiph.webm  'mkvmerge --quiet --timestamp-scale 1000000 --engage lacing_xiph -o $T s48.webm'

# References from ffmpeg's libopus decoder, which decodes at 48 kHz.
for f in s48 m48 m16 laced_xiph mkv_default mkv_nolace mkv_ebml mkv_fixed mkv_s44 mkv_m44 mkv_m48; do
  make $f.webm.ref.raw "ff -c:a libopus -i $f.webm -f s16le \$T"
done
make two.webm.ref.raw 'ff -c:a libopus -i two.webm -map 0:a:1 -f s16le $T'

# "| + Simple block: key, track number 1, 8 frame(s), timestamp 00:00:00.160010418"
# (and "Block:" inside a Block group) becomes "160010418 8". The seconds are
# split at the point so no floating point rounds the nanoseconds.
blocks() {
  mkvinfo --ui-language en_US -v "$1" | awk '
    /[Bb]lock: .*frame\(s\), timestamp / {
      n = $0; sub(/.*track number [0-9]+, /, "", n); split(n, f, " ")
      split($NF, t, ":"); split(t[3], s, ".")
      printf "%.0f %d\n", ((t[1] * 60 + t[2]) * 60 + s[1]) * 1000000000 + s[2], f[1]
    }'
}
for f in s48 mkv_nolace mkv_default mkv_s44 mkv_m44 mkv_m48; do
  make $f.webm.blocks "blocks $f.webm > \$T; [ -s \$T ]"
done
# What the track declares: "SAMPLING_FREQUENCY TIMESTAMP_SCALE".
for f in mkv_default mkv_s44 mkv_m44 mkv_m48; do
  make $f.webm.declared "mkvinfo --ui-language en_US $f.webm |
    awk '/Timestamp scale:/ && !s { s = \$NF } /Sampling frequency:/ { r = \$NF } END { print r, s }' > \$T"
done
