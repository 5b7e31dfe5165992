#!/usr/bin/env bash
# Installs what is missing, builds, and starts KELO. Arguments go to kelo.
# Without a display it starts a virtual screen and audio server and makes a short timed
# recording (--record 5 unless other arguments are given), then prints where the MP4 went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
"$root/tools/build.sh"
kelo="${KELO_BUILD_DIR:-$root/build}/kelo"
if [ -n "${DISPLAY:-}" ]; then
    exec "$kelo" "$@"
fi
[ $# -gt 0 ] || set -- --record 5
echo "No display: recording on a virtual screen ($*)."
marker=$(mktemp)
"$root/tools/with-servers.sh" "$kelo" "$@"
newest=$(find "${HOME}" -name 'kelo-*.mp4' -newer "$marker" -print 2>/dev/null | sort | tail -n1)
rm -f "$marker"
if [ -n "$newest" ]; then
    echo "Recording saved: $newest"
    ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate -show_entries format=duration \
        -of compact "$newest" || true
fi
