// The MP4 container of a recording, written by this program rather than by libavformat so
// that a long recording can be finished in place. Used by the FFmpeg media writer only; the
// caller serializes every call (one thread at a time).
//
// While recording the file is a fragmented MP4: ftyp, an initial moov, a reserved room, then
// a fragment (moof + mdat) every quarter second. The room holds a segment index (sidx) that is
// kept current with every fragment, and the initial moov's movie-extends header (mehd)
// carries the duration written so far, so a killed file plays up to about its last
// fragment and players know its length.
//
// Finishing writes a complete index (an ordinary moov with every sample) and turns the file
// into an ordinary MP4 without moving any media: the fragments end up inside one mdat box.
// The moov goes into the reserved room when it fits (index before the media, as for
// streaming) and after the media otherwise; the switch itself is one small write, so a file
// killed while finishing is still one of the two playable forms.
#pragma once
#include <cstdint>

struct Mp4Mux;
struct OutputFile;

enum Mp4TrackKind {
    MP4_TRACK_H264 = 0,
    MP4_TRACK_AAC = 1,
};

struct Mp4TrackInfo {
    Mp4TrackKind kind;
    int32_t timescale;         // media time units per second
    int32_t default_duration;  // a sample's duration when nothing follows it (media units)
    int32_t priming;           // media units decoded before presentation time 0 (AAC encoder delay)
    const uint8_t* config;     // H.264: SPS and PPS (Annex B or avcC); AAC: AudioSpecificConfig
    int32_t config_size;
    int32_t width, height;     // H.264
    int32_t channels, sample_rate;  // AAC
    int32_t bitrate;           // average bits per second, for the decoder's information
    const char* name;          // the track's handler name, which players show as its label
    bool enabled;              // played by default; the others are alternatives left off
};

constexpr int MP4_MAX_TRACKS = 4;

// Writes the file header for the tracks (audio tracks share one alternate group) into the
// file, which must be empty and stay open until mp4_mux_free. reserve_bytes is the room kept
// after the initial moov for the live index and, at the end, the complete moov. Null when
// the description is refused (memory, codec configuration); a write that fails leaves a
// muxer in the failed state instead.
Mp4Mux* mp4_mux_create(OutputFile* file, const Mp4TrackInfo* tracks, int track_count, int64_t reserve_bytes);
// Adds one coded sample. dts is its decode time in the track's units relative to
// presentation time 0 (negative for AAC priming), cts_offset its presentation minus decode
// time. H.264 samples come in Annex B form. False once writing has failed or for a sample
// that goes back in time.
bool mp4_mux_write_sample(Mp4Mux* mux, int track, const uint8_t* data, int32_t size, int64_t dts, int32_t cts_offset,
                          bool sync);
// Writes what is pending as a last fragment and turns the file into an ordinary MP4 whose
// tracks present nothing after end_seconds (0: no limit). After a failed write the file is
// cut back to its last whole fragment and still given its index when that needs no new
// room. True only when nothing was lost.
bool mp4_mux_finish(Mp4Mux* mux, double end_seconds);
// True once a write failed (disk full, device gone).
bool mp4_mux_failed(const Mp4Mux* mux);
// Whole fragments in the file so far, and the samples of one track in them.
int32_t mp4_mux_fragments(const Mp4Mux* mux);
int64_t mp4_mux_samples(const Mp4Mux* mux, int track);
// Where the complete index went at mp4_mux_finish: 0 not written, 1 before the media, 2 after it.
int mp4_mux_index_placement(const Mp4Mux* mux);
void mp4_mux_free(Mp4Mux* mux);

// The room to reserve: enough for the index of about ten minutes of a recording with these
// tracks at fps frames per second, but never more than about half a second of its video.
int64_t mp4_mux_reserve_for(int32_t fps, int32_t audio_tracks, int64_t video_bitrate);
