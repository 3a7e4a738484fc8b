#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Usage: demo_stream.sh DEMO [EMULATOR]
# The camera demo serves a stream that ffprobe reads as H.264 of the demo's
# output size, and ends with status 0 on SIGTERM. A cross-built demo runs in
# EMULATOR. Runs in a private network namespace (exit 77 without root).
demo=$1
emulator=${2:-}
exec "$(dirname "$0")/../netns_run.sh" sh -c '
  demo=$1 emulator=$2
  $emulator "$demo" --input 640x480 --output 320x240 --fps 15 --bits 16 --seconds 120 >demo_stream.out 2>&1 &
  pid=$!
  seen=""
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    seen=$(timeout -k 5 20 ffprobe -v error -rtsp_transport udp -select_streams v:0 \
      -show_entries stream=codec_name,width,height -of csv=p=0 rtsp://127.0.0.1:554/ 2>/dev/null)
    [ "$seen" = "h264,320,240" ] && break
    sleep 1
  done
  kill -TERM "$pid"
  wait "$pid"; status=$?
  echo "ffprobe saw: ${seen:-nothing}; demo ended with status $status"
  [ "$seen" = "h264,320,240" ] && [ "$status" -eq 0 ] || { cat demo_stream.out; exit 1; }
' demo_stream "$demo" "$emulator"
