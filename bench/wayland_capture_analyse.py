#!/usr/bin/env python3
# Reads a Wayland benchmark recording (bench/wayland_capture_bench.sh): the client's picture
# numbers in each decoded frame, and for each pointer jump the first frame whose dot stands at
# the new place.
#   wayland_capture_analyse.py FILE DRIVER_OUTPUT MOVES_OUTPUT WIDTH HEIGHT
import statistics
import subprocess
import sys

CELLS, CELL = 16, 32
RGB = "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24"


def decode(path, x, y, w, h):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                          f"crop={w}:{h}:{x}:{y},{RGB}", "-vsync", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    size = w * h * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def packet_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return sorted(float(t) for t in out.split())


def number(strip):
    n = 0
    for cell in range(CELLS):
        i = ((CELL // 2) * CELLS * CELL + cell * CELL + CELL // 2) * 3
        v = (strip[i] + strip[i + 1] + strip[i + 2]) / 3
        if v > 200:
            n |= 1 << cell
        elif v > 55:
            return None
    return n


def main():
    path, driver_out, moves_out, width, height = sys.argv[1:6]
    origin, fps = None, 60
    for line in open(driver_out):
        if line.startswith("clock origin="):
            origin = float(line.split("=")[1])
    moves = []
    for line in open(moves_out):
        f = line.split()
        if f and f[0] == "moved":
            moves.append((int(f[1]), int(f[2]), float(f[3].split("=")[1])))
    pts = packet_times(path)
    strips = decode(path, 0, 0, CELLS * CELL, CELL)
    nums = [number(s) for s in strips]
    valid = [n for n in nums if n is not None]
    span = max(valid) - min(valid) + 1 if valid else 0
    distinct = len(set(valid))
    duration = pts[-1] - pts[0] if len(pts) > 1 else 1
    print(f"frames {len(pts)} over {duration:.2f} s; {len(nums) - len(valid)} frames without a whole picture")
    print(f"pictures: compositor showed {span} ({span / duration:.1f}/s), file has {distinct} "
          f"({distinct / duration:.1f}/s), {100.0 * distinct / max(span, 1):.1f}% kept")
    if origin is None or not moves:
        return
    # The dot's middle at each place the pointer jumps to.
    crops = {}
    for x, y, _ in moves:
        if (x, y) not in crops:
            crops[(x, y)] = [c[(4 * 9 + 4) * 3 + 1] for c in decode(path, x - 4, y - 4, 9, 9)]
    slot_mid = [origin + (round(t * fps) + 0.5) / fps for t in pts]
    delays = []
    for i, (x, y, at) in enumerate(moves[1:], start=1):
        prev = moves[i - 1]
        if (prev[0], prev[1]) == (x, y):
            continue
        dot = crops[(x, y)]
        hit = next((slot_mid[f] for f in range(min(len(pts), len(dot))) if slot_mid[f] >= at and dot[f] > 215), None)
        if hit is not None:
            delays.append(hit - at)
    if delays:
        print(f"pointer: {len(delays)} jumps, move to dot median {1000 * statistics.median(delays):.0f} ms, "
              f"max {1000 * max(delays):.0f} ms")


main()
