#!/bin/sh
# A stand-in for pactl, installed as "pactl" in a folder put first on PATH.
# Answers "list sinks short" and "list sinks" with the files short.txt and
# long.txt beside it; short.fail / long.fail make that listing fail the way
# pactl does without a server, short.hang / long.hang make it hang. Each
# call's arguments are appended to calls, one bracketed word each.
d=$(dirname "$0")
for a in "$@"; do printf '[%s]' "$a"; done >>"$d/calls"
echo >>"$d/calls"
case "$*" in
  "list sinks short") f=short ;;
  "list sinks") f=long ;;
  *) echo "pactl stand-in: unexpected arguments: $*" >&2; exit 2 ;;
esac
if [ -e "$d/$f.hang" ]; then
  # A child of its own too: the whole group has to go at the time-out.
  tail -f /dev/null &  # never ends by itself
  echo "$$ $!" >"$d/hung.pids"
  wait
  exit 0
fi
if [ -e "$d/$f.fail" ]; then
  echo "Connection failure: Connection refused" >&2
  echo "pa_context_connect() failed: Connection refused" >&2
  exit 1
fi
cat "$d/$f.txt"
