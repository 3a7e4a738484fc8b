#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Usage: demo_credentials.sh DEMO [EMULATOR]
# The camera demo with --credentials and a file made as the README shows:
# ffprobe without the password gets 401, with it reads H.264 of the demo's
# output size, and the demo ends with status 0 on SIGTERM. A cross-built demo
# runs in EMULATOR. Runs in a private network namespace (exit 77 without root).
demo=$1
emulator=${2:-}
exec "$(dirname "$0")/../netns_run.sh" sh -c '
  demo=$1 emulator=$2
  dir=$(mktemp -d) && trap "rm -rf $dir" EXIT
  (umask 077
   printf "viewer:camera:%s\n" "$(printf "%s" "viewer:camera:Cam3ra-Secret" | md5sum | cut -c1-32)" \
     >"$dir/camera.digest")
  $emulator "$demo" --input 640x480 --output 320x240 --fps 15 --seconds 120 \
    --credentials "$dir/camera.digest" >"$dir/demo.out" 2>&1 &
  pid=$!
  seen=""
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    seen=$(timeout -k 5 20 ffprobe -v error -rtsp_transport udp -select_streams v:0 \
      -show_entries stream=codec_name,width,height -of csv=p=0 \
      rtsp://viewer:Cam3ra-Secret@127.0.0.1:554/ 2>/dev/null)
    [ "$seen" = "h264,320,240" ] && break
    sleep 1
  done
  refused=$(timeout -k 5 20 ffprobe -v error -rtsp_transport udp rtsp://127.0.0.1:554/ 2>&1)
  kill -TERM "$pid"
  wait "$pid"; status=$?
  echo "ffprobe with the password saw: ${seen:-nothing}; without: $refused; demo ended with status $status"
  grep -q "viewers log in with a user of $dir/camera.digest" "$dir/demo.out" &&
    grep -q "open rtsp://USER:PASSWORD@127.0.0.1:554/" "$dir/demo.out" &&
    [ "$seen" = "h264,320,240" ] && [ "$status" -eq 0 ] &&
    case $refused in *"401 Unauthorized"*) true ;; *) false ;; esac ||
    { cat "$dir/demo.out"; exit 1; }
' demo_credentials "$demo" "$emulator"
