#!/usr/bin/env bash
# CPU of the real program with the keyboard panel closed and open (settled, pointer over it),
# on a virtual screen, in percent of one core and per frame.
#   bench/keyboard_cpu.sh [build-dir] [seconds]      (runs itself inside tools/with-servers.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
if [ -z "${KELO_TEST_SERVERS:-}" ]; then exec "$root/tools/with-servers.sh" "$0" "$build" "$seconds"; fi
export APPDATA=$(mktemp -d)
mkdir -p "$APPDATA/Morvanta"
printf 'window=0 0 560 470 0\r\n' >"$APPDATA/Morvanta/kelo.ini"
"$build/kelo" &
pid=$!
window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^KELO$' 2>/dev/null | head -n1) && [ -n "$window" ] && break
    sleep 0.1
done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {  # CPU in percent of one core over $1 seconds
    local a b
    a=$(cpu_ticks); sleep "$1"; b=$(cpu_ticks)
    echo "scale=1; ($b - $a) * 100 / ($(getconf CLK_TCK) * $1)" | bc
}
per_frame() {  # milliseconds of CPU per frame at the display's refresh (Xvfb reports 60 Hz)
    echo "scale=2; $1 * 10 / 60" | bc
}
xdotool mousemove 200 150 mousemove_relative 1 0
sleep 2
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
closed=$(measure "$seconds")
echo "panel closed: $closed % of a core, $(per_frame "$closed") ms per frame"
xdotool key --window "$window" question
sleep 1
opened=$(measure "$seconds")
echo "panel open:   $opened % of a core, $(per_frame "$opened") ms per frame"
kill -TERM $pid; wait $pid || true
rm -rf "$APPDATA"
