#!/usr/bin/env bash
# A folder of 500 short files added with one AddTrack: every file arrives in
# order, the burst is published as one list instead of once per file (the
# scanner starts an analysis about as fast as files arrive, and those starts
# must not publish the growing list one by one either), and every entry is
# analysed.
source "$(dirname "$0")/queue_lib.bash"
start_services
# Loaded paused, so playback does not move the queue while we count.
settings '{"noAutoplay":true,"httpEnabled":false}'
N=500
M="$T/folder"
mkdir -p "$M"
sox -n -r 22050 -c 1 -b 16 "$T/one.wav" synth 0.5 sine 440 vol 0.3
names=()
for i in $(seq -w 1 $N); do names+=("$M/t$i.wav"); done
tee "${names[@]}" <"$T/one.wav" >/dev/null

start_daemon a
LOG="$T/a.err"
check "daemon answers" wait_ready
monitor a
MON="$T/a.mon"
call AddTrack string:"$M" >/dev/null
full() { signal_strings "$MON" queueList | grep -qF "\"i\":$((N - 1)),"; }
check "the whole folder is published" wait_for 60 full

# Publications up to and including the first complete list.
signal_strings "$MON" queueList | awk -v n="$N" '{ print gsub(/"i":/, "&") } gsub(/"i":/, "&") == n { exit }' >"$T/sizes.txt"
check "the burst is published once, not per file ($(wc -l <"$T/sizes.txt") lists on the way)" \
  [ "$(wc -l <"$T/sizes.txt")" -le 6 ]
check "every file arrived, in name order" \
  [ "$(last_list "$MON" | list_paths)" = "$(printf '%s\n' "${names[@]}")" ]

analysed() { [ "$(grep -oE 'scanner: (done|library hit) [^ ]+' "$LOG" | sort -u | wc -l)" -ge $N ]; }
check "every entry is analysed" wait_for 60 analysed
# Any command publishes the list again, now with every analysis state; the
# lists before that one are the ones the analyses caused.
call SetRepeat string:off >/dev/null
scanned() { [ "$(last_list "$MON" | grep -o '"ss":"scanned"' | wc -l)" = $N ]; }
check "the list shows every entry scanned" wait_for 5 scanned
lists_during_scans=$(($(signal_strings "$MON" queueList | wc -l) - 1))
check "analyses do not publish the whole list one by one ($lists_during_scans lists for $N analyses)" \
  [ "$lists_during_scans" -le $((N / 5)) ]
check "the session file holds the folder" [ "$(wc -l <"$CFG/session.m3u")" = $N ]
check "daemon still answers" ready

finish "$LOG"
