#!/usr/bin/env bash
# A track with a gain tag plays at the same loudness every time: on its
# first play, when the scanner analyses it, and on the next, when the
# library answers for it. Two tagged files (ReplayGain in an Ogg Opus
# comment and in a FLAC Vorbis comment) are each played twice by the real
# daemon; every normDB of both plays is the one the tag implies (target -14
# LUFS minus (-18 LUFS minus the gain)), never the loudness the analysis
# measured (the tone is far louder than the tags say).
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0}'

M="$T/music"
mkdir -p "$M"
sox -n -r 44100 -c 2 -b 16 "$T/tone.wav" synth 30 sine 440 sine 660 vol 0.5
opusenc --quiet --comment "REPLAYGAIN_TRACK_GAIN=-2 dB" "$T/tone.wav" "$M/rg.opus"
flac -s -f -T "REPLAYGAIN_TRACK_GAIN=-7.20 dB" -o "$M/rg.flac" "$T/tone.wav"

# The double arguments of one signal, one per line, in order.
signal_doubles() {  # signal_doubles MONFILE MEMBER
  awk -v m="member=$2" '
    /^signal / { on = ($NF == m); next }
    on && /^ *double / { print $2 }' "$1"
}
near() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.001) }'; }
# all_near WANT VALUE...: every value is WANT (and there is at least one).
all_near() {
  local want=$1 v; shift
  [ $# -gt 0 ] || return 1
  for v in "$@"; do near "$v" "$want" || return 1; done
}

monitor_members a normDB lufs
MON="$T/a.mon"
start_daemon a
LOG="$T/a.err"
check "daemon answers" wait_ready

updated() { [ "$(count_log "$LOG" "player: current track scan updated")" -ge "$1" ]; }
plays=0
# play FILE WANT_NORMDB NAME: one play from an empty queue; every normDB
# signal from its start to its analysis is WANT.
play() {
  local f=$1 want=$2 name=$3 before lufs_before values lufs
  call ClearAll >/dev/null
  before=$(signal_doubles "$MON" normDB | wc -l)
  lufs_before=$(signal_doubles "$MON" lufs | wc -l)
  call AddTrack string:"$f" >/dev/null
  plays=$((plays + 1))
  check "$name: the player got the analysis" wait_for 30 updated "$plays"
  # The normDB after the analysis has been sent by then; the monitor
  # receives it a moment later.
  wait_for 10 eval '[ "$(signal_doubles "$MON" normDB | wc -l)" -ge $((before + 2)) ]'
  mapfile -t values < <(signal_doubles "$MON" normDB | tail -n +$((before + 1)))
  mapfile -t lufs < <(signal_doubles "$MON" lufs | tail -n +$((lufs_before + 1)))
  echo "$name: normDB ${values[*]}; lufs ${lufs[*]}"
  check "$name: at the start and after the analysis normDB is $want (${values[*]})" all_near "$want" "${values[@]}"
  check "$name: every lufs signal is the tag's $(awk -v w="$want" 'BEGIN { print -14 - w }') (${lufs[*]})" \
    all_near "$(awk -v w="$want" 'BEGIN { print -14 - w }')" "${lufs[@]}"
}

# -2 dB: -16 LUFS, +2 dB to the target. -7.20 dB: -10.8 LUFS, -3.2 dB.
play "$M/rg.opus" 2 "opus, first play"
check "opus, first play: the scanner analysed it" in_log "$LOG" "scanner: done $M/rg.opus"
play "$M/rg.opus" 2 "opus, second play"
check "opus, second play: the library answered" in_log "$LOG" "scanner: library hit $M/rg.opus"
play "$M/rg.flac" -3.2 "flac, first play"
check "flac, first play: the scanner analysed it" in_log "$LOG" "scanner: done $M/rg.flac"
play "$M/rg.flac" -3.2 "flac, second play"
check "flac, second play: the library answered" in_log "$LOG" "scanner: library hit $M/rg.flac"
measured=$(sed -n "s|.*scanner: done $M/rg.flac in [0-9.]*s — \(-\{0,1\}[0-9.]*\) LUFS.*|\1|p" "$LOG" | head -1)
check "the analysis measured another loudness ($measured LUFS) than the tags imply" \
  eval '[ -n "$measured" ] && ! near "$measured" -10.8 && ! near "$measured" -16'

finish "$LOG"
