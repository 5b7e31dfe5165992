// An accelerated long recording for the media writer alone: 30 minutes of 60 fps video (a
// small picture, so the encoder is quick) and three audio tracks (the mix and both sources)
// written as fast as the encoders go. The container's work per frame and sample is the same
// as for a 1080p recording, so this shows what a long file costs the writer: memory sampled
// every recorded minute, and the time finalize takes at the end (the stop-to-saved wait).
//
//   long_writer_bench [MINUTES] [KEEP_AS]   (default 30; KEEP_AS keeps the file there for players)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/media_writer.h"

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double rss_mb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %lf", &kb) == 1) break;
    fclose(f);
    return kb / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? atoi(argv[1]) : 30;
    const int fps = 60, w = 64, h = 64;
    const bool keep = argc > 2;
    const std::string path = keep ? argv[2] : "/tmp/kelo-long-writer-" + std::to_string(getpid()) + ".mp4";
    MediaWriter* writer = media_writer_create(path.c_str(), nullptr);
    if (!writer || media_writer_add_video_stream(writer, w, h, fps, 1000000) != 0 ||
        media_writer_add_audio_stream(writer, "System sound and microphone", true) != 1 ||
        media_writer_add_audio_stream(writer, "System sound", false) != 2 ||
        media_writer_add_audio_stream(writer, "Microphone", false) != 3 || !media_writer_begin(writer)) {
        fprintf(stderr, "long_writer_bench: the writer refused\n");
        return 1;
    }
    std::vector<uint32_t> picture((size_t)w * h);
    std::vector<int16_t> sound(800 * 2);  // one frame's worth (1/60 s) of audio
    const double started = now_seconds();
    printf("recorded(min)  RSS(MB)  wall(s)\n");
    int64_t audio_frames = 0;
    for (int64_t slot = 0; slot < (int64_t)minutes * 60 * fps; slot++) {
        // A picture that changes every frame, a tone that goes on.
        for (size_t i = 0; i < picture.size(); i++) picture[i] = 0xFF000000u | (uint32_t)((slot * 7 + i) * 2654435761u);
        while (!media_writer_write_video(writer, 0, picture.data(), w * 4, slot * 10000000 / fps, 10000000 / fps)) {
            fprintf(stderr, "long_writer_bench: write failed\n");
            return 1;
        }
        // Keep the encoder queue from overflowing: this measures the writer, not drops.
        if (slot % 8 == 0) usleep(200);
        for (int i = 0; i < 800; i++) sound[2 * i] = sound[2 * i + 1] = (int16_t)(8000 * std::sin(audio_frames * 0.0576 + i * 0.0576));
        for (int a = 1; a <= 3; a++) media_writer_write_audio(writer, a, sound.data(), 800, audio_frames * 10000000 / 48000);
        audio_frames += 800;
        if ((slot + 1) % (60 * fps) == 0)
            printf("%13lld %8.1f %8.1f\n", (long long)((slot + 1) / (60 * fps)), rss_mb(), now_seconds() - started);
        fflush(stdout);
    }
    const double stop = now_seconds();
    const bool ok = media_writer_finalize(writer);
    const double finish = now_seconds() - stop;
    printf("finalize: %s in %.3f s, index %s the media, %d frames dropped by the queue, RSS after %.1f MB\n",
           ok ? "complete" : "FAILED", finish, media_writer_index_placement(writer) == 1 ? "before" : "after",
           media_writer_dropped_video_frames(writer), rss_mb());
    media_writer_release(writer);
    FILE* f = fopen(path.c_str(), "rb");
    if (f) {
        fseeko(f, 0, SEEK_END);
        printf("file: %.1f MB\n", ftello(f) / 1e6);
        fclose(f);
    }
    if (!keep) unlink(path.c_str());
    return ok ? 0 : 1;
}
