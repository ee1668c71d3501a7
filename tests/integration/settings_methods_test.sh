#!/usr/bin/env bash
# Settings, equaliser, volumes and playlists over the real bus, heard on a
# PulseAudio null sink: an equaliser cut at the tone's frequency lowers the
# recorded level at once and switching it off restores it; the system volume
# lands on every channel of the default sink; the player volume is clamped,
# saved and announced; a saved playlist replaces the queue.
source "$(dirname "$0")/queue_lib.bash"
start_services
settings '{"httpEnabled":false,"crossfadeSec":0,"skipSilence":false,"scanLUFS":false,"scanSilence":false,
 "scanBPM":false,"eqEnabled":true,"eqBands":null,"enrichLyrics":false,"enrichMeta":false}'
M="$T/music"
mkdir -p "$M"
tone "$M/k.wav" 120 1000
tone "$M/a.flac" 3 440
tone "$M/b.ogg" 3 880

monitor_members a volume eqSpec queueList
MON="$T/a.mon"
start_daemon a "$M/k.wav"
LOG="$T/a.err"
check "daemon answers" wait_ready

record_raw
level() { tone_level 1000; }
sounding() { awk -v l="$(level)" 'BEGIN { exit !(l > 0.1) }'; }
check "the tone is recorded" wait_for 30 sounding
before=$(level)
# ratio_is LOW HIGH: the current level over the level before the change.
ratio_is() { awk -v l="$(level)" -v b="$before" -v lo="$1" -v hi="$2" 'BEGIN { r = l / b; exit !(r >= lo && r <= hi) }'; }
replied() { call "$@" | grep -q "^method return"; }   # replied METHOD ARGS...
refused() {  # refused TEXT METHOD ARGS...: an error reply containing TEXT
  local want=$1 r; shift
  r=$(call "$@")
  grep -q "^Error org.freedesktop.DBus.Error.Failed: " <<<"$r" && grep -qF -- "$want" <<<"$r"
}
answer_has() { local want=$1; shift; call "$@" | grep -qF -- "$want"; }  # answer_has TEXT METHOD ARGS...

check "SetEQ answers" replied SetEQ string:'[{"type":"peak","freq":1000,"gain":-12,"q":1}]'
check "a 12 dB cut at 1 kHz is heard (level about a quarter of $before)" wait_for 20 ratio_is 0.18 0.33
check "eqSpec announces one band" wait_for 10 eval 'signal_strings "$MON" eqSpec | grep -qx "1B EQ"'
check "GetEQ gives the band back" answer_has '[{"type":"peak","freq":1000,"gain":-12,"q":1}]' GetEQ
check "SetEQEnabled(false) answers" replied SetEQEnabled boolean:false
check "switching the equaliser off restores the level" wait_for 20 ratio_is 0.85 1.15
check "the equaliser state is saved" grep -q '"eqEnabled": false' "$CFG/settings.json"
check "malformed bands are refused with the decoder's message" refused "parse error" SetEQ string:'[{"gain":'

# System volume on the default sink ("out").
sink_volumes() { pactl get-sink-volume out | grep -oE '[0-9]+ /' | awk '{print $1}' | sort -u | tr '\n' ' '; }
check "SetSystemVolume(2.0) answers" replied SetSystemVolume double:2.0
check "every channel of the default sink is at 98304" [ "$(sink_volumes)" = "98304 " ]
check "GetSystemVolume answers 1.5" answer_has "double 1.5" GetSystemVolume
call SetSystemVolume double:1.0 >/dev/null

# Player volume.
check "SetVolume(3) answers" replied SetVolume double:3
check "GetVolume gives 2" answer_has "double 2" GetVolume
check "the volume signal says 2" wait_for 10 eval 'awk "/member=volume/{on=1;next} on&&/double/{print \$2; on=0}" "$MON" | grep -qx 2'
check "the stored volume is 2" grep -q '"volume": 2' "$CFG/settings.json"

# Settings as a whole.
check "GetSettings is compact JSON of the record" answer_has '"crossfadeSec":0,"skipSilence":false,"volume":2,' GetSettings
check "SetSettings refuses a wrong type" refused "cannot unmarshal string into field volume" SetSettings string:'{"volume":"loud"}'
check "the refused settings changed nothing" answer_has '"volume":2,' GetSettings
check "GetLocalURL is empty with the web remote off" answer_has 'string ""' GetLocalURL

# Playlists on the real queue.
mkdir -p "$CFG/playlists"
printf '#EXTM3U\n%s\n%s\n' "$M/a.flac" "$M/b.ogg" >"$CFG/playlists/Road trip.m3u"
check "LoadPlaylist answers" replied LoadPlaylist string:"Road trip!"
check "the playlist replaces the queue" wait_for 20 list_is "$MON" 0 "$M/a.flac" "$M/b.ogg"
check "SavePlaylist answers" replied SavePlaylist string:"Copy"
check "SavePlaylist wrote the queue" [ "$(cat "$CFG/playlists/Copy.m3u")" = "$(printf '#EXTM3U\n%s\n%s' "$M/a.flac" "$M/b.ogg")" ]
check "GetPlaylists lists both" answer_has '{"name":"Copy","file":"Copy.m3u","path":"'"$CFG/playlists/Copy.m3u"'"},{"name":"Road trip"' GetPlaylists
check "Browse lists the music folder" answer_has '{"name":"a.flac","path":"'"$M/a.flac"'","isDir":false}' Browse string:"$M"
check "Browse of a missing folder is an error" refused "No such file or directory" Browse string:"$M/none"
check "the daemon still answers" ready
finish "$LOG"
