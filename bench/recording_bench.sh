#!/usr/bin/env bash
# Whole-recording benchmark: 1920x1080 at 60 fps, zoom 2x, the whole screen scrolling every
# frame and a tone playing into the system sink. Reports whether every frame slot got a
# frame, whether the audio track is complete, and the processor time of the recording
# process beside ffmpeg's own x11grab + libx264 ultrafast at the same bit rate, same run.
#
#   tools/with-servers.sh bench/recording_bench.sh BUILD_DIR [SECONDS]
set -eu
build=$(cd "$1" && pwd)
secs=${2:-20}
work=$(mktemp -d /tmp/kelo-bench.XXXXXX)
trap 'kill $anim $tone 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work XDG_CONFIG_HOME=$work/.config
bitrate=$((1920 * 1080 * 60 * 12 / 100))

ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=$((secs * 2 + 30)):sample_rate=48000" -ac 2 "$work/tone.wav"
"$build/recording_animator" $((secs * 2 + 30)) & anim=$!
paplay --device=kelo_sys "$work/tone.wav" & tone=$!
sleep 1

start=$(date +%s.%N)
"$build/recording_driver" --seconds "$secs" --set zoom=2 --set fps=60 > "$work/kelo.txt"
end=$(date +%s.%N)
/usr/bin/time -f "%U %S %e" -o "$work/ffmpeg.time" ffmpeg -v error -f x11grab -framerate 60 -video_size 1920x1080 \
    -i "$DISPLAY" -t "$secs" -c:v libx264 -preset ultrafast -b:v $bitrate -y "$work/ffmpeg.mp4"

python3 - "$work" "$secs" "$start" "$end" <<'PY'
import subprocess, sys, re, struct, math
work, secs, start, end = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
text = open(work + "/kelo.txt").read()
res = re.search(r"result state=(\d+) frames=(\d+) dropped=(\d+) status=(.*) path=(.*)", text)
cpu = re.search(r"cpu user=([\d.]+) sys=([\d.]+)", text)
state, frames, dropped, status, path = int(res[1]), int(res[2]), int(res[3]), res[4], res[5]
def probe(args):
    return subprocess.run(["ffprobe", "-v", "error"] + args, capture_output=True, text=True).stdout
pts = [float(x) for x in probe(["-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path]).split()]
pts.sort()
slots = [round(p * 60) for p in pts]
missing = sum(1 for a, b in zip(slots, slots[1:]) if b - a != 1)
audio_dur = float(probe(["-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0", path]) or 0)
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"],
                     capture_output=True).stdout
s = struct.unpack("<%dh" % (len(raw) // 2), raw)
win = 4800
levels = [math.sqrt(sum(x * x for x in s[i:i + win]) / win) for i in range(win, len(s) - 2 * win, win)]
quiet = sum(1 for l in levels if l < 1000)
# Frames that repeat their predecessor. The screen changes every 1/60 s, but two 60 Hz clocks
# beat against each other, so some repeats are expected in both recorders.
def repeats(file, crop_filter):
    crop = subprocess.run(["ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf", crop_filter, "-vsync", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True).stdout
    size = 256 * 64
    pics = [crop[i:i + size] for i in range(0, len(crop) - size + 1, size)]
    return sum(1 for a, b in zip(pics[1:], pics[2:]) if sum(abs(x - y) for x, y in zip(a[::97], b[::97])) < 200)
uf, sf, ef = [float(x) for x in open(work + "/ffmpeg.time").read().split()]
ff_frames = int(probe(["-count_packets", "-select_streams", "v:0", "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", work + "/ffmpeg.mp4"]) or 0)
kelo_wall = end - start
kelo_cpu = float(cpu[1]) + float(cpu[2])
print(f"kelo:   state={state} status={status} slots={frames} frames_in_file={len(pts)} dropped={dropped} "
      f"slot_gaps={missing} repeated_frames={repeats(path, 'crop=256:64:832:508')} video={pts[-1] + 1/60:.2f}s audio={audio_dur:.2f}s quiet_100ms_windows={quiet}/{len(levels)}")
print(f"kelo:   cpu {kelo_cpu:.2f} s over {kelo_wall:.2f} s wall (process incl. set-up and finalize) = {100 * kelo_cpu / kelo_wall:.0f}% of one core")
print(f"ffmpeg: frames={ff_frames} repeated_frames={repeats(work + '/ffmpeg.mp4', 'crop=256:64:832:508')} cpu {uf + sf:.2f} s over {ef:.2f} s wall = {100 * (uf + sf) / ef:.0f}% of one core")
PY
