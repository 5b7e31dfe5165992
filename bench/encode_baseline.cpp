// Encode-only baseline for the whole-recording benchmark: what the H.264 encoder alone costs on
// a recording's pictures. Reads raw YUV 4:2:0 frames (the decoded recording) from standard input
// into memory first, then hands them to the recording's own encoder (same library, preset, rate
// control and threads) one per slot at the frame rate, as a recording does, and throws the
// packets away. Its processor time over the paced part is counted like the recorder's: seconds
// of CPU over seconds of wall clock.
//
//   encode_baseline WIDTH HEIGHT FPS BITRATE < frames.yuv
// Prints: encode_cpu frames=N seconds=CPU wall=W
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

void sleep_until(double when) {
    timespec t{};
    t.tv_sec = (time_t)when;
    t.tv_nsec = (long)((when - (double)t.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

void keep_buffer(void*, uint8_t*) {}

bool drain(AVCodecContext* c, AVPacket* packet) {
    for (;;) {
        const int r = avcodec_receive_packet(c, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        av_packet_unref(packet);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: encode_baseline WIDTH HEIGHT FPS BITRATE < frames.yuv\n");
        return 2;
    }
    const int w = atoi(argv[1]), h = atoi(argv[2]), fps = atoi(argv[3]);
    const int64_t bitrate = atoll(argv[4]);
    if (w <= 0 || h <= 0 || (w | h) & 1 || fps <= 0 || bitrate <= 0) {
        fprintf(stderr, "encode_baseline: bad size, rate or bit rate\n");
        return 2;
    }
    const size_t frame_bytes = (size_t)w * h * 3 / 2;
    std::vector<uint8_t> frames;
    size_t count = 0;
    for (;;) {
        frames.resize((count + 1) * frame_bytes);
        if (fread(frames.data() + count * frame_bytes, 1, frame_bytes, stdin) != frame_bytes) break;
        count++;
    }
    if (count == 0) {
        fprintf(stderr, "encode_baseline: no frames on standard input\n");
        return 1;
    }
    av_log_set_level(AV_LOG_ERROR);
    AVCodecContext* c = ffmpeg_h264_encoder_open(w, h, fps, bitrate);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (!c || !frame || !packet) {
        fprintf(stderr, "encode_baseline: the encoder does not open\n");
        return 1;
    }

    const double cpu0 = cpu_seconds(), t0 = wall_seconds();
    bool ok = true;
    for (size_t i = 0; i < count && ok; i++) {
        sleep_until(t0 + (double)i / fps);
        uint8_t* y = frames.data() + i * frame_bytes;
        // Reference-counted like the recording's frames, so the encoder takes it without a copy.
        frame->buf[0] = av_buffer_create(y, frame_bytes, keep_buffer, nullptr, 0);
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        frame->color_range = AVCOL_RANGE_MPEG;
        frame->colorspace = AVCOL_SPC_BT709;
        frame->linesize[0] = w;
        frame->linesize[1] = frame->linesize[2] = w / 2;
        frame->data[0] = y;
        frame->data[1] = y + (size_t)w * h;
        frame->data[2] = y + (size_t)w * h * 5 / 4;
        frame->pts = (int64_t)i;
        ok = frame->buf[0] && avcodec_send_frame(c, frame) >= 0 && drain(c, packet);
        av_frame_unref(frame);
    }
    ok = ok && avcodec_send_frame(c, nullptr) >= 0 && drain(c, packet);
    const double cpu = cpu_seconds() - cpu0;
    // The recording's wall clock is its length: count this one the same way.
    const double wall = std::max(wall_seconds() - t0, (double)count / fps);
    if (!ok) {
        fprintf(stderr, "encode_baseline: the encoder failed\n");
        return 1;
    }
    printf("encode_cpu frames=%zu seconds=%.3f wall=%.3f\n", count, cpu, wall);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return 0;
}
