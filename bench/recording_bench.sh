#!/usr/bin/env bash
# Whole-recording benchmark: KELO against ffmpeg's x11grab + libx264 ultrafast (same bit rate,
# system sound through pulse + aac), one after the other in the same run so both meet the same
# machine load. The whole screen scrolls 7 px every 8 ms, faster than the frame rate, so every
# frame slot could carry a picture newer than the one before; a tone plays into the system sink.
# Prints one table: fresh pictures / slots, repeated and dropped slots (decoded from the files,
# and as KELO's recorder counted them), processor time in cores (the recorder's process during
# the recording; ffmpeg's whole run), the X server's processor time meanwhile, peak RSS, and the
# load average before each run.
#
#   bench/recording_bench.sh [--size WxH] [--seconds S] [--zoom INDEX] [--fps F] [--runs N]
#                            [--load N] [--driver PATH] [BUILD_DIR]
#
# Starts its own virtual screen and audio server (tools/with-servers.sh) unless already inside
# one. BUILD_DIR defaults to build/ beside this script's folder. zoom is the settings' zoom
# index: 0 = 1x, 1 = 1.5x, 2 = 2x (default), 3 = 3x, 4 = 4x. --load N keeps N busy processes
# (normal priority) running through every recording, a machine that cannot keep up. --driver
# runs another build's recording_driver (to compare versions).
#
# Columns, from the decoded files: "fresh" frames differ from the frame before (by 0.5 or more
# on average in a 160x90 grey thumbnail), "repeats" do not, "drops" are slots without a frame,
# "stall" is the longest time one picture stays on screen. After KELO's row, its recorder's own
# count: frames, repeated (slots that reused the picture before, the desktop having reported no
# change in the view), dropped by cause (late: the recording thread came too late for the slot;
# slow grab: a grab held up past the slot's end showed a later moment and took a later slot;
# composer: a newer slot replaced it before it was composed; encoder: no room in the encoder's
# queue), and the delay from a slot's time to its grab being done (mean, 99th percentile, worst).
# Last, the encode-only baseline (bench/encode_baseline.cpp): KELO's own decoded pictures through
# the recording's encoder alone, paced at the frame rate, and KELO's processor time against it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
size=1920x1080
secs=15
zoom=2
fps=60
runs=1
load_procs=0
driver=
build=$here/../build
while [ $# -gt 0 ]; do
    case $1 in
    --size) size=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --zoom) zoom=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --load) load_procs=$2; shift 2 ;;
    --driver) driver=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
build=$(cd "$build" && pwd)
if [ -z "${KELO_TEST_SERVERS:-}" ]; then
    exec "$here/../tools/with-servers.sh" --size "$size" "$0" --size "$size" --seconds "$secs" --zoom "$zoom" \
        --fps "$fps" --runs "$runs" --load "$load_procs" ${driver:+--driver "$driver"} "$build"
fi
[ -n "$driver" ] || driver=$build/recording_driver

work=$(mktemp -d /tmp/kelo-bench.XXXXXX)
anim=
tone=
busy=
trap '[ -n "$anim" ] && kill $anim 2>/dev/null; [ -n "$tone" ] && kill $tone 2>/dev/null; [ -n "$busy" ] && kill $busy 2>/dev/null; [ -n "${KELO_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/.config
w=${size%x*}
h=${size#*x}
# The recording's encoded size (at most 1920 wide) and the bit rate KELO chooses for it.
if [ "$w" -gt 1920 ]; then ow=1920; oh=$(( (h * 1920 / w) & ~1 )); else ow=$(( w & ~1 )); oh=$(( h & ~1 )); fi
bitrate=$(( ow * oh * fps * 12 / 100 ))
scale=""
[ "$ow" != "$w" ] && scale="-vf scale=$ow:$oh"
total=$(( (secs + 20) * runs * 2 + 30 ))

# The X server started for this run is a child of the servers script (our parent).
xserver=$(pgrep -P "$PPID" -x Xvfb | head -n1 || true)
xcpu() {
    [ -n "$xserver" ] && awk '{ print $14 + $15 }' "/proc/$xserver/stat" || echo 0
}

ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=$total:sample_rate=48000" -ac 2 "$work/tone.wav"
"$build/recording_animator" "$total" 8 7 >"$work/animator.txt" 2>&1 & anim=$!
for _ in $(seq 600); do grep -q ready "$work/animator.txt" && break; sleep 0.1; done
grep -q ready "$work/animator.txt" || { echo "the animator did not start" >&2; exit 1; }
paplay --device=kelo_sys "$work/tone.wav" & tone=$!
for _ in $(seq "$load_procs"); do
    sh -c 'while :; do :; done' & busy="$busy $!"
done
sleep 1
tck=$(getconf CLK_TCK)

for run in $(seq "$runs"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    x0=$(xcpu)
    t0=$(date +%s.%N)
    "$driver" --seconds "$secs" --set zoom="$zoom" --set fps="$fps" --set mic=0 > "$work/kelo$run.txt"
    t1=$(date +%s.%N)
    x1=$(xcpu)
    echo "load=$load xserver_ticks=$((x1 - x0)) tck=$tck run_wall=$(echo "$t1 - $t0" | bc)" >> "$work/kelo$run.txt"
    sleep 1
    load=$(cut -d' ' -f1 /proc/loadavg)
    x0=$(xcpu)
    # shellcheck disable=SC2086
    /usr/bin/time -f "%U %S %e %M" -o "$work/ffmpeg$run.time" ffmpeg -v error \
        -f x11grab -framerate "$fps" -video_size "$size" -i "$DISPLAY" \
        -f pulse -i kelo_sys.monitor -t "$secs" $scale \
        -c:v libx264 -preset ultrafast -b:v "$bitrate" -c:a aac -b:a 192k -y "$work/ffmpeg$run.mp4"
    x1=$(xcpu)
    echo "load=$load xserver_ticks=$((x1 - x0)) tck=$tck" >> "$work/ffmpeg$run.time"
    sleep 1
    # The encoder alone on KELO's pictures of this run, paced like the recording.
    kelo_file=$(sed -n 's/.*\bpath=\([^ ]*\).*/\1/p' "$work/kelo$run.txt" | head -n1)
    if [ -s "$kelo_file" ]; then
        ffmpeg -v error -i "$kelo_file" -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - |
            "$build/encode_baseline" "$ow" "$oh" "$fps" "$bitrate" > "$work/encode$run.txt" || true
    fi
done

python3 - "$work" "$runs" "$fps" "$size" "$zoom" "$secs" "$load_procs" <<'PY'
import re, subprocess, sys
work, runs, fps, size, zoom, secs, load_procs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]

def probe_pts(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return sorted(float(x) for x in out.split())

def thumbs(path):
    # 160x90 grey thumbnails of every frame in the file, in presentation order.
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=160:90", "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True).stdout
    n = 160 * 90
    return [raw[i:i + n] for i in range(0, len(raw) - n + 1, n)]

def analyse(path):
    pts = probe_pts(path)
    if not pts:
        return None
    slots = round((pts[-1] - pts[0]) * fps) + 1
    pics = thumbs(path)
    fresh = 1
    fresh_times = [pts[0]]
    for i, (a, b) in enumerate(zip(pics, pics[1:])):
        # A repeat: the picture differs from the one before by less than 0.5 on average.
        if sum(abs(x - y) for x, y in zip(a, b)) / len(a) >= 0.5:
            fresh += 1
            if i + 1 < len(pts):
                fresh_times.append(pts[i + 1])
    fresh_times.append(pts[-1] + 1.0 / fps)
    stall = max(b - a for a, b in zip(fresh_times, fresh_times[1:]))
    return dict(slots=slots, frames=len(pts), fresh=fresh, repeats=len(pics) - fresh, drops=slots - len(pts),
                stall=stall)

def field(text, key):
    m = re.search(r"\b" + key + r"=([^ \n]+)", text)
    return m.group(1) if m else "-"

rows = []
encode_cores = []
for run in range(1, runs + 1):
    k = open(f"{work}/kelo{run}.txt").read()
    path = field(k, "path")
    a = analyse(path)
    tck = float(field(k, "tck"))
    if field(k, "wall") != "-":
        wall = float(field(k, "wall"))
        cores = float(field(k, "seconds")) / wall
    else:
        # An older driver tells only its whole run's processor time.
        wall = float(field(k, "run_wall"))
        cores = (float(field(k, "user")) + float(field(k, "sys"))) / wall
    rss = int(field(k, "maxrss_kb")) / 1024 if field(k, "maxrss_kb") != "-" else 0
    rows.append(("KELO", run, field(k, "load"), a, cores, float(field(k, "xserver_ticks")) / tck / wall, rss,
                 f"recorder: state={field(k, 'state')} frames={field(k, 'frames')} repeated={field(k, 'repeated')} "
                 f"dropped={field(k, 'dropped')} (late {field(k, 'late')} slow grab {field(k, 'slow_grab')} composer {field(k, 'replaced')} encoder {field(k, 'encoder')}) grab_ms={field(k, 'grab_ms')} p99 {field(k, 'grab_p99_ms')} max {field(k, 'grab_max_ms')} regrabs={field(k, 'regrabs')}"))
    t = open(f"{work}/ffmpeg{run}.time").read()
    u, s, e, m = t.split()[:4]
    a = analyse(f"{work}/ffmpeg{run}.mp4")
    tck = float(field(t, "tck"))
    rows.append(("ffmpeg", run, field(t, "load"), a, (float(u) + float(s)) / float(e),
                 float(field(t, "xserver_ticks")) / tck / float(e), int(m) / 1024, ""))
    try:
        enc = open(f"{work}/encode{run}.txt").read()
        encode_cores.append(float(field(enc, "seconds")) / float(field(enc, "wall")))
    except (OSError, ValueError):
        encode_cores.append(None)

print(f"screen {size}, zoom index {zoom}, {fps} fps, {secs} s per recording, system sound on, {load_procs} busy processes")
print(f"{'who':7}{'run':>4}{'load':>6}{'fresh/slots':>16}{'%':>7}{'repeats':>9}{'drops':>7}{'stall ms':>9}{'cores':>7}{'Xvfb':>7}{'RSS MB':>8}")
for who, run, load, a, cores, xcores, rss, note in rows:
    if a is None:
        print(f"{who:7}{run:>4}{load:>6}  no video  {note}")
        continue
    print(f"{who:7}{run:>4}{load:>6}{a['fresh']:>8}/{a['slots']:<7}{100 * a['fresh'] / a['slots']:>7.1f}{a['repeats']:>9}"
          f"{a['drops']:>7}{a['stall'] * 1000:>9.0f}{cores:>7.2f}{xcores:>7.2f}{rss:>8.0f}  {note}")
print("the encoder alone on KELO's pictures (same preset, rate and threads, paced at the frame rate):")
for (who, run, load, a, cores, xcores, rss, note) in rows[::2]:
    enc = encode_cores[run - 1]
    if enc is None:
        print(f"  run {run}: no baseline")
    else:
        print(f"  run {run}: encoder alone {enc:.2f} cores; KELO {cores:.2f} cores = {cores / enc:.2f}x the encoder alone")
# The machine's other load moves single runs by a tenth or more either way: the median is the figure to compare.
ratios = sorted(row[4] / enc for row, enc in zip(rows[::2], encode_cores) if enc)
if len(ratios) > 1:
    mid = len(ratios) // 2
    median = ratios[mid] if len(ratios) % 2 else (ratios[mid - 1] + ratios[mid]) / 2
    print(f"  median of {len(ratios)} runs: KELO {median:.2f}x the encoder alone")
PY
