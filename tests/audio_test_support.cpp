// Helpers for the audio tests (see the header). The media writer here only records what the
// audio threads hand it, so the audio layer is tested apart from the encoder.
#include "tests/audio_test_support.h"

#include "platform/clock.h"
#include "platform/media_writer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

// Generates known signals, plays them through PulseAudio and works out from a recording what
// happened to each frame on the way. The ramp is the main signal: its values name their own
// position, so the two ramp readers can tell added silence, replaced frames and real breaks apart.
// Recorder and tap threads fill plain vectors without a lock, so those may be read only after the
// matching stop call has joined the thread; the beep feeder is steered while it runs, through
// atomics alone. The media writer functions defined at the end append to a WriterLog under its
// mutex instead of encoding.
extern char** environ;

bool audio_test_server_available() {
    const char* server = getenv("PULSE_SERVER");
    // A variable that is set but empty counts as no server.
    return server && *server;
}

bool audio_test_servers_promised() {
    const char* promised = getenv("KELO_TEST_SERVERS");
    return promised && strcmp(promised, "1") == 0;
}

// Interleaved stereo: frame 0 is (1, -2), frame 1 is (2, -3). Because right is the complement of
// left, no ramp frame is ever (0, 0), not even frame 65535, which is (0, -1). The readers below
// rely on this to take (0, 0) as silence.
std::vector<int16_t> audio_make_ramp(int frames) {
    std::vector<int16_t> out((size_t)frames * 2);
    for (int i = 0; i < frames; i++) {
        out[(size_t)i * 2] = audio_ramp_left(i);
        out[(size_t)i * 2 + 1] = audio_ramp_right(i);
    }
    return out;
}

// Takes the first frame equal to (1, -2) as the start and judges only the run from there; a later
// start is not tried, even if this run breaks at once.
RampMatch audio_find_ramp(const std::vector<int16_t>& samples, bool held) {
    int64_t frames = (int64_t)samples.size() / 2;
    for (int64_t i = 0; i < frames; i++) {
        if (samples[i * 2] != audio_ramp_left(0) || samples[i * 2 + 1] != audio_ramp_right(0)) continue;
        // The end is preset to the frame count, so a match that never breaks keeps it;
        // audio_describe_break reads that as "no break".
        RampMatch match{i, 0, 0, 0, frames};
        int64_t zeros = 0;  // silent frames just before the current one
        for (int64_t at = i; at < frames; at++) {
            int16_t l = samples[at * 2], r = samples[at * 2 + 1];
            // Silence is only counted here. Whether it was inserted or took the place of ramp
            // frames shows at the next sounding frame.
            if (l == 0 && r == 0) {
                zeros++;
                continue;
            }
            // The expected frame follows, so the silence before it was inserted. After frames 0
            // and 1, three silent frames and then frame 2 add 3 to silent_inside.
            if (l == audio_ramp_left(match.length) && r == audio_ramp_right(match.length)) {
                match.silent_inside += zeros;
            } else if (held && zeros == 0 && match.length > 0 && l == audio_ramp_left(match.length - 1) &&
                       r == audio_ramp_right(match.length - 1)) {
                // The repeat counts as inserted and length stays put, so the same ramp frame is
                // still expected next. A repeat straight after silence is not accepted as held.
                match.silent_inside++;
                continue;
            } else if (zeros > 0 && l == audio_ramp_left(match.length + zeros) &&
                       r == audio_ramp_right(match.length + zeros)) {
                // The ramp kept running under the silence. After frames 0 and 1, three silent
                // frames and then frame 5 give replaced 3 and length 5, which the increment below
                // raises to 6.
                match.replaced += zeros;
                match.length += zeros;
            } else {
                match.end = at;
                break;
            }
            zeros = 0;
            match.length++;
        }
        // Silence still pending here, at the end of the samples or just before a break, counts as
        // inserted. Without a break, start + length + silent_inside therefore equals the frame
        // count.
        match.silent_inside += zeros;
        return match;
    }
    return RampMatch{-1, 0, 0, 0, 0};
}

std::string audio_describe_break(const std::vector<int16_t>& samples, const RampMatch& match) {
    int64_t frames = (int64_t)samples.size() / 2;
    if (match.start < 0 || match.end >= frames) return "no break";
    // A frame whose right value is the complement of its left is a ramp frame; its index is
    // known modulo 65536.
    auto describe = [&](int64_t at) {
        int16_t l = samples[at * 2], r = samples[at * 2 + 1];
        char text[80];
        // Left is the index plus one, so adding 65535 modulo 65536 subtracts one without going
        // negative: left 1 gives frame 0, left 0 gives frame 65535.
        if (l == 0 && r == 0) snprintf(text, sizeof text, "silence");
        else if (r == (int16_t)~l) snprintf(text, sizeof text, "ramp frame %d (mod 65536)", ((uint16_t)l + 65535) % 65536);
        else snprintf(text, sizeof text, "foreign %d,%d", l, r);
        return std::string(text);
    };
    char head[160];
    snprintf(head, sizeof head, "the ramp broke %lld frames after its start, expecting ramp frame %lld (mod 65536 %lld):",
             (long long)(match.end - match.start), (long long)match.length, (long long)(match.length % 65536));
    std::string out = head;
    // Shows up to three frames on either side of the break, clamped to the samples, with the
    // breaking frame marked by ">".
    for (int64_t at = std::max<int64_t>(match.end - 3, 0); at < std::min(match.end + 4, frames); at++)
        out += (at == match.end ? " >" : " ") + describe(at) + ";";
    return out;
}

bool test_player_open(TestPlayer* player, const char* sink, int buffer_ms) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    // One millisecond is 192 bytes (48 frames of 4 bytes), so a 20 ms buffer asks for 3840. The
    // fields set to -1 leave the choice to the server.
    attr.tlength = (uint32_t)(buffer_ms * 192);
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)(5 * 192);
    attr.fragsize = (uint32_t)-1;
    int error = 0;
    player->simple = pa_simple_new(nullptr, "kelo-test", PA_STREAM_PLAYBACK, sink, "test signal", &spec, nullptr,
                                   &attr, &error);
    // Kept even when the open failed, so that test_player_restart can try again with the same
    // settings. An empty name stands for the default sink.
    player->sink = sink ? sink : "";
    player->buffer_ms = buffer_ms;
    return player->simple != nullptr;
}

bool test_player_restart(TestPlayer* player) {
    if (player->simple) pa_simple_free((pa_simple*)player->simple);
    player->simple = nullptr;
    // A copy, because test_player_open assigns player->sink while it works from the pointer passed
    // in.
    const std::string sink = player->sink;
    return test_player_open(player, sink.empty() ? nullptr : sink.c_str(), player->buffer_ms);
}

bool test_player_write(TestPlayer* player, const int16_t* samples, int frames) {
    int error = 0;
    // A frame is 4 bytes: two channels of 16 bits.
    return pa_simple_write((pa_simple*)player->simple, samples, (size_t)frames * 4, &error) == 0;
}

double test_player_latency(TestPlayer* player) {
    int error = 0;
    pa_usec_t latency = pa_simple_get_latency((pa_simple*)player->simple, &error);
    // An error, and a stream that ran dry (its latency is then negative, given as 0), leave it
    // unknown: what is written now plays when the server next takes it.
    return latency == (pa_usec_t)-1 || latency == 0 ? -1.0 : (double)latency * 1e-6;
}

void test_player_close(TestPlayer* player) {
    if (!player->simple) return;
    int error = 0;
    // Blocks until everything queued has been played, so the tail of a signal is not cut off.
    // test_player_restart leaves this out and drops the queue.
    pa_simple_drain((pa_simple*)player->simple, &error);
    pa_simple_free((pa_simple*)player->simple);
    player->simple = nullptr;
}

namespace {
// Starts a program found through PATH and returns its pid, or -1 if it could not be started. args
// must hold at least the program name. The caller has to reap the child, with waitpid or
// test_wait_process.
int test_spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    // The pointers refer into args, which has to stay unchanged until the spawn call returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? (int)pid : -1;
}

// Waits for the program and returns its exit code; -1 means it did not start or was ended by a
// signal.
int test_run(const std::vector<std::string>& args) {
    int pid = test_spawn(args, true);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

bool test_write_wav(const std::string& path, const std::vector<int16_t>& signal) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<int16_t> samples = signal;
    // The count is in single values: 48000 frames, 2 channels, 2 seconds, so 192000 zeros.
    samples.resize(signal.size() + 48000 * 2 * 2, 0);  // 2 s of silence after the signal
    uint32_t data = (uint32_t)(samples.size() * 2);
    // The fields are written in the machine's own byte order, which matches WAV on a little-endian
    // host.
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8 leading bytes: the header is 44 bytes long, hence 36 plus
    // the data. A one-second signal gives 576000 data bytes and 576036 here.
    u32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    // Bytes per second, 48000 frames of 4 bytes; it must agree with the rate above and the frame
    // size below.
    u32(192000);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(data);
    fwrite(samples.data(), 2, samples.size(), f);
    return fclose(f) == 0;
}

namespace {

// Each round writes one 10 ms piece, silence or the next tenth of the beep. It ends on quit or
// when the player fails to write or to reopen.
void beep_feeder_run(BeepFeeder* f) {
    std::vector<int16_t> silence(480 * 2, 0);
    // Index of the next beep piece, 0 to 9, or -1 while no beep is playing.
    int beep_piece = -1;
    double next = platform_monotonic_seconds();
    double unknown_since = -1;  // when the player last stopped knowing its latency
    while (!f->quit) {
        const int16_t* piece = silence.data();
        const double now = platform_monotonic_seconds();
        const double latency = test_player_latency(&f->player);
        if (latency > 0) {
            f->ready = true;
            unknown_since = -1;
        } else if (unknown_since < 0) {
            unknown_since = now;
        } else if (now - unknown_since > 0.2) {
            // A player that ran dry on a busy machine cannot say when it plays: a fresh one can.
            if (!test_player_restart(&f->player)) break;
            unknown_since = -1;
        }
        // A beep starts only where the player can say when it will be heard.
        if (beep_piece < 0 && latency > 0 && f->beep_wanted.load()) {
            // Clearing the request makes one request give one beep. One made during a beep waits
            // until that beep has been written out.
            f->beep_wanted.store(false);
            // Taken before the first piece is written: that piece queues behind what the latency
            // covers, so it is heard at now + latency.
            f->beep_heard_at = now + latency;
            beep_piece = 0;
        }
        if (beep_piece >= 0) {
            piece = f->beep.data() + (size_t)beep_piece * 480 * 2;
            if (++beep_piece == 10) beep_piece = -1;
        }
        if (!test_player_write(&f->player, piece, 480)) break;
        // The schedule advances by fixed steps from the start time, so a late round does not shift
        // the later ones; the loop skips its sleep until it has caught up.
        next += 0.010;
        double wait = next - platform_monotonic_seconds();
        if (wait > 0.001) platform_sleep_ms((int)(wait * 1000));
    }
}

}  // namespace

// False with the thread already running means the player never learned its latency within about 3
// s; beep_feeder_stop is still needed then to join the thread.
bool beep_feeder_start(BeepFeeder* f, const char* sink) {
    f->quit = false;
    f->ready = false;
    if (!test_player_open(&f->player, sink, 20)) return false;
    f->beep.resize(4800 * 2);
    // 1 kHz at 48 kHz is 48 samples a cycle, so 4800 frames hold 100 whole cycles and the beep
    // starts and ends near zero. The peak of 26000 fits 16 bits and lies well above the 8000 that
    // beep_starts looks for.
    for (int i = 0; i < 4800; i++)
        f->beep[2 * i] = f->beep[2 * i + 1] = (int16_t)(26000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    f->thread = std::thread(beep_feeder_run, f);
    // Ready once the player knows when what it is given plays.
    for (int i = 0; i < 300 && !f->ready.load(); i++) platform_sleep_ms(10);
    return f->ready.load();
}

void beep_feeder_stop(BeepFeeder* f) {
    f->quit = true;
    // The thread uses the player without a lock, so it must be gone before the stream is closed.
    if (f->thread.joinable()) f->thread.join();
    test_player_close(&f->player);
}

struct FlashWindow {
    Display* display;
    Window window;
};

FlashWindow* flash_window_open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attr{};
    // The window manager leaves such a window alone, so it keeps the full-screen position and size
    // given here.
    attr.override_redirect = True;
    attr.background_pixel = BlackPixel(d, screen);
    Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
    XMapRaised(d, win);
    XSync(d, False);
    return new FlashWindow{d, win};
}

double flash_window_show(FlashWindow* flash, bool white) {
    Display* d = flash->display;
    const int screen = DefaultScreen(d);
    const double sent = platform_monotonic_seconds();
    XSetWindowBackground(d, flash->window, white ? WhitePixel(d, screen) : BlackPixel(d, screen));
    // A new background colour does not repaint by itself; clearing the window fills it with that
    // colour.
    XClearWindow(d, flash->window);
    // Waits for the server's answer, which bounds the moment of the change: sent at 10.000 and
    // answered at 10.004 returns 10.002.
    XSync(d, False);
    return 0.5 * (sent + platform_monotonic_seconds());
}

void flash_window_close(FlashWindow* flash) {
    if (!flash) return;
    XDestroyWindow(flash->display, flash->window);
    XCloseDisplay(flash->display);
    delete flash;
}

BeepFlash flash_with_beep(BeepFeeder* feeder, FlashWindow* flash, bool white) {
    // Must come before the request: zeroing afterwards could wipe out a time the feeder had just
    // published, and the wait below would not end. The feeder has to be running for the same
    // reason.
    feeder->beep_heard_at = 0;
    feeder->beep_wanted = true;
    while (feeder->beep_heard_at.load() == 0) platform_sleep_ms(1);
    const double heard = feeder->beep_heard_at.load();
    // Spins rather than sleeps, as a sleep could overshoot the instant the beep is heard.
    while (platform_monotonic_seconds() < heard) {
    }
    return BeepFlash{heard, flash_window_show(flash, white)};
}

// Divides the plain index by the rate, so it expects one value per frame, not interleaved stereo.
std::vector<double> beep_starts(const std::vector<int16_t>& sound) {
    const size_t rate = 48000;
    std::vector<double> starts;
    size_t last_loud = 0;
    bool any = false;
    for (size_t i = 0; i < sound.size(); i++) {
        // The quiet samples near the sine's zero crossings are skipped here too; they last far
        // less than 0.2 s and so do not split a beep. At full volume the beep first passes 8000 at
        // its fourth sample (9949).
        if (std::abs(sound[i]) < 8000) continue;
        // The gap must exceed 9600 samples: loud samples at 48000, 48010 and 60000 give starts at
        // 1.0 s and 1.25 s.
        if (!any || i - last_loud > rate / 5) starts.push_back((double)i / rate);
        any = true;
        last_loud = i;
    }
    return starts;
}

int test_feed_microphone(const std::string& wav_path) {
    return test_spawn({"paplay", "--device=kelo_mic_feed", wav_path}, true);
}

void test_wait_process(int pid, int timeout_ms) {
    // Also keeps a failed spawn's -1 away from kill, where it would address every process this
    // user may signal.
    if (pid <= 0) return;
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        platform_sleep_ms(20);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    waitpid(pid, nullptr, 0);
}

// The thread works on rec itself, so rec must stay in place until capture_recorder_stop has
// returned.
void capture_recorder_start(CaptureRecorder* rec, AudioCapture* capture) {
    rec->capture = capture;
    rec->stop.store(0);
    rec->thread = std::thread([rec] {
        // The fixed seed makes the sequence of pauses repeatable for the same sequence of packets.
        std::mt19937 random(7);
        while (!rec->stop.load()) {
            AudioPacket packet;
            AudioReadResult result = audio_capture_read(rec->capture, &packet, 10);
            if (result == AUDIO_READ_ENDED) {
                rec->ended = true;
                break;
            }
            if (result != AUDIO_READ_PACKET) continue;
            // The packet's first frame index is the sample count before its own samples are added,
            // so this must precede the insert.
            CapturedPacket p{packet.time, platform_monotonic_seconds(), (int64_t)rec->samples.size() / 2,
                             packet.frames, packet.silent};
            rec->packets.push_back(p);
            // Silent packets are filled in as zeros, which keeps the frame indexes in packets in
            // line with samples.
            if (packet.silent) rec->samples.insert(rec->samples.end(), (size_t)packet.frames * 2, 0);
            else rec->samples.insert(rec->samples.end(), packet.samples, packet.samples + packet.frames * 2);
            // Now and then a long stall, as when the machine is busy: the data piles up in the
            // server and then arrives in a burst.
            if (rec->max_pause_ms > 0 && random() % 20 == 0)
                platform_sleep_ms((int)(random() % (unsigned)(rec->max_pause_ms + 1)));
        }
    });
}

void capture_recorder_stop(CaptureRecorder* rec) {
    rec->stop.store(1);
    if (rec->thread.joinable()) rec->thread.join();
}

bool source_tap_start(SourceTap* tap, const char* source) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    // A large queue in the server: a tap that fell behind for a moment must not lose frames itself.
    pa_buffer_attr attr;
    // Ten seconds of sound, 1920000 bytes.
    attr.maxlength = (uint32_t)(10 * 48000 * 4);
    attr.tlength = attr.prebuf = attr.minreq = (uint32_t)-1;
    // 10 ms, or 1920 bytes, the same size as the piece the thread reads at a time.
    attr.fragsize = (uint32_t)(10 * 192);
    int error = 0;
    tap->simple = pa_simple_new(nullptr, "kelo-test-tap", PA_STREAM_RECORD, source, "reference recording", &spec,
                                nullptr, &attr, &error);
    if (!tap->simple) return false;
    tap->quit.store(false);
    tap->thread = std::thread([tap] {
        int16_t piece[480 * 2];
        while (!tap->quit.load()) {
            int error = 0;
            // Blocks until a whole piece has arrived, so quit is noticed only between pieces.
            if (pa_simple_read((pa_simple*)tap->simple, piece, sizeof piece, &error) < 0) {
                tap->failed = true;
                return;
            }
            tap->samples.insert(tap->samples.end(), piece, piece + 480 * 2);
        }
    });
    return true;
}

void source_tap_stop(SourceTap* tap) {
    tap->quit.store(true);
    // The thread may still be inside a read on this stream, so it is joined before the stream is
    // freed.
    if (tap->thread.joinable()) tap->thread.join();
    if (tap->simple) pa_simple_free((pa_simple*)tap->simple);
    tap->simple = nullptr;
}

// Unlike audio_find_ramp it does not stop at a break: it notes the departure and picks the ramp up
// again at whatever index the next ramp frame names.
RampReading audio_read_ramp(const std::vector<int16_t>& samples, int64_t start) {
    RampReading reading;
    const int64_t frames = (int64_t)samples.size() / 2;
    int64_t due = 0;
    bool silence = false, foreign = false;
    for (int64_t at = std::max<int64_t>(start, 0); at < frames; at++) {
        const int16_t l = samples[at * 2], r = samples[at * 2 + 1];
        if (l == 0 && r == 0) {
            silence = true;
            continue;
        }
        // audio_ramp_right(l - 1) is the complement of l, so this asks whether the pair is a ramp
        // frame of any index.
        if (r != audio_ramp_right(l - 1)) {
            // A run of foreign frames is recorded once, even with silence in between; only a ramp
            // frame ends it.
            if (!foreign) {
                reading.departures.push_back(due);
                reading.foreign.push_back(due);
            }
            foreign = true;
            continue;
        }
        // Forward distance from the due index modulo 65536. With 70000 due and left 4468, the step
        // is 3 and the index 70003.
        const int64_t step = ((int64_t)(uint16_t)l - 1 - due) & 0xFFFF;
        // The upper half of the range means a step back: a repeat of frame 9 with 10 due gives
        // 65535, read as -1, so index 9. Jumps of 32768 frames or more cannot be told from steps
        // the other way.
        const int64_t index = due + (step >= 0x8000 ? step - 0x10000 : step);
        // Silence counts as a departure only once a ramp frame follows it, so trailing silence is
        // not reported. A foreign run has already been recorded above.
        if ((silence || index != due) && !foreign) reading.departures.push_back(due);
        if (index > due) reading.lost += index - due;
        silence = foreign = false;
        reading.frames.push_back(index);
        due = index + 1;
    }
    return reading;
}

namespace {
// Runs a command and returns what it printed on stdout.
std::string test_output(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading, or the read loop would never see the
    // end of the output.
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(pipe_fds[0]);
    // Waits only after the pipe is drained: a child with more output than the pipe holds would
    // block on writing and never exit.
    if (rc == 0) waitpid(pid, nullptr, 0);
    return text;
}
}  // namespace

int test_kill_own_record_streams() {
    // The pulse server on PipeWire has no kill command; destroying the stream's node does the
    // same. Our streams are the nodes named after the application with this process's id.
    std::string nodes = test_output({"pw-cli", "ls", "Node"});
    std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    int killed = 0;
    size_t at = 0;
    while ((at = nodes.find("\tid ", at)) != std::string::npos) {
        // The search starts one character on, so it finds the next entry; the text between the two
        // is this node's block.
        size_t next = nodes.find("\tid ", at + 1);
        std::string block = nodes.substr(at, next == std::string::npos ? std::string::npos : next - at);
        // Skips the four characters of the marker; atoi stops at the first non-digit, so "\tid 42,
        // ..." gives "42".
        std::string id = std::to_string(atoi(block.c_str() + 4));
        // Narrows by name first, so that a further pw-cli run is spent only on likely nodes. The
        // process id and the stream class are then checked in the detailed output.
        if (block.find("node.name = \"KELO\"") != std::string::npos) {
            std::string info = test_output({"pw-cli", "info", id});
            if (info.find(mine) != std::string::npos && info.find("Stream/Input/Audio") != std::string::npos &&
                test_run({"pw-cli", "destroy", id}) == 0)
                killed++;
        }
        // Moving to the end of the text makes the next search fail, which ends the loop after the
        // last node.
        at = next == std::string::npos ? nodes.size() : next;
    }
    return killed;
}

// ---- the recording media writer ----

struct MediaWriter {
    // Borrowed: releasing the writer leaves the log intact, so tests can read it afterwards, and
    // the log must outlive the writer.
    WriterLog* log;
};

MediaWriter* test_writer_create(WriterLog* log) { return new MediaWriter{log}; }
void test_writer_release(MediaWriter* writer) { delete writer; }

int media_writer_add_audio_stream(MediaWriter* writer, const char*, bool) {
    if (!writer) return -1;
    std::lock_guard<std::mutex> lock(writer->log->mutex);
    // Stream numbers start at 1 and go up by one per call.
    return 1 + writer->log->streams_added++;
}

bool media_writer_write_audio(MediaWriter* writer, int stream, const int16_t* samples, int frames, int64_t time) {
    if (!writer || !samples || frames <= 0) return false;
    // One lock covers both appends, so packets and samples stay in the same order and a packet's
    // samples can be found by adding up the frame counts before it.
    std::lock_guard<std::mutex> lock(writer->log->mutex);
    writer->log->packets.push_back(WrittenPacket{stream, time, frames});
    writer->log->samples.insert(writer->log->samples.end(), samples, samples + frames * 2);
    return true;
}

// ---- environment and stderr ----

ScopedEnv::ScopedEnv(const char* n, const char* value) : name(n) {
    const char* v = getenv(n);
    // Tells a variable that was unset from one that was empty, so the destructor can restore
    // either state.
    had = v != nullptr;
    // Copied before the change, since setenv may invalidate the pointer getenv returned.
    if (v) old = v;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
}

ScopedEnv::~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
}

// Redirects descriptor 2 itself, so output from libraries and other threads is caught as well
// while fn runs. If no temporary file can be made, fn is not run and the text returned says so.
std::string test_capture_stderr(void (*fn)(void*), void* arg) {
    char path[] = "/tmp/kelo-audio-stderr.XXXXXX";
    int file = mkstemp(path);
    if (file < 0) return "(cannot capture stderr)";
    // Pushes out earlier buffered text first, so that it goes to the real stderr and not into the
    // capture.
    fflush(stderr);
    int saved = dup(2);
    dup2(file, 2);
    fn(arg);
    // Must precede the switch back, or text still buffered would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with file, which therefore stands at the end of
    // what was written.
    lseek(file, 0, SEEK_SET);
    char buffer[512];
    ssize_t n;
    while ((n = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(file);
    unlink(path);
    return text;
}
