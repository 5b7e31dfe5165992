// Helpers of the end-to-end recording tests: starting programs with an argument vector,
// reading their output, probing and decoding the recorded files with ffprobe and ffmpeg.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace rec_test {

// Tests need the X server and the audio server; inside tools/with-servers.sh their absence
// is a failure, elsewhere the test is skipped.
#define REC_TEST_REQUIRE_SERVERS()                                                         \
    do {                                                                                   \
        if (!getenv("DISPLAY") || !getenv("PULSE_SERVER")) {                               \
            if (getenv("KELO_TEST_SERVERS")) FAIL() << "DISPLAY or PULSE_SERVER missing";  \
            GTEST_SKIP() << "needs tools/with-servers.sh";                                 \
        }                                                                                  \
    } while (0)

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's stdout
    int in = -1;   // the child's stdin, when asked for
    std::string buffer;
};

// Starts argv with the current environment plus `env` (NAME=value entries replace the
// inherited ones). stderr goes to /dev/null unless keep_stderr; with stderr_to_out it joins
// stdout on the pipe the test reads.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool keep_stderr = false, bool with_input = false, bool stderr_to_out = false) {
    Child c;
    int fds[2], in_fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    if (with_input && pipe2(in_fds, O_CLOEXEC) != 0) return c;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& n : env)
            if (entry.compare(0, n.find('=') + 1, n, 0, n.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_strings.push_back(entry);
    }
    for (const std::string& n : env) env_strings.push_back(n);
    std::vector<char*> envp, args;
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (with_input) posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    if (stderr_to_out) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else if (!keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int r = posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (with_input) {
        close(in_fds[0]);
        c.in = in_fds[1];
    }
    if (r != 0) {
        close(fds[0]);
        c.pid = -1;
        return c;
    }
    c.out = fds[0];
    return c;
}

// Reads the child's output until a line starting with `prefix` arrives (returned without
// the newline) or timeout_s passes or the output ends (then "").
inline std::string read_line_starting(Child& c, const std::string& prefix, double timeout_s,
                                      const std::string& other_prefix = "\x01") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(timeout_s * 1000));
    for (;;) {
        size_t start = 0, nl;
        while ((nl = c.buffer.find('\n', start)) != std::string::npos) {
            std::string line = c.buffer.substr(start, nl - start);
            start = nl + 1;
            if (line.compare(0, prefix.size(), prefix) == 0) {
                c.buffer.erase(0, start);
                return line;
            }
            if (line.compare(0, other_prefix.size(), other_prefix) == 0) {
                // Left in the buffer for the next read.
                c.buffer.erase(0, start - line.size() - 1);
                return "";
            }
        }
        c.buffer.erase(0, start);
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0 || c.out < 0) return "";
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(c.out, chunk, sizeof chunk);
        if (n <= 0) {
            close(c.out);
            c.out = -1;
            return "";
        }
        c.buffer.append(chunk, (size_t)n);
    }
}

inline int wait_child(Child& c) {
    int status = 0;
    if (c.in >= 0) close(c.in);
    c.in = -1;
    if (c.pid > 0) waitpid(c.pid, &status, 0);
    if (c.out >= 0) close(c.out);
    c.out = -1;
    c.pid = -1;
    return status;
}

// Runs a program to its end and returns its stdout (binary safe).
inline std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       int* exit_status = nullptr) {
    Child c = spawn(argv, env);
    std::string all;
    char chunk[65536];
    ssize_t n;
    while (c.out >= 0 && (n = read(c.out, chunk, sizeof chunk)) > 0) all.append(chunk, (size_t)n);
    int status = wait_child(c);
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return all;
}

// Value of key=value in a line of space-separated fields ("" when missing; the last field
// "path=" takes the rest of the line).
inline std::string field(const std::string& line, const std::string& key) {
    size_t p = line.find(" " + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    if (key == "path") return line.substr(p);
    if (key == "status") {
        size_t end = line.find(" path=", p);
        return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    }
    return line.substr(p, line.find(' ', p) - p);
}

// What a recording driver run ended with.
struct Outcome {
    bool started = false;  // the driver printed "recording"
    std::string result;    // the driver's result line
    int state = -1;
    std::string status;
    std::string path;
    int frames = 0;
};

// Follows a started recording driver to its end: waits for "recording ", runs `during` while it
// records, then reads its result line.
inline Outcome follow_recording(Child& c, const std::function<void()>& during) {
    Outcome o;
    o.started = !read_line_starting(c, "recording ", 60, "result ").empty();
    if (o.started && during) during();
    o.result = read_line_starting(c, "result ", 120);
    wait_child(c);
    o.state = atoi(field(o.result, "state").c_str());
    o.frames = atoi(field(o.result, "frames").c_str());
    o.status = field(o.result, "status");
    o.path = field(o.result, "path");
    return o;
}

// ffprobe -show_entries for one stream selector, as "key=value" lines.
inline std::string probe(const std::string& file, const std::string& select, const std::string& entries,
                         bool count_packets = false) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (count_packets) argv.push_back("-count_packets");
    if (!select.empty()) {
        argv.push_back("-select_streams");
        argv.push_back(select);
    }
    for (const char* a : {"-show_entries", entries.c_str(), "-of", "default=noprint_wrappers=1", file.c_str()})
        argv.push_back(a);
    return run(argv);
}

inline std::string probe_value(const std::string& probed, const std::string& key) {
    size_t p = probed.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    return probed.substr(p, probed.find('\n', p) - p);
}

// Presentation times of the first video stream's packets, in seconds, in ascending order.
inline std::vector<double> video_packet_times(const std::string& file) {
    std::string times = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                             "-of", "csv=p=0", file});
    std::vector<double> pts;
    for (size_t p = 0; p < times.size();) {
        size_t nl = times.find('\n', p);
        if (nl == std::string::npos) nl = times.size();
        if (nl > p) pts.push_back(atof(times.substr(p, nl - p).c_str()));
        p = nl + 1;
    }
    std::sort(pts.begin(), pts.end());
    return pts;
}

inline int stream_count(const std::string& file, const char* type) {
    std::string out = probe(file, type, "stream=index");
    int n = 0;
    for (size_t p = 0; (p = out.find("index=", p)) != std::string::npos; p++) n++;
    return n;
}

// The recordings are tagged limited-range BT.709; convert back with the same matrix.
constexpr const char* RGB_FROM_STREAM = "scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24";

// Decodes frame n (counted from 0) of the video as RGB24, w x h pixels.
inline std::vector<uint8_t> decode_frame(const std::string& file, int n, int w, int h) {
    char filter[200];
    snprintf(filter, sizeof filter, "select=eq(n\\,%d),%s", n, RGB_FROM_STREAM);
    std::string raw = run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf", filter, "-vsync", "0",
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (raw.size() != (size_t)w * h * 3) return {};
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Decodes every frame of the video cropped to w x h at (x, y) as RGB24.
inline std::vector<uint8_t> decode_crop(const std::string& file, int x, int y, int w, int h, int* frames) {
    char filter[160];
    snprintf(filter, sizeof filter, "crop=%d:%d:%d:%d,%s", w, h, x, y, RGB_FROM_STREAM);
    // One picture per frame in the file: slots without a frame are not filled in.
    std::string raw = run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf", filter, "-vsync", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    *frames = (int)(raw.size() / ((size_t)w * h * 3));
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Decodes every frame of the video scaled down to w x h as RGB24 (for looks at the whole picture).
inline std::vector<uint8_t> decode_scaled(const std::string& file, int w, int h, int* frames) {
    char filter[160];
    snprintf(filter, sizeof filter, "scale=%d:%d,%s", w, h, RGB_FROM_STREAM);
    std::string raw = run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf", filter, "-vsync", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    *frames = (int)(raw.size() / ((size_t)w * h * 3));
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// One audio track decoded to mono 16-bit at 48 kHz.
inline std::vector<int16_t> decode_audio(const std::string& file, int track) {
    std::string map = "0:a:" + std::to_string(track);
    std::string raw = run({"ffmpeg", "-v", "error", "-i", file, "-map", map, "-f", "s16le", "-ac", "1", "-ar", "48000",
                           "-"});
    std::vector<int16_t> s(raw.size() / 2);
    memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

// The times of the frames in which a 16 x 16 patch at (x, y) turns light or dark again (a
// full-screen flash and its end), in seconds; empty when the frames cannot be read.
inline std::vector<double> flash_frame_times(const std::string& file, int x, int y) {
    std::vector<double> pts = video_packet_times(file);
    int frames = 0;
    std::vector<uint8_t> patch = decode_crop(file, x, y, 16, 16, &frames);
    std::vector<double> flashes;
    if ((size_t)frames != pts.size()) return flashes;
    bool white = false;
    for (int f = 0; f < frames; f++) {
        const bool now_white = patch[(size_t)f * 16 * 16 * 3 + (8 * 16 + 8) * 3] > 128;
        if (now_white != white) flashes.push_back(pts[f]);
        white = now_white;
    }
    return flashes;
}

// Red pixels (a click ring) in frame f of a size x size RGB24 crop (decode_crop), outside a
// disc of `inner` pixels round its centre, where the pointer dot sits.
inline int ring_pixels(const std::vector<uint8_t>& crop, int f, int size, int inner) {
    int red = 0;
    const int c = size / 2;
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            const uint8_t* p = &crop[(((size_t)f * size + y) * size + x) * 3];
            if ((x - c) * (x - c) + (y - c) * (y - c) >= inner * inner && p[0] > 170 && p[1] < 110 && p[2] < 110) red++;
        }
    return red;
}

inline double rms(const std::vector<int16_t>& s, size_t from, size_t to) {
    double sum = 0;
    to = std::min(to, s.size());
    if (from >= to) return 0;
    for (size_t i = from; i < to; i++) sum += (double)s[i] * s[i];
    return std::sqrt(sum / (double)(to - from));
}

// Top-level MP4 box names in file order.
inline std::vector<std::string> top_boxes(const std::string& file) {
    std::vector<std::string> names;
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return names;
    uint64_t offset = 0;
    for (;;) {
        unsigned char h[16];
        if (fseeko(f, (off_t)offset, SEEK_SET) != 0 || fread(h, 1, 8, f) != 8) break;
        uint64_t size = ((uint64_t)h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (size == 1) {
            if (fread(h + 8, 1, 8, f) != 8) break;
            size = 0;
            for (int i = 8; i < 16; i++) size = (size << 8) | h[i];
        }
        names.emplace_back((const char*)h + 4, 4);
        if (size < 8) break;
        offset += size;
    }
    fclose(f);
    return names;
}

// Finished as an ordinary MP4: one complete index, the media, no movie fragments left (what a
// recording that was stopped, not killed, must be).
inline bool finished_as_ordinary_mp4(const std::string& file) {
    const std::vector<std::string> boxes = top_boxes(file);
    auto has = [&](const char* name) { return std::find(boxes.begin(), boxes.end(), name) != boxes.end(); };
    return has("moov") && has("mdat") && !has("moof");
}

// What the movie box says about each track, in file order.
struct TrackHeader {
    std::string handler_type;  // "vide", "soun"
    std::string name;          // the handler name players show as the track's label
    std::string user_name;     // the track's own name box (udta/name), which other players read
    uint32_t flags = 0;        // tkhd flags: 1 enabled, 2 in the presentation
    int alternate_group = 0;
};

inline std::vector<TrackHeader> track_headers(const std::string& file) {
    std::vector<TrackHeader> tracks;
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return tracks;
    auto read_at = [&](uint64_t at, size_t n) {
        std::vector<uint8_t> b(n);
        if (fseeko(f, (off_t)at, SEEK_SET) != 0 || fread(b.data(), 1, n, f) != n) b.clear();
        return b;
    };
    auto be32 = [](const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    // Calls fn(type, body_offset, body_size) for each box in [from, to).
    auto each_box = [&](uint64_t from, uint64_t to, const std::function<void(const std::string&, uint64_t, uint64_t)>& fn) {
        while (from + 8 <= to) {
            std::vector<uint8_t> h = read_at(from, 16);
            if (h.size() < 8) break;
            uint64_t size = be32(h.data()), header = 8;
            if (size == 1) {
                size = (uint64_t)be32(h.data() + 8) << 32 | be32(h.data() + 12);
                header = 16;
            }
            if (size < header || from + size > to) break;
            fn(std::string((const char*)h.data() + 4, 4), from + header, size - header);
            from += size;
        }
    };
    fseeko(f, 0, SEEK_END);
    const uint64_t end = (uint64_t)ftello(f);
    bool seen_moov = false;
    each_box(0, end, [&](const std::string& type, uint64_t at, uint64_t size) {
        if (type != "moov" || seen_moov) return;
        seen_moov = true;
        each_box(at, at + size, [&](const std::string& type, uint64_t at, uint64_t size) {
            if (type != "trak") return;
            TrackHeader t;
            each_box(at, at + size, [&](const std::string& type, uint64_t at, uint64_t size) {
                if (type == "tkhd") {
                    std::vector<uint8_t> b = read_at(at, (size_t)size);
                    if (b.size() < 84) return;
                    t.flags = be32(b.data()) & 0xFFFFFF;
                    const size_t group = b[0] == 1 ? 4 + 32 + 10 : 4 + 20 + 10;  // after times, id and duration
                    t.alternate_group = b[group] << 8 | b[group + 1];
                } else if (type == "udta") {
                    each_box(at, at + size, [&](const std::string& type, uint64_t at, uint64_t size) {
                        if (type != "name") return;
                        std::vector<uint8_t> b = read_at(at, (size_t)size);
                        t.user_name.assign((const char*)b.data(), b.size());
                    });
                } else if (type == "mdia") {
                    each_box(at, at + size, [&](const std::string& type, uint64_t at, uint64_t size) {
                        if (type != "hdlr") return;
                        std::vector<uint8_t> b = read_at(at, (size_t)size);
                        if (b.size() < 24) return;
                        t.handler_type.assign((const char*)b.data() + 8, 4);
                        t.name.assign((const char*)b.data() + 24, strnlen((const char*)b.data() + 24, b.size() - 24));
                    });
                }
            });
            tracks.push_back(t);
        });
    });
    fclose(f);
    return tracks;
}

// The longest run of samples quieter than `threshold`, in samples.
inline size_t longest_quiet_run(const std::vector<int16_t>& s, int threshold, size_t* where = nullptr) {
    size_t best = 0, run = 0;
    for (size_t i = 0; i < s.size(); i++) {
        run = std::abs(s[i]) < threshold ? run + 1 : 0;
        if (run > best) {
            best = run;
            if (where) *where = i + 1 - run;
        }
    }
    return best;
}

// Amplitude of the hz component of s[from, to) (Goertzel), in sample units.
inline double tone_amplitude(const std::vector<int16_t>& s, size_t from, size_t to, double hz, double rate = 48000) {
    to = std::min(to, s.size());
    if (from >= to) return 0;
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
        double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / (double)(to - from);
}

// 10 ms windows of s (a sum of steady tones at `hz`) in which the sound breaks: a dropped,
// doubled or zeroed sample, or a jump in time. Each tone is notched out (x[n] - 2cos(w) x[n-1] +
// x[n-2] removes a sine of frequency w exactly); what is left is the coding noise, except at
// a break, where it exceeds `threshold`. The first and last 20 ms (the track's edges) are left out.
inline int tone_breaks(const std::vector<int16_t>& s, const std::vector<double>& hz, double threshold,
                       double rate = 48000) {
    std::vector<double> x(s.begin(), s.end());
    for (double f : hz) {
        const double c = 2 * std::cos(2 * M_PI * f / rate);
        std::vector<double> y(x.size(), 0.0);
        for (size_t n = 2; n < x.size(); n++) y[n] = x[n] - c * x[n - 1] + x[n - 2];
        x.swap(y);
    }
    const size_t window = (size_t)(rate / 100), edge = (size_t)(rate / 50) + 2 * hz.size();
    int breaks = 0;
    for (size_t from = edge; from + window + edge <= x.size(); from += window) {
        double worst = 0;
        for (size_t n = from; n < from + window; n++) worst = std::max(worst, std::fabs(x[n]));
        breaks += worst > threshold;
    }
    return breaks;
}

// A fresh folder for HOME; removed by the caller's TearDown.
inline std::string temp_home() {
    char tmpl[] = "/tmp/kelo-rec-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// A WAV file holding a sine tone, 48 kHz stereo 16-bit.
inline void write_tone_wav(const std::string& path, double seconds, double hz, double amplitude) {
    const int rate = 48000, frames = (int)(seconds * rate);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    u32(36 + frames * 4);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(frames * 4);
    for (int i = 0; i < frames; i++) {
        int16_t v = (int16_t)(amplitude * 32767 * std::sin(2 * M_PI * hz * i / rate));
        fwrite(&v, 2, 1, f);
        fwrite(&v, 2, 1, f);
    }
    fclose(f);
}

}  // namespace rec_test
