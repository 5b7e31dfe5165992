#!/usr/bin/env bash
# Installs what is missing, builds, and starts KELO. Arguments go to kelo.
# Without a display it starts a virtual screen and audio server and makes a short timed
# recording (--record 5 unless other arguments are given), then prints where the MP4 went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
# Only what running needs: the tests and benchmarks are the test command's to build.
KELO_BUILD_TARGET=kelo "$root/tools/build.sh"
kelo="${KELO_BUILD_DIR:-$root/build}/kelo"
if [ -n "${DISPLAY:-}" ]; then
    exec "$kelo" "$@"
fi
[ $# -gt 0 ] || set -- --record 5
echo "No display: recording on a virtual screen ($*)."
marker=$(mktemp)
# A desktop picture and a pointer that travels and clicks, so the zoom that follows the
# mouse and the click rings can be seen in the file.
backdrop="$marker.png"
convert -size 1920x1080 gradient:'#1d3557'-'#457b9d' -fill '#f1faee' -font DejaVu-Sans -pointsize 48 \
    -draw "text 120,200 'KELO follows the mouse'" -draw "text 1100,300 'zoom 2.0X'" \
    -draw "text 300,700 'click here'" -draw "text 1200,900 'and here'" \
    -fill '#e63946' -draw "circle 1500,250 1540,250" -draw "rectangle 880,760 960,840" "$backdrop" 2>/dev/null || true
KELO_BACKDROP="$backdrop" "$root/tools/with-servers.sh" bash -c '
    [ -s "$KELO_BACKDROP" ] && display -window root "$KELO_BACKDROP" 2>/dev/null
    (sleep 1.2
     for spot in "1500 250" "1700 900" "900 800"; do
         xdotool mousemove $spot click 1 2>/dev/null; sleep 1
     done) &
    exec "$0" "$@"' "$kelo" "$@"
newest=$(find "${HOME}" -name 'kelo-*.mp4' -newer "$marker" -print 2>/dev/null | sort | tail -n1)
rm -f "$marker" "$backdrop"
if [ -n "$newest" ]; then
    echo "Recording saved: $newest"
    ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate -show_entries format=duration \
        -of compact "$newest" || true
fi
