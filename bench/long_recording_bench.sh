#!/usr/bin/env bash
# Long-recording benchmark: a 1920x1080 recording at 60 fps and zoom 2x with system sound and
# microphone (the mix and both tracks) while the whole screen scrolls and a tone plays into
# each source. Samples the recording process's memory (RSS) and processor use every 10 s, then
# reports how long finishing took (stop to saved), where the file's index went, whether the
# index lists every frame the recording handed over, and whether the file reads to its end.
#
#   tools/with-servers.sh bench/long_recording_bench.sh BUILD_DIR [SECONDS]   (default 1800)
set -eu
build=$(cd "$1" && pwd)
secs=${2:-1800}
work=$(mktemp -d /tmp/kelo-long.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/.config
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The tones are generated and played in real time (a WAV of half an hour would take 350 MB).
ffmpeg -v error -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -ac 2 -f pulse -device kelo_sys "system tone" &
pids+=($!)
ffmpeg -v error -re -f lavfi -i "sine=frequency=880:sample_rate=48000" -ac 2 -f pulse -device kelo_mic_feed "microphone tone" &
pids+=($!)
"$build/recording_animator" $((secs + 60)) &
pids+=($!)
sleep 2

"$build/recording_driver" --seconds "$secs" --set zoom=2 --set fps=60 --set mic=1 > "$work/kelo.txt" &
driver=$!
pids+=($driver)
ticks=$(getconf CLK_TCK)
echo "   t(s)   RSS(MB)   CPU(% of a core, last 10 s)"
start=$(date +%s.%N)
last_cpu=0
last_t=$start
while kill -0 "$driver" 2>/dev/null; do
    sleep 10
    [ -r "/proc/$driver/stat" ] || break
    now=$(date +%s.%N)
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$driver/status" 2>/dev/null || echo 0)
    cpu=$(awk '{print $14 + $15}' "/proc/$driver/stat" 2>/dev/null || echo "$last_cpu")
    awk -v t="$now" -v s="$start" -v r="$rss" -v c="$cpu" -v lc="$last_cpu" -v lt="$last_t" -v hz="$ticks" \
        'BEGIN { printf "%7.0f %9.1f %9.0f\n", t - s, r / 1024, 100 * (c - lc) / hz / (t - lt) }'
    last_cpu=$cpu
    last_t=$now
done
wait "$driver" || true
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/kelo.txt"

python3 - "$work/kelo.txt" <<'PY'
import re, subprocess, sys, struct, os
text = open(sys.argv[1]).read()
res = re.search(r"result state=(\d+) frames=(\d+) dropped=(\d+) status=(.*) path=(.*)", text)
fin = re.search(r"finished in=([\d.]+)", text)
frames, dropped, path = int(res[2]), int(res[3]), res[5]
def probe(args):
    return subprocess.run(["ffprobe", "-v", "error"] + args, capture_output=True, text=True).stdout.strip()
def boxes(path):
    names, off, size = [], 0, os.path.getsize(path)
    with open(path, "rb") as f:
        while off + 8 <= size:
            f.seek(off); h = f.read(16)
            n, t = struct.unpack(">I4s", h[:8])
            if n == 1: n = struct.unpack(">Q", h[8:16])[0]
            names.append((t.decode("latin1"), off, n))
            if n < 8: break
            off += n
    return names
top = boxes(path)
indexed = int(probe(["-select_streams", "v:0", "-show_entries", "stream=nb_frames", "-of", "csv=p=0", path]) or 0)
read = int(probe(["-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path]) or 0)
durations = probe(["-show_entries", "stream=index,duration", "-of", "csv=p=0", path]).split()
moov = [b for b in top if b[0] == "moov"][0]
mdat = [b for b in top if b[0] == "mdat"][0]
print(f"file: {os.path.getsize(path) / 1e9:.2f} GB, top-level boxes {' '.join(b[0] for b in top)}; "
      f"index ({moov[2] / 1e6:.2f} MB) {'before' if moov[1] < mdat[1] else 'after'} the media")
print(f"finished in {float(fin[1]):.2f} s after the stop")
# Slots the recording thread skipped to catch up, or whose frame the encoder queue dropped,
# have no frame of their own; every frame that reached the writer must be indexed and readable.
print(f"slots {frames}, dropped by the encoder queue {dropped}, skipped or repeated otherwise "
      f"{frames - dropped - indexed}; indexed {indexed}, read back {read}")
print("stream durations (index,seconds): " + " ".join(durations))
PY
