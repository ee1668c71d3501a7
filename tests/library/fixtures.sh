#!/usr/bin/env bash
# Tagged audio for the tag and cover-art tests, made by the real encoders and
# tag writers. Everything is rebuilt only when this script changes.
set -euo pipefail

D=${1:?usage: fixtures.sh DIR}
mkdir -p "$D"
stamp="$D/library.stamp"
sum=$(md5sum "$0" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$sum" ]]; then exit 0; fi

T=$(mktemp -d "$D/.lib.XXXXXX")
trap 'rm -rf "$T"' EXIT
cd "$T"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 vol 0.5
ff -f lavfi -i color=c=red:s=8x8 -frames:v 1 cover.png
ff -f lavfi -i color=c=blue:s=8x8 -frames:v 1 cover.jpg

# MP3, ID3v2.3 by lame: the gain sits in a TXXX frame (never read), the
# tempo in TBPM.
lame --quiet --tt "Song Title" --ta "The Artist" --tl "The Album" --ty 2019 --tn 3/12 --tg Jazz \
    --tv TPE2="Album Artist" --tv TPOS=1/2 --tv TBPM=128 --tv "TXXX=REPLAYGAIN_TRACK_GAIN=-7.20 dB" \
    --ti cover.jpg tone.wav full.mp3
# Genres as numbers, ID3v2.3 "(n)refinement" and ID3v2.4 plain number.
lame --quiet tone.wav plain.mp3
ff -i plain.mp3 -c copy -id3v2_version 3 -metadata title=G1 -metadata "genre=(17)Rock & Roll" genre_refined.mp3
ff -i plain.mp3 -c copy -id3v2_version 4 -metadata title=G2 -metadata genre=17 genre_number.mp3
ff -i plain.mp3 -c copy -id3v2_version 3 -metadata title=G3 -metadata "genre=(0)" genre_zero.mp3
# Untagged MPEG audio behind 700 zero bytes (no magic at the start).
{ head -c 700 /dev/zero; cat plain.mp3; } >junk_prefix.mp3
# ID3v1 only, genre byte 80.
lame --quiet --id3v1-only --tt "Old Tag" --ta "Old Artist" --tg 80 tone.wav id3v1.mp3

# FLAC with Vorbis comments (names arrive in lower case) and a PNG picture.
flac -s -f tone.wav -o full.flac
metaflac --set-tag="TITLE=Flac Title" --set-tag="ARTIST=Flac Artist" --set-tag="ALBUM=Flac Album" \
    --set-tag="ALBUMARTIST=Flac AA" --set-tag="DATE=2021-05-01" --set-tag="GENRE=17" \
    --set-tag="TRACKNUMBER=4" --set-tag="TRACKTOTAL=10" --set-tag="DISCNUMBER=2" --set-tag="DISCTOTAL=3" \
    --set-tag="REPLAYGAIN_TRACK_GAIN=-7.20 dB" --set-tag="BPM=120.5" --set-tag="LYRICS=first line
second line" --import-picture-from="3||||cover.png" full.flac

# Ogg Vorbis; its picture carries an empty MIME type (written as a raw
# METADATA_BLOCK_PICTURE comment, since the tools always fill one in).
oggenc --quiet -t "Vorbis Title" -a "Vorbis Artist" -G "(17)" -N 7 \
    -c "replaygain_track_gain=+3.1db" -c "bpm=97" -o vorbis.ogg tone.wav
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
{
    be32 3; be32 0; be32 0; be32 8; be32 8; be32 24; be32 0
    be32 "$(stat -c %s cover.png)"; cat cover.png
} >picture.bin
vorbiscomment -a -t "METADATA_BLOCK_PICTURE=$(base64 -w0 picture.bin)" vorbis.ogg

# Ogg Opus: the R128 gain name arrives lower-cased and so is not read.
opusenc --quiet --title "Opus Title" --artist "Opus Artist" --comment R128_TRACK_GAIN=-512 \
    --picture cover.jpg tone.wav r128.opus

# Gain tags of every kind on the same 15-second tone (long enough for the
# library to keep its analysis whole): the first play and the ones after it
# must agree on the loudness. The tone measures far from what the tags say.
sox -n -r 44100 -c 2 -b 16 long.wav synth 15 sine 440 sine 660 vol 0.5
opusenc --quiet --comment "REPLAYGAIN_TRACK_GAIN=-2 dB" long.wav gain_rg.opus
opusenc --quiet --comment R128_TRACK_GAIN=-512 long.wav gain_r128.opus
flac -s -f -T "REPLAYGAIN_TRACK_GAIN=-7.20 dB" -o gain_rg.flac long.wav
oggenc --quiet -c "replaygain_track_gain=+3.1db" -o gain_rg.ogg long.wav
lame --quiet --tv "TXXX=REPLAYGAIN_TRACK_GAIN=-7.20 dB" long.wav gain_txxx.mp3
cp long.wav gain_none.wav

# WAV with a RIFF INFO list; WebM, which the tag reader does not handle.
ff -i tone.wav -metadata title="Wav Title" -metadata artist="Wav Artist" info.wav
ff -i tone.wav -c:a libopus -metadata title="Webm Title" clip.webm
printf 'this is not audio\n' >text.mp3

cp cover.png cover.jpg full.mp3 plain.mp3 genre_refined.mp3 genre_number.mp3 genre_zero.mp3 id3v1.mp3 junk_prefix.mp3 \
    full.flac vorbis.ogg r128.opus info.wav clip.webm text.mp3 tone.wav \
    gain_rg.opus gain_r128.opus gain_rg.flac gain_rg.ogg gain_txxx.mp3 gain_none.wav "$D/"
echo "$sum" >"$stamp"
