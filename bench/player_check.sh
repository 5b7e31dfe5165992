#!/usr/bin/env bash
# Plays recordings the way users open them and measures what they hear: a recording made with
# a 440 Hz tone on the system sound and an 880 Hz tone on the microphone is played by headless
# Chromium (a <video> over HTTP with range requests, as from a web server) and by GStreamer's
# playbin; each player's sound output is captured and both tones are looked for. Chromium also
# reports the duration, the audio tracks with their labels and which one is enabled, and plays
# after a seek near the end. A second, killed recording shows what players make of a file that
# was never finished. Chromium is optional (apt install chromium); without it that part is left
# out.
#
#   tools/with-servers.sh bench/player_check.sh BUILD_DIR [SECONDS]
set -eu
build=$(cd "$1" && pwd)
secs=${2:-6}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kelo-players.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/.config

# Tones while recording: one finished recording, one killed mid-way.
ffmpeg -v error -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 -f pulse -device kelo_sys "system tone" &
tone1=$!
ffmpeg -v error -re -f lavfi -i "sine=frequency=880:sample_rate=48000" -ac 2 -f pulse -device kelo_mic_feed "mic tone" &
tone2=$!
pids+=($tone1 $tone2)
sleep 1
"$build/recording_driver" --seconds "$secs" --set mic=1 --set zoom=0 > "$work/finished.txt"
"$build/recording_driver" --seconds 600 --set mic=1 --set zoom=0 > "$work/killed.txt" &
killed=$!
sleep $((secs + 2))
kill -9 $killed
wait $killed 2>/dev/null || true
kill $tone1 $tone2
finished=$(sed -n 's/^result .* path=//p' "$work/finished.txt")
killed_file=$(sed -n 's/^recording //p' "$work/killed.txt")
mkdir -p "$work/web"
cp "$finished" "$work/web/finished.mp4"
cp "$killed_file" "$work/web/killed.mp4"
sleep 1

# Which tones a capture of the system sink holds (amplitude of each, per cent of full scale).
tones() {
    python3 - "$1" <<'PY'
import math, struct, sys
raw = open(sys.argv[1], "rb").read()
s = struct.unpack("<%dh" % (len(raw) // 2), raw)
loud = [i for i, x in enumerate(s) if abs(x) > 500]
if not loud:
    print("silence"); sys.exit()
s = s[loud[0]:loud[-1]]
def amp(hz):
    # Median over 100 ms windows: a player's seek breaks the phase, not the level.
    levels = []
    w = 2 * math.pi * hz / 48000; c = 2 * math.cos(w)
    for at in range(0, len(s) - 4800, 4800):
        s1 = s2 = 0.0
        for x in s[at:at + 4800]:
            s0 = x + c * s1 - s2; s2 = s1; s1 = s0
        levels.append(2 * math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / 4800 / 32768 * 100)
    levels.sort()
    return levels[len(levels) // 2] if levels else 0
print("%.1f s of sound: 440 Hz at %.1f %%, 880 Hz at %.1f %% of full scale (median of 100 ms)" % (len(s) / 48000, amp(440), amp(880)))
PY
}

for f in finished killed; do
    echo "== GStreamer playbin ($f file)"
    echo "discoverer: $(gst-discoverer-1.0 "$work/web/$f.mp4" | grep -m1 Duration)"
    gst-launch-1.0 -q playbin uri="file://$work/web/$f.mp4" video-sink=fakesink \
        audio-sink="audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! filesink location=$work/gst-$f.raw" \
        >/dev/null 2>&1 || echo "gst-launch failed"
    echo "heard: $(tones "$work/gst-$f.raw")"
done

if ! command -v chromium >/dev/null; then
    echo "== Chromium: not installed, left out"
    exit 0
fi
port=$((20000 + RANDOM % 20000))
python3 "$here/serve_ranges.py" "$work/web" $port > "$work/report.txt" 2>&1 &
pids+=($!)
cat > "$work/web/play.html" <<'HTML'
<html><body><script>
const file = location.hash.slice(1);
function log(s) { fetch('/report?' + encodeURIComponent(file + ': ' + s)); }
const v = document.createElement('video');
v.src = file;
v.addEventListener('loadedmetadata', () => {
  log('duration ' + v.duration.toFixed(2) + ' s, ' + v.videoWidth + 'x' + v.videoHeight);
  if (v.audioTracks) for (let i = 0; i < v.audioTracks.length; i++)
    log('audio track ' + i + ': "' + v.audioTracks[i].label + '" ' + (v.audioTracks[i].enabled ? 'enabled' : 'off'));
  v.play().catch(e => log('play refused: ' + e));
});
v.addEventListener('error', () => log('error ' + (v.error && v.error.message)));
let seeked = false;
v.addEventListener('timeupdate', () => {
  if (!seeked && v.currentTime > v.duration - 1.5) { seeked = true; log('played to ' + v.currentTime.toFixed(2) + ' s'); v.currentTime = 0.5; }
});
v.addEventListener('ended', () => log('ended at ' + v.currentTime.toFixed(2) + ' s'));
document.body.appendChild(v);
</script></body></html>
HTML
for f in finished killed; do
    echo "== Chromium <video> over HTTP ($f file)"
    ffmpeg -v error -y -f pulse -i kelo_sys.monitor -t $((secs * 2 + 4)) -ac 1 -ar 48000 -f s16le "$work/chromium-$f.raw" &
    cap=$!
    timeout $((secs * 2 + 4)) chromium --headless=new --no-sandbox --disable-gpu --autoplay-policy=no-user-gesture-required \
        --enable-blink-features=AudioVideoTracks --user-data-dir="$work/profile" \
        "http://127.0.0.1:$port/play.html#$f.mp4" >/dev/null 2>&1 || true
    wait $cap || true
    grep "^$f.mp4" "$work/report.txt" || true
    echo "heard: $(tones "$work/chromium-$f.raw")"
done
