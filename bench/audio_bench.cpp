// Audio capture figures on the private pulse server (run under tools/with-servers.sh):
//  - BM_AudioThreads/N: CPU of N audio threads (system sound, microphone) capturing for 10 s
//    into a writer that only copies the samples, as a share of one core.
//  - BM_CaptureDrift/Q: a 40 s capture, read with occasional stalls, with the server's
//    quantum forced to Q frames (0: the server's choice; 2048: packets arrive in ~43 ms bursts).
//    Reports how far the frame count strays from elapsed time and how far the packet times
//    stray from a continuous stream.
#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/media_writer.h"
#include "platform/thread.h"
#include "recorder/audio_capture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

// The writer of this benchmark: keeps the last packet, so the audio layer's own cost is measured.
struct MediaWriter {
    int16_t last[48000 * 2];
    std::atomic<int64_t> frames{0};
};

int media_writer_add_audio_stream(MediaWriter*, const char*, bool) { return 1; }
bool media_writer_write_audio(MediaWriter* writer, int, const int16_t* samples, int frames, int64_t) {
    int n = frames < 48000 ? frames : 48000;
    memcpy(writer->last, samples, (size_t)n * 4);
    writer->frames += frames;
    return true;
}

namespace {

double process_cpu_seconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

void run_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

void force_quantum(int frames) {
    run_quietly({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)});
}

}  // namespace

static void BM_AudioThreads(benchmark::State& state) {
    if (!getenv("PULSE_SERVER")) {
        state.SkipWithError("needs tools/with-servers.sh");
        return;
    }
    const int tracks = (int)state.range(0);
    const double seconds = 10;
    for (auto _ : state) {
        static MediaWriter writers[2];
        AudioTrack track[2];
        PlatformThread* threads[2] = {};
        double origin = platform_monotonic_seconds();
        audio_stop.store(0);
        double cpu0 = process_cpu_seconds();
        for (int i = 0; i < tracks; i++) {
            writers[i].frames = 0;
            audio_track_init(&track[i], i == 0 ? 1 : 0, 1, &writers[i], nullptr);
            track[i].clock_origin.store(origin);
            threads[i] = platform_thread_start(audio_thread, &track[i]);
        }
        platform_sleep_ms((int)(seconds * 1000));
        audio_stop.store(1);
        for (int i = 0; i < tracks; i++) {
            platform_thread_wait(threads[i], 3000);
            platform_thread_release(threads[i]);
        }
        double cpu = process_cpu_seconds() - cpu0;
        double wall = platform_monotonic_seconds() - origin;
        state.counters["cpu_pct_of_core"] = cpu / wall * 100;
        state.counters["seconds_captured"] = (double)(writers[0].frames + writers[1].frames) / 48000 / tracks;
    }
}
BENCHMARK(BM_AudioThreads)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_CaptureDrift(benchmark::State& state) {
    if (!getenv("PULSE_SERVER")) {
        state.SkipWithError("needs tools/with-servers.sh");
        return;
    }
    const int quantum = (int)state.range(0);
    const double seconds = 40;
    for (auto _ : state) {
        if (quantum) force_quantum(quantum);
        AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_SYSTEM, nullptr, nullptr);
        if (!capture) {
            state.SkipWithError("cannot open the capture");
            break;
        }
        std::mt19937 random(3);
        AudioTimeline line;
        audio_timeline_reset(&line);
        double first_time = -1, last_time = 0, worst = 0, start = platform_monotonic_seconds();
        int64_t frames = 0, last_frames = 0;
        int packets = 0;
        while (platform_monotonic_seconds() < start + seconds) {
            AudioPacket p;
            if (audio_capture_read(capture, &p, 10) != AUDIO_READ_PACKET) continue;
            if (first_time < 0) first_time = p.time;
            double continuous = first_time + (double)frames / 48000;
            worst = std::fmax(worst, std::fabs(p.time - continuous));
            audio_timeline_place(&line, (p.time - start) * 48000, p.frames);
            last_time = p.time;
            last_frames = p.frames;
            frames += p.frames;
            packets++;
            // A stall of up to 300 ms about once a second, as on a busy machine.
            if (random() % 100 == 0) platform_sleep_ms((int)(random() % 300));
        }
        audio_capture_close(capture);
        if (quantum) force_quantum(0);
        double span = last_time + (double)last_frames / 48000 - first_time;
        state.counters["captured_s"] = (double)frames / 48000;
        state.counters["frames_minus_span_ms"] = ((double)frames / 48000 - span) * 1e3;
        state.counters["worst_stamp_wander_ms"] = worst * 1e3;
        state.counters["frames_per_packet"] = (double)frames / packets;
        state.counters["timeline_steps"] = (double)line.steps;
        state.counters["timeline_jumps"] = line.jumps;
    }
}
BENCHMARK(BM_CaptureDrift)->Arg(0)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
