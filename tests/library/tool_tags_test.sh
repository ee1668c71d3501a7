#!/usr/bin/env bash
# velmo-tool tags: one JSON object keyed by the record's field names; a file
# without a readable tag format is an error with exit status 1.
set -euo pipefail
TOOL=${1:?tool} FX=${2:?fixtures}

got=$("$TOOL" tags "$FX/full.flac")
want='{"Title":"Flac Title","Artist":"Flac Artist","Album":"Flac Album","AlbumArtist":"Flac AA","Year":2021,"Genre":"Rock","Track":4,"TrackTotal":10,"Disc":2,"DiscTotal":3,"ReplayGainDB":-7.2,"HasGain":true,"BPMTag":120.5,"Lyrics":"first line\nsecond line"}'
if [[ $got != "$want" ]]; then
    printf 'got:  %s\nwant: %s\n' "$got" "$want" >&2
    exit 1
fi

rc=0
err=$("$TOOL" tags "$FX/clip.webm" 2>&1 >/dev/null) || rc=$?
[[ $rc == 1 && -n $err ]] || { echo "webm: rc=$rc err=$err" >&2; exit 1; }
rc=0
"$TOOL" tags >/dev/null 2>&1 || rc=$?
[[ $rc == 2 ]] || { echo "no argument: rc=$rc" >&2; exit 1; }
echo ok
