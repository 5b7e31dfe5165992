#!/usr/bin/env bash
# CPU of the idle main window, visible and hidden to the tray, on a virtual screen.
#   bench/idle_cpu.sh [build-dir]      (runs itself inside tools/with-servers.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ -z "${KELO_TEST_SERVERS:-}" ]; then exec "$root/tools/with-servers.sh" "$0" "$build"; fi
export APPDATA=$(mktemp -d)
"$build/kelo" &
pid=$!
for _ in $(seq 100); do xdotool search --onlyvisible --name '^KELO$' >/dev/null 2>&1 && break; sleep 0.1; done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {  # prints the process's CPU in percent of one core over $1 seconds
    local a b
    a=$(cpu_ticks); sleep "$1"; b=$(cpu_ticks)
    echo "scale=1; ($b - $a) * 100 / ($(getconf CLK_TCK) * $1)" | bc
}
sleep 2
echo "renderer: ${SDL_RENDER_DRIVER:-SDL default}"
echo "visible idle window: $(measure 10) % of a core"
xdotool key --window "$(xdotool search --onlyvisible --name '^KELO$' | head -n1)" Escape
sleep 1
echo "hidden window:       $(measure 10) % of a core"
kill -TERM $pid; wait $pid || true
rm -rf "$APPDATA"
