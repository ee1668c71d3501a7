#!/usr/bin/env bash
# Speed-dependent volume against the real daemon, heard on a PulseAudio null
# sink, with a Geoclue stand-in on the private session bus: the daemon
# registers with the provider at start-up; 70 knots raise a playing tone by
# 6 dB; broken velocity signals do no harm; SetGPSVolume(false) takes the
# boost back to 0 and releases the provider in order; SetGPSVolume(true)
# registers again, and the daemon hands its reference back when it ends.
source "$(dirname "$0")/queue_lib.bash"
STANDIN=${GEOCLUE_STANDIN:?GEOCLUE_STANDIN must name the geoclue-standin program}
RULE="type='signal',interface='org.freedesktop.Geoclue.Velocity',member='VelocityChanged',path='/org/freedesktop/Geoclue/Providers/Hybris'"
start_services
# Nothing that changes the level on its own: no normalisation, no scans, no
# equaliser.
settings '{"httpEnabled":false,"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,
 "scanBPM":false,"eqEnabled":false,"enrichLyrics":false,"enrichMeta":false,"gpsVolume":true}'
M="$T/music"
mkdir -p "$M"
# About -12 dBFS, so that +6 dB stays clear of clipping.
sox -n -r 48000 -c 2 -b 16 "$M/k.wav" synth 120 sine 1000 vol 0.25

# The provider comes first: the daemon registers with it at start-up.
REC="$T/geoclue.rec"
"$STANDIN" "$REC" 2>"$T/standin.err" &
pids+=("$!")
check "the stand-in owns the provider's name" wait_for 20 in_log "$REC" ready
# The record lines of one client, its name taken out ("call AddReference").
rec_of() { awk -v c="$1" '$2 == c { out = $1; for (i = 3; i <= NF; i++) out = out " " $i; print out }' "$REC"; }
# The clients that called AddReference, in order.
clients() { awk '$1 == "call" && $3 == "AddReference" { print $2 }' "$REC"; }
emit() {  # emit COUNT TYPE VALUE...: VelocityChanged with these arguments, from the provider
  busctl --user call org.freedesktop.Geoclue.Providers.Hybris /org/freedesktop/Geoclue/Providers/Hybris \
    velmo.test.Geoclue Emit av "$@"
}

monitor_members a speedBoost
MON="$T/a.mon"
start_daemon a "$M/k.wav"
LOG="$T/a.err"
check "daemon answers" wait_ready
check "the listener runs from start-up" wait_log "$LOG" "gps: listening for velocity signals" 20
first=$(clients | head -1)
check "it registered: AddReference, SetOptions(UpdateInterval 1), AddMatch" \
  [ "$(rec_of "$first")" = "$(printf '%s\n' "call AddReference" "call SetOptions UpdateInterval=i:1" "bus AddMatch $RULE")" ]

record_raw
level() { tone_level 1000; }
sounding() { awk -v l="$(level)" 'BEGIN { exit !(l > 0.1) }'; }
check "the tone is recorded" wait_for 30 sounding
before=$(level)
# ratio_is LOW HIGH: the current level over the level before any boost.
ratio_is() { awk -v l="$(level)" -v b="$before" -v lo="$1" -v hi="$2" 'BEGIN { r = l / b; exit !(r >= lo && r <= hi) }'; }
# Each speedBoost signal's arguments on one line ("129.64 6 true").
boosts() {
  awk '/^signal / { if (on) print line; on = ($NF == "member=speedBoost"); line = ""; next }
       on && /^ *(double|boolean) / { line = line (line == "" ? "" : " ") $2 }
       END { if (on) print line }' "$MON"
}
last_boost_is() { [ "$(boosts | tail -1)" = "$1" ]; }
# +6 dB is a factor of 1.995; ±0.5 dB around it is 1.884 to 2.113.
DOUBLED="1.884 2.113"
SAME="0.944 1.059"

emit 5 i 1 i 1700000000 d 70 d 90 d 0 >/dev/null
check "70 kn is announced as 129.64 km/h, 6 dB, with a fix" wait_for 20 last_boost_is "129.64 6 true"
# shellcheck disable=SC2086
check "the 6 dB boost raises the tone by 6 dB (±0.5)" wait_for 20 ratio_is $DOUBLED

# Broken signals: a NaN speed counts as 0; too few arguments and mistyped
# ones change nothing for the worse; the daemon goes on.
emit 5 i 1 i 0 d nan d 0 d 0 >/dev/null
check "a NaN speed is a speed of 0" wait_for 20 last_boost_is "0 0 true"
# shellcheck disable=SC2086
check "the level is back where it was" wait_for 20 ratio_is $SAME
n=$(boosts | wc -l)
emit 2 i 1 i 0 >/dev/null
emit 5 s fast i 0 s fast d 0 d 0 >/dev/null
emit 5 i 1 i 0 d 70 d 0 d 0 >/dev/null
check "too few arguments are ignored, mistyped ones count as 0" \
  wait_for 20 eval '[ "$(boosts | tail -n +$((n + 1)) | tr "\n" "|")" = "0 0 false|129.64 6 true|" ]'
# shellcheck disable=SC2086
check "boosted again" wait_for 20 ratio_is $DOUBLED
check "the daemon still answers" ready

replied() { call "$@" | grep -q "^method return"; }
check "SetGPSVolume(false) answers" replied SetGPSVolume boolean:false
check "the boost goes back to 0, without a fix" wait_for 20 last_boost_is "0 0 false"
# shellcheck disable=SC2086
check "the tone is back to its level" wait_for 20 ratio_is $SAME
check "the provider saw its client leave" wait_for 20 eval 'rec_of "$first" | grep -qx gone'
check "clean-up order: RemoveMatch, RemoveReference, connection closed" \
  [ "$(rec_of "$first" | tail -3)" = "$(printf '%s\n' "bus RemoveMatch $RULE" "call RemoveReference" gone)" ]
check "the setting is saved off" grep -q '"gpsVolume": false' "$CFG/settings.json"

check "SetGPSVolume(true) answers" replied SetGPSVolume boolean:true
check "a new listener registers" wait_for 20 eval '[ "$(clients | wc -l)" = 2 ]'
check "and listens" wait_for 20 eval '[ "$(count_log "$LOG" "gps: listening for velocity signals")" = 2 ]'
check "the setting is saved on" grep -q '"gpsVolume": true' "$CFG/settings.json"
emit 5 i 1 i 0 d 40.5 d 0 d 0 >/dev/null
check "40.5 kn is 3.0004 dB" wait_for 20 last_boost_is "75.006 3.0004 true"

# At the end of the process the provider gets its reference back.
second=$(clients | tail -1)
stop_daemon
check "SIGTERM ends the daemon with status 0" [ "$?" = 0 ]
check "the provider saw the listener leave" wait_for 20 eval 'rec_of "$second" | grep -qx gone'
check "released in order at exit" \
  [ "$(rec_of "$second" | tail -3)" = "$(printf '%s\n' "bus RemoveMatch $RULE" "call RemoveReference" gone)" ]
finish "$LOG" "$T/standin.err"
