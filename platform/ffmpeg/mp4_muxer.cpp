// The MP4 container of a recording (see the header): fragments while recording, a complete
// index at the end. Runs on whichever thread holds the media writer's mux lock.
#include "platform/ffmpeg/mp4_muxer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "platform/output_file.h"

namespace {

constexpr int32_t MOVIE_TIMESCALE = 1000;
// A fragment every quarter second: a killed recording loses at most about that much (plus
// what the encoders still hold), while each fragment costs only some 600 bytes of headers and
// one chunk per track in the final index.
constexpr double FRAGMENT_SECONDS = 0.25;
// Sample data of one fragment. A quarter second of 1080p60 video at the recording's rate is
// about 0.5 MB and a key frame at most the encoder's 4 MB buffer; a fragment is cut early when
// the next sample would not fit, and a single sample larger than this is refused.
constexpr size_t FRAGMENT_DATA_BYTES = 16u << 20;
// Samples of one track in one fragment; a fragment is cut early when a track has this many.
constexpr size_t FRAGMENT_SAMPLES = 256;
// Every fragment ends all tracks at one time, that of the track whose samples came in least
// far (the video, behind its encoder's look-ahead), so that a killed file's streams end
// together. A track lagging more than this (a source that stopped delivering) is not waited for.
constexpr double FRAGMENT_TRACK_LAG_SECONDS = 1.0;
// The segment index in the reserved room: header, then one entry per fragment.
constexpr int64_t SIDX_HEADER_BYTES = 40;
constexpr int64_t SIDX_ENTRY_BYTES = 12;
// The mdat header at the end of the room, with a 64-bit size (the media may pass 4 GB).
constexpr int64_t MDAT_HEADER_BYTES = 16;
// Seconds from 1904 (the container's epoch) to 1970.
constexpr uint64_t MP4_EPOCH_OFFSET = 2082844800u;

// A growing big-endian byte string with nested box sizes filled in when a box ends.
struct Bytes {
    std::vector<uint8_t> v;
    size_t open[16];
    int depth = 0;

    void u8(uint32_t x) { v.push_back((uint8_t)x); }
    void u16(uint32_t x) {
        u8(x >> 8);
        u8(x);
    }
    void u24(uint32_t x) {
        u8(x >> 16);
        u16(x & 0xFFFF);
    }
    void u32(uint32_t x) {
        u16(x >> 16);
        u16(x & 0xFFFF);
    }
    void u64(uint64_t x) {
        u32((uint32_t)(x >> 32));
        u32((uint32_t)x);
    }
    void tag(const char* t) { v.insert(v.end(), t, t + 4); }
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        v.insert(v.end(), b, b + n);
    }
    void zeros(size_t n) { v.insert(v.end(), n, 0); }
    void begin(const char* type) {
        open[depth++] = v.size();
        u32(0);
        tag(type);
    }
    void full(const char* type, uint32_t version, uint32_t flags) {
        begin(type);
        u8(version);
        u24(flags);
    }
    void end() {
        size_t at = open[--depth];
        put32(at, (uint32_t)(v.size() - at));
    }
    void put32(size_t at, uint32_t x) {
        v[at] = (uint8_t)(x >> 24);
        v[at + 1] = (uint8_t)(x >> 16);
        v[at + 2] = (uint8_t)(x >> 8);
        v[at + 3] = (uint8_t)x;
    }
};

void put_be32(uint8_t* p, uint32_t x) {
    p[0] = (uint8_t)(x >> 24);
    p[1] = (uint8_t)(x >> 16);
    p[2] = (uint8_t)(x >> 8);
    p[3] = (uint8_t)x;
}

void put_be64(uint8_t* p, uint64_t x) {
    put_be32(p, (uint32_t)(x >> 32));
    put_be32(p + 4, (uint32_t)x);
}

// Calls f(nal, size) for each NAL unit of an Annex B byte stream.
template <typename F>
void h264_each_nal(const uint8_t* data, size_t size, F f) {
    // From the 1 of each candidate start code back: a 1 byte is rare in coded data, so memchr
    // skips most of a 30 KB frame at vector speed where a byte-wise search would visit every byte.
    auto find = [&](size_t from) {
        for (size_t k = from + 2; k < size;) {
            const void* one = memchr(data + k, 1, size - k);
            if (!one) break;
            k = (size_t)((const uint8_t*)one - data);
            if (data[k - 1] == 0 && data[k - 2] == 0) return k - 2;
            k++;
        }
        return size;
    };
    size_t start = find(0);
    while (start < size) {
        size_t nal = start + 3;
        size_t next = find(nal);
        size_t nal_end = next;
        // Zero bytes before a start code belong to it (or are padding), never to the NAL.
        while (nal_end > nal && data[nal_end - 1] == 0) nal_end--;
        if (nal_end > nal) f(data + nal, nal_end - nal);
        start = next;
    }
}

bool h264_is_annex_b(const uint8_t* data, size_t size) {
    return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// Bytes the sample takes in the file: NAL units with 4-byte lengths instead of start codes.
size_t h264_stored_size(const uint8_t* data, size_t size) {
    if (!h264_is_annex_b(data, size)) return size;
    size_t total = 0;
    h264_each_nal(data, size, [&](const uint8_t*, size_t n) { total += 4 + n; });
    return total;
}

void h264_store(const uint8_t* data, size_t size, uint8_t* out) {
    if (!h264_is_annex_b(data, size)) {
        memcpy(out, data, size);
        return;
    }
    h264_each_nal(data, size, [&](const uint8_t* nal, size_t n) {
        put_be32(out, (uint32_t)n);
        memcpy(out + 4, nal, n);
        out += 4 + n;
    });
}

// The decoder configuration record (avcC) from the encoder's SPS and PPS.
bool h264_write_avcc(const uint8_t* config, size_t size, Bytes* b) {
    if (size > 0 && config[0] == 1) {
        b->bytes(config, size);
        return true;
    }
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t sps_size = 0, pps_size = 0;
    h264_each_nal(config, size, [&](const uint8_t* nal, size_t n) {
        int type = nal[0] & 0x1F;
        if (type == 7 && !sps) {
            sps = nal;
            sps_size = n;
        } else if (type == 8 && !pps) {
            pps = nal;
            pps_size = n;
        }
    });
    if (!sps || sps_size < 4 || !pps || sps_size > 0xFFFF || pps_size > 0xFFFF) return false;
    b->u8(1);
    b->u8(sps[1]);
    b->u8(sps[2]);
    b->u8(sps[3]);
    b->u8(0xFF);  // 4-byte NAL lengths
    b->u8(0xE1);  // one SPS
    b->u16((uint32_t)sps_size);
    b->bytes(sps, sps_size);
    b->u8(1);  // one PPS
    b->u16((uint32_t)pps_size);
    b->bytes(pps, pps_size);
    return true;
}

// MPEG-4 descriptor header with the 4-byte length form players expect.
void esds_descriptor(Bytes* b, uint8_t tag, uint32_t length) {
    b->u8(tag);
    b->u8(0x80 | ((length >> 21) & 0x7F));
    b->u8(0x80 | ((length >> 14) & 0x7F));
    b->u8(0x80 | ((length >> 7) & 0x7F));
    b->u8(length & 0x7F);
}

const uint32_t UNITY_MATRIX[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// The index of a recording grows by fixed blocks: memory grows only by what the finished
// file's index needs (about 1 KB per second of 1080p60 with three sound tracks), never by
// copies of it, and no long recording ever moves it. A block that cannot be had loses the
// complete index, not the recording (the file then stays fragmented, which plays).
template <typename T>
struct BlockList {
    static constexpr size_t BLOCK = 16384;
    std::vector<T*> blocks;
    size_t count = 0;

    BlockList() = default;
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;
    ~BlockList() {
        for (T* b : blocks) free(b);
    }
    bool push_back(const T& v) {
        if (count == blocks.size() * BLOCK) {
            T* b = static_cast<T*>(malloc(BLOCK * sizeof(T)));
            if (!b) return false;
            blocks.push_back(b);
        }
        blocks[count / BLOCK][count % BLOCK] = v;
        count++;
        return true;
    }
    void pop_back() { count--; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& back() { return blocks[(count - 1) / BLOCK][(count - 1) % BLOCK]; }
    const T& back() const { return blocks[(count - 1) / BLOCK][(count - 1) % BLOCK]; }
    const T& operator[](size_t i) const { return blocks[i / BLOCK][i % BLOCK]; }
};

struct PendingSample {
    size_t offset;  // in the fragment's data
    uint32_t size;
    int64_t dts;    // media units (priming included)
    int32_t cts_offset;
    bool sync;
};

struct Chunk {
    int64_t offset;
    uint32_t samples;
};

struct Mp4Track {
    Mp4TrackInfo info;
    char name[64];
    std::vector<uint8_t> config;
    std::vector<uint8_t> sample_entry;  // the stsd box
    uint32_t id;
    std::vector<PendingSample> pending;
    int64_t last_dts;  // of the last accepted sample; -1 before the first

    // Index of everything in whole fragments, for the complete moov.
    BlockList<uint32_t> sizes;
    BlockList<std::pair<uint32_t, uint32_t>> deltas;   // count, duration
    BlockList<std::pair<uint32_t, int32_t>> offsets;   // count, composition offset
    bool any_cts_offset;
    bool negative_cts_offset;
    BlockList<uint32_t> sync_samples;  // 1-based
    BlockList<Chunk> chunks;
    int64_t first_dts;  // -1 before the first written sample
    int64_t end_dts;    // decode end of the last written sample
};

}  // namespace

struct Mp4Mux {
    OutputFile* file;
    Mp4Track tracks[MP4_MAX_TRACKS];
    int track_count;
    uint64_t creation_time;

    uint8_t* data;  // the current fragment's samples
    size_t data_used;
    Bytes moof;
    std::vector<OutputSpan> spans;

    double fragment_cut;  // presentation time, in seconds, at which the last fragment ended
    int64_t end;       // where the next fragment goes
    int64_t good_end;  // end of the last whole fragment (or of the header)
    bool failed;
    int32_t fragments;
    uint32_t sequence;

    std::vector<uint8_t> init_moov;  // as written, for the switch at the end
    int64_t init_moov_at;
    int64_t mehd_at;     // the mehd duration field
    int64_t region_at;   // the reserved room (a free box, later the live sidx)
    int64_t region_size;

    bool index_lost;  // memory for the complete index ran out: the file stays fragmented
    int sidx_state;  // 0 waiting for the first fragment, 1 live, 2 off
    int64_t sidx_count;
    int64_t sidx_capacity;
    int placement;
};

namespace {

bool mp4_write_spans_at(Mp4Mux* m, const OutputSpan* spans, int count, int64_t at) {
    if (output_file_write_at(m->file, spans, count, at)) return true;
    m->failed = true;
    return false;
}

bool mp4_write_at(Mp4Mux* m, const void* p, size_t n, int64_t at) {
    OutputSpan one{p, n};
    return mp4_write_spans_at(m, &one, 1, at);
}

bool mp4_sync(Mp4Mux* m) { return output_file_sync(m->file); }

int64_t mp4_to_movie(int64_t media, int32_t timescale) {
    if (media <= 0) return 0;
    return (media * MOVIE_TIMESCALE + timescale - 1) / timescale;
}

bool mp4_sample_entry(Mp4Track* t, Bytes* b) {
    const Mp4TrackInfo& s = t->info;
    b->full("stsd", 0, 0);
    b->u32(1);
    if (s.kind == MP4_TRACK_H264) {
        b->begin("avc1");
        b->zeros(6);
        b->u16(1);  // data reference index
        b->zeros(16);
        b->u16((uint32_t)s.width);
        b->u16((uint32_t)s.height);
        b->u32(0x00480000);  // 72 dpi
        b->u32(0x00480000);
        b->u32(0);
        b->u16(1);  // frames per sample
        b->zeros(32);  // compressor name
        b->u16(0x18);
        b->u16(0xFFFF);
        b->begin("avcC");
        if (!h264_write_avcc(t->config.data(), t->config.size(), b)) return false;
        b->end();
        // Limited-range BT.709, as the encoder is told.
        b->begin("colr");
        b->tag("nclx");
        b->u16(1);
        b->u16(1);
        b->u16(1);
        b->u8(0);
        b->end();
        b->begin("pasp");
        b->u32(1);
        b->u32(1);
        b->end();
        b->end();
    } else {
        const uint32_t asc = (uint32_t)t->config.size();
        if (asc == 0) return false;
        b->begin("mp4a");
        b->zeros(6);
        b->u16(1);
        b->zeros(8);
        b->u16((uint32_t)s.channels);
        b->u16(16);
        b->u16(0);
        b->u16(0);
        b->u32((uint32_t)s.sample_rate << 16);
        b->full("esds", 0, 0);
        const uint32_t decoder_info = 5 + asc;
        const uint32_t decoder_config = 13 + decoder_info;
        esds_descriptor(b, 0x03, 3 + 5 + decoder_config + 5 + 1);
        b->u16(t->id);  // ES id
        b->u8(0);
        esds_descriptor(b, 0x04, decoder_config);
        b->u8(0x40);  // MPEG-4 audio
        b->u8(0x15);  // audio stream
        b->u24(0);    // buffer size
        b->u32((uint32_t)s.bitrate);
        b->u32((uint32_t)s.bitrate);
        esds_descriptor(b, 0x05, asc);
        b->bytes(t->config.data(), asc);
        esds_descriptor(b, 0x06, 1);
        b->u8(0x02);
        b->end();
        b->end();
    }
    b->end();
    return true;
}

// tkhd, mvhd and mdhd take 64-bit fields only when a value needs them.
void mp4_write_times(Bytes* b, uint64_t creation, int version) {
    if (version) {
        b->u64(creation);
        b->u64(creation);
    } else {
        b->u32((uint32_t)creation);
        b->u32((uint32_t)creation);
    }
}

void mp4_write_duration(Bytes* b, uint64_t duration, int version) {
    if (version) b->u64(duration);
    else b->u32((uint32_t)duration);
}

void mp4_write_mvhd(Mp4Mux* m, Bytes* b, uint64_t duration) {
    int version = duration > UINT32_MAX ? 1 : 0;
    b->full("mvhd", (uint32_t)version, 0);
    mp4_write_times(b, m->creation_time, version);
    b->u32(MOVIE_TIMESCALE);
    mp4_write_duration(b, duration, version);
    b->u32(0x00010000);  // rate 1.0
    b->u16(0x0100);      // volume 1.0
    b->zeros(10);
    for (uint32_t x : UNITY_MATRIX) b->u32(x);
    b->zeros(24);
    b->u32((uint32_t)m->track_count + 1);
    b->end();
}

void mp4_write_tkhd(Mp4Mux* m, Mp4Track* t, Bytes* b, uint64_t duration) {
    int version = duration > UINT32_MAX ? 1 : 0;
    const bool audio = t->info.kind == MP4_TRACK_AAC;
    // 1: enabled (played by default), 2: part of the presentation.
    b->full("tkhd", (uint32_t)version, (t->info.enabled ? 1u : 0u) | 2u);
    mp4_write_times(b, m->creation_time, version);
    b->u32(t->id);
    b->u32(0);
    mp4_write_duration(b, duration, version);
    b->zeros(8);
    b->u16(0);                  // layer
    b->u16(audio ? 1 : 0);      // alternate group: one sound track at a time
    b->u16(audio ? 0x0100 : 0); // volume
    b->u16(0);
    for (uint32_t x : UNITY_MATRIX) b->u32(x);
    b->u32(audio ? 0 : (uint32_t)t->info.width << 16);
    b->u32(audio ? 0 : (uint32_t)t->info.height << 16);
    b->end();
}

void mp4_write_mdhd(Mp4Mux* m, Mp4Track* t, Bytes* b, uint64_t duration) {
    int version = duration > UINT32_MAX ? 1 : 0;
    b->full("mdhd", (uint32_t)version, 0);
    mp4_write_times(b, m->creation_time, version);
    b->u32((uint32_t)t->info.timescale);
    mp4_write_duration(b, duration, version);
    b->u16(0x55C4);  // language "und"
    b->u16(0);
    b->end();
}

void mp4_write_hdlr(Mp4Track* t, Bytes* b) {
    const bool audio = t->info.kind == MP4_TRACK_AAC;
    b->full("hdlr", 0, 0);
    b->u32(0);
    b->tag(audio ? "soun" : "vide");
    b->zeros(12);
    b->bytes(t->name, strlen(t->name) + 1);
    b->end();
}

// The encoder delay the way players that do not apply the edit list to fragments still read
// it (FFmpeg, and so mpv): iTunes' gapless entry, with the priming only, since the
// length is not known while recording.
void mp4_write_priming_entry(const Mp4Track* t, Bytes* b) {
    char value[160];
    snprintf(value, sizeof value,
             " 00000000 %08X 00000000 0000000000000000 00000000 00000000 00000000 00000000 00000000 00000000 "
             "00000000 00000000",
             (unsigned)t->info.priming);
    b->full("meta", 0, 0);
    b->full("hdlr", 0, 0);
    b->u32(0);
    b->tag("mdir");
    b->tag("appl");
    b->zeros(8);
    b->end();
    b->begin("ilst");
    b->begin("----");
    b->full("mean", 0, 0);
    b->bytes("com.apple.iTunes", 16);
    b->end();
    b->full("name", 0, 0);
    b->bytes("iTunSMPB", 8);
    b->end();
    b->full("data", 0, 1);  // UTF-8 text
    b->u32(0);              // no locale
    b->bytes(value, strlen(value));
    b->end();
    b->end();
    b->end();
    b->end();
}

// The track's user data: its own name box, which players that show no handler name as a label
// read (VLC, GStreamer; plain UTF-8 without a terminator), and while recording the priming.
void mp4_write_track_udta(const Mp4Track* t, Bytes* b, bool while_recording) {
    const size_t length = strlen(t->name);
    const bool priming = while_recording && t->info.priming > 0;
    if (length == 0 && !priming) return;
    b->begin("udta");
    if (length > 0) {
        b->begin("name");
        b->bytes(t->name, length);
        b->end();
    }
    if (priming) mp4_write_priming_entry(t, b);
    b->end();
}

void mp4_write_media_header(Mp4Track* t, Bytes* b) {
    if (t->info.kind == MP4_TRACK_AAC) {
        b->full("smhd", 0, 0);
        b->u32(0);
        b->end();
    } else {
        b->full("vmhd", 0, 1);
        b->zeros(8);
        b->end();
    }
    b->begin("dinf");
    b->full("dref", 0, 0);
    b->u32(1);
    b->full("url ", 0, 1);  // the data is in this file
    b->end();
    b->end();
    b->end();
}

struct Edit {
    int64_t duration;  // movie units
    int64_t media_time;  // media units, -1 for an empty edit
};

void mp4_write_elst(Bytes* b, const Edit* edits, int count) {
    bool wide = false;
    for (int i = 0; i < count; i++) wide |= edits[i].duration > UINT32_MAX || edits[i].media_time > INT32_MAX;
    b->begin("edts");
    b->full("elst", wide ? 1 : 0, 0);
    b->u32((uint32_t)count);
    for (int i = 0; i < count; i++) {
        if (wide) {
            b->u64((uint64_t)edits[i].duration);
            b->u64((uint64_t)edits[i].media_time);
        } else {
            b->u32((uint32_t)edits[i].duration);
            b->u32((uint32_t)(int32_t)edits[i].media_time);
        }
        b->u16(1);  // rate 1.0
        b->u16(0);
    }
    b->end();
    b->end();
}

// The moov written at the start: every track described, no samples, movie extends.
bool mp4_build_init_moov(Mp4Mux* m, Bytes* b, size_t* mehd_field) {
    b->begin("moov");
    mp4_write_mvhd(m, b, 0);
    for (int i = 0; i < m->track_count; i++) {
        Mp4Track* t = &m->tracks[i];
        b->begin("trak");
        mp4_write_tkhd(m, t, b, 0);
        if (t->info.priming > 0) {
            // Duration 0: the edit runs to the end of whatever fragments follow.
            Edit skip{0, t->info.priming};
            mp4_write_elst(b, &skip, 1);
        }
        b->begin("mdia");
        mp4_write_mdhd(m, t, b, 0);
        mp4_write_hdlr(t, b);
        b->begin("minf");
        mp4_write_media_header(t, b);
        b->begin("stbl");
        b->bytes(t->sample_entry.data(), t->sample_entry.size());
        b->full("stts", 0, 0);
        b->u32(0);
        b->end();
        b->full("stsc", 0, 0);
        b->u32(0);
        b->end();
        b->full("stsz", 0, 0);
        b->u32(0);
        b->u32(0);
        b->end();
        b->full("stco", 0, 0);
        b->u32(0);
        b->end();
        b->end();
        b->end();
        b->end();
        mp4_write_track_udta(t, b, true);
        b->end();
    }
    b->begin("mvex");
    b->full("mehd", 1, 0);
    *mehd_field = b->v.size();
    b->u64(0);
    b->end();
    for (int i = 0; i < m->track_count; i++) {
        b->full("trex", 0, 0);
        b->u32(m->tracks[i].id);
        b->u32(1);  // sample description
        b->u32(0);
        b->u32(0);
        b->u32(0);  // default flags: a sync sample (audio); video says so per sample
        b->end();
    }
    b->end();
    b->end();
    return b->depth == 0;
}

// The complete moov: every sample of every whole fragment, where it lies in the file.
void mp4_build_final_moov(Mp4Mux* m, Bytes* b, int64_t end_limit) {
    int64_t movie_duration = 0;
    int64_t track_duration[MP4_MAX_TRACKS] = {};
    Edit edits[MP4_MAX_TRACKS][2];
    int edit_count[MP4_MAX_TRACKS] = {};
    for (int i = 0; i < m->track_count; i++) {
        Mp4Track* t = &m->tracks[i];
        if (t->first_dts < 0) continue;
        const int64_t media = t->end_dts - t->first_dts;
        // Where the first sample is presented: after a gap when the track began late, before
        // 0 by the priming the decoder needs first.
        const int64_t start = t->first_dts - t->info.priming;
        if (start > 0) {
            edits[i][edit_count[i]++] = Edit{mp4_to_movie(start, t->info.timescale), -1};
            edits[i][edit_count[i]++] = Edit{mp4_to_movie(media, t->info.timescale), 0};
        } else {
            edits[i][edit_count[i]++] = Edit{mp4_to_movie(media + start, t->info.timescale), -start};
        }
        for (int e = 0; e < edit_count[i]; e++) {
            // Nothing is presented past the end (sound captured after the last frame).
            if (end_limit > 0)
                edits[i][e].duration =
                    std::max<int64_t>(0, std::min(edits[i][e].duration, end_limit - track_duration[i]));
            track_duration[i] += edits[i][e].duration;
        }
        while (edit_count[i] > 1 && edits[i][edit_count[i] - 1].duration <= 0) edit_count[i]--;
        movie_duration = std::max(movie_duration, track_duration[i]);
    }
    b->begin("moov");
    mp4_write_mvhd(m, b, (uint64_t)movie_duration);
    for (int i = 0; i < m->track_count; i++) {
        Mp4Track* t = &m->tracks[i];
        b->begin("trak");
        mp4_write_tkhd(m, t, b, (uint64_t)track_duration[i]);
        if (edit_count[i] > 0) mp4_write_elst(b, edits[i], edit_count[i]);
        b->begin("mdia");
        mp4_write_mdhd(m, t, b, t->first_dts < 0 ? 0 : (uint64_t)(t->end_dts - t->first_dts));
        mp4_write_hdlr(t, b);
        b->begin("minf");
        mp4_write_media_header(t, b);
        b->begin("stbl");
        b->bytes(t->sample_entry.data(), t->sample_entry.size());
        b->full("stts", 0, 0);
        b->u32((uint32_t)t->deltas.size());
        for (size_t d = 0; d < t->deltas.size(); d++) {
            b->u32(t->deltas[d].first);
            b->u32(t->deltas[d].second);
        }
        b->end();
        if (t->any_cts_offset) {
            b->full("ctts", t->negative_cts_offset ? 1 : 0, 0);
            b->u32((uint32_t)t->offsets.size());
            for (size_t o = 0; o < t->offsets.size(); o++) {
                b->u32(t->offsets[o].first);
                b->u32((uint32_t)t->offsets[o].second);
            }
            b->end();
        }
        if (t->info.kind == MP4_TRACK_H264 && t->sync_samples.size() != t->sizes.size()) {
            b->full("stss", 0, 0);
            b->u32((uint32_t)t->sync_samples.size());
            for (size_t k = 0; k < t->sync_samples.size(); k++) b->u32(t->sync_samples[k]);
            b->end();
        }
        b->full("stsc", 0, 0);
        size_t count_at = b->v.size();
        b->u32(0);
        uint32_t runs = 0, previous = 0;
        for (size_t c = 0; c < t->chunks.size(); c++) {
            if (t->chunks[c].samples == previous) continue;
            b->u32((uint32_t)c + 1);
            b->u32(t->chunks[c].samples);
            b->u32(1);
            previous = t->chunks[c].samples;
            runs++;
        }
        b->put32(count_at, runs);
        b->end();
        b->full("stsz", 0, 0);
        b->u32(0);
        b->u32((uint32_t)t->sizes.size());
        for (size_t k = 0; k < t->sizes.size(); k++) b->u32(t->sizes[k]);
        b->end();
        const bool wide = !t->chunks.empty() && t->chunks.back().offset > (int64_t)UINT32_MAX;
        b->full(wide ? "co64" : "stco", 0, 0);
        b->u32((uint32_t)t->chunks.size());
        for (size_t c = 0; c < t->chunks.size(); c++) {
            if (wide) b->u64((uint64_t)t->chunks[c].offset);
            else b->u32((uint32_t)t->chunks[c].offset);
        }
        b->end();
        b->end();
        b->end();
        b->end();
        mp4_write_track_udta(t, b, false);
        b->end();
    }
    b->end();
}

// The live index: one entry per whole fragment, then the entry count; the header (with
// the box type last) only once the first fragment is there.
void mp4_update_sidx(Mp4Mux* m, int64_t fragment_bytes, uint32_t duration, bool starts_with_key,
                     int64_t first_presentation) {
    if (m->sidx_state == 2) return;
    if (m->sidx_state == 0) {
        // The index measures time on the first track; without its samples in the first
        // fragment there is nothing to anchor it, and the file simply goes without.
        if (first_presentation < 0) {
            m->sidx_state = 2;
            return;
        }
        uint8_t head[SIDX_HEADER_BYTES - 8] = {};
        head[0] = 1;  // version 1: 64-bit times
        put_be32(head + 4, m->tracks[0].id);
        put_be32(head + 8, (uint32_t)m->tracks[0].info.timescale);
        put_be64(head + 12, (uint64_t)first_presentation);
        // first_offset 0: the first fragment follows the room directly.
        if (!mp4_write_at(m, head, sizeof head, m->region_at + 8)) return;
    }
    if (m->sidx_count >= m->sidx_capacity) return;  // full: the index covers the start only
    uint8_t entry[SIDX_ENTRY_BYTES];
    put_be32(entry, (uint32_t)(fragment_bytes & 0x7FFFFFFF));
    put_be32(entry + 4, duration);
    put_be32(entry + 8, starts_with_key ? 0x90000000u : 0);  // starts with SAP, type 1
    if (!mp4_write_at(m, entry, sizeof entry, m->region_at + SIDX_HEADER_BYTES + m->sidx_count * SIDX_ENTRY_BYTES))
        return;
    m->sidx_count++;
    uint8_t count[2] = {(uint8_t)(m->sidx_count >> 8), (uint8_t)m->sidx_count};
    if (!mp4_write_at(m, count, 2, m->region_at + SIDX_HEADER_BYTES - 2)) return;
    if (m->sidx_state == 0) {
        if (!mp4_write_at(m, "sidx", 4, m->region_at + 4)) return;
        m->sidx_state = 1;
    }
}

void mp4_update_duration(Mp4Mux* m) {
    int64_t duration = 0;
    for (int i = 0; i < m->track_count; i++) {
        const Mp4Track& t = m->tracks[i];
        if (t.first_dts >= 0) duration = std::max(duration, mp4_to_movie(t.end_dts - t.info.priming, t.info.timescale));
    }
    uint8_t field[8];
    put_be64(field, (uint64_t)duration);
    mp4_write_at(m, field, 8, m->mehd_at);
}

uint32_t mp4_sample_duration(const Mp4Track& t, size_t i) {
    if (i + 1 < t.pending.size()) return (uint32_t)(t.pending[i + 1].dts - t.pending[i].dts);
    return (uint32_t)t.info.default_duration;
}

// Presentation time in seconds of a pending sample's start (priming taken off).
double mp4_pending_seconds(const Mp4Track& t, size_t i) {
    return (double)(t.pending[i].dts - t.info.priming) / t.info.timescale;
}

// Where the next fragment may end: the least far any track can be written (all but its last
// sample, whose duration is not known until the next one comes), ignoring tracks that lag far
// behind the others. Negative when no track has a sample.
double mp4_fragment_cut(const Mp4Mux* m) {
    double lead = -1, cut = -1;
    for (int i = 0; i < m->track_count; i++) {
        const Mp4Track& t = m->tracks[i];
        if (!t.pending.empty()) lead = std::max(lead, mp4_pending_seconds(t, t.pending.size() - 1));
    }
    for (int i = 0; i < m->track_count; i++) {
        const Mp4Track& t = m->tracks[i];
        if (t.pending.empty()) continue;
        const double writable = mp4_pending_seconds(t, t.pending.size() - 1);
        if (writable < lead - FRAGMENT_TRACK_LAG_SECONDS) continue;
        cut = cut < 0 ? writable : std::min(cut, writable);
    }
    return cut;
}

// Writes the pending samples as one fragment. Unless `everything`, each track writes only the
// samples that end by the common cut, and keeps the rest back for the next fragment.
bool mp4_flush(Mp4Mux* m, bool everything) {
    if (m->failed) return false;
    size_t counts[MP4_MAX_TRACKS];
    bool any = false;
    const double cut = everything ? 0 : mp4_fragment_cut(m);
    double end_seconds = m->fragment_cut;
    for (int i = 0; i < m->track_count; i++) {
        const Mp4Track& t = m->tracks[i];
        const size_t n = t.pending.size();
        size_t count = everything ? n : 0;
        // Sample k ends where sample k + 1 starts; a hair of slack for the division.
        while (!everything && count + 1 < n && mp4_pending_seconds(t, count + 1) <= cut + 1e-9) count++;
        counts[i] = count;
        any |= count > 0;
        if (count > 0)
            end_seconds = std::max(end_seconds, count < n ? mp4_pending_seconds(t, count)
                                                          : mp4_pending_seconds(t, n - 1) +
                                                                (double)t.info.default_duration / t.info.timescale);
    }
    if (!any) return true;

    Bytes& b = m->moof;
    b.v.clear();
    b.begin("moof");
    b.full("mfhd", 0, 0);
    b.u32(++m->sequence);
    b.end();
    size_t offset_field[MP4_MAX_TRACKS] = {};
    uint32_t track_bytes[MP4_MAX_TRACKS] = {};
    for (int i = 0; i < m->track_count; i++) {
        const Mp4Track& t = m->tracks[i];
        if (counts[i] == 0) continue;
        bool cts = false, negative = false;
        for (size_t s = 0; s < counts[i]; s++) {
            track_bytes[i] += t.pending[s].size;
            cts |= t.pending[s].cts_offset != 0;
            negative |= t.pending[s].cts_offset < 0;
        }
        const bool video = t.info.kind == MP4_TRACK_H264;
        b.begin("traf");
        b.full("tfhd", 0, 0x020000);  // data offsets count from the moof
        b.u32(t.id);
        b.end();
        b.full("tfdt", 1, 0);
        b.u64((uint64_t)t.pending[0].dts);
        b.end();
        b.full("trun", negative ? 1 : 0, 0x001 | 0x100 | 0x200 | (video ? 0x400 : 0) | (cts ? 0x800 : 0));
        b.u32((uint32_t)counts[i]);
        offset_field[i] = b.v.size();
        b.u32(0);
        for (size_t s = 0; s < counts[i]; s++) {
            b.u32(mp4_sample_duration(t, s));
            b.u32(t.pending[s].size);
            // Key frames depend on nothing; other frames depend on others and are no sync point.
            if (video) b.u32(t.pending[s].sync ? 0x02000000u : 0x01010000u);
            if (cts) b.u32((uint32_t)t.pending[s].cts_offset);
        }
        b.end();
        b.end();
    }
    b.end();
    const uint32_t moof_size = (uint32_t)b.v.size();
    uint32_t at = moof_size + 8;
    uint32_t track_start[MP4_MAX_TRACKS] = {};
    for (int i = 0; i < m->track_count; i++) {
        if (counts[i] == 0) continue;
        b.put32(offset_field[i], at);
        track_start[i] = at;
        at += track_bytes[i];
    }
    const int64_t fragment_bytes = at;
    uint8_t mdat[8];
    put_be32(mdat, at - moof_size);
    memcpy(mdat + 4, "mdat", 4);

    m->spans.clear();
    m->spans.push_back(OutputSpan{b.v.data(), moof_size});
    m->spans.push_back(OutputSpan{mdat, 8});
    for (int i = 0; i < m->track_count; i++)
        for (size_t s = 0; s < counts[i]; s++) {
            const PendingSample& p = m->tracks[i].pending[s];
            m->spans.push_back(OutputSpan{m->data + p.offset, p.size});
        }
    if (!mp4_write_spans_at(m, m->spans.data(), (int)m->spans.size(), m->end)) return false;

    // The fragment is whole: it joins the index.
    uint32_t reference_duration = 0;
    bool reference_key = false;
    int64_t reference_first = -1;
    for (int i = 0; i < m->track_count; i++) {
        Mp4Track& t = m->tracks[i];
        if (counts[i] == 0) continue;
        if (t.first_dts < 0) t.first_dts = t.pending[0].dts;
        // The previous fragment ended with a guessed duration (everything had to be
        // written at once): the index takes the real one, so that its times stay exact.
        if (t.pending[0].dts != t.end_dts && !t.deltas.empty() &&
            t.deltas.back().second + (t.pending[0].dts - t.end_dts) > 0) {
            const uint32_t real = (uint32_t)(t.deltas.back().second + (t.pending[0].dts - t.end_dts));
            if (--t.deltas.back().first == 0) t.deltas.pop_back();
            if (!t.deltas.empty() && t.deltas.back().second == real) t.deltas.back().first++;
            else m->index_lost |= !t.deltas.push_back({1, real});
            t.end_dts = t.pending[0].dts;
        }
        m->index_lost |= !t.chunks.push_back(Chunk{m->end + track_start[i], (uint32_t)counts[i]});
        for (size_t s = 0; s < counts[i]; s++) {
            const PendingSample& p = t.pending[s];
            const uint32_t duration = mp4_sample_duration(t, s);
            m->index_lost |= !t.sizes.push_back(p.size);
            if (!t.deltas.empty() && t.deltas.back().second == duration) t.deltas.back().first++;
            else m->index_lost |= !t.deltas.push_back({1, duration});
            if (!t.offsets.empty() && t.offsets.back().second == p.cts_offset) t.offsets.back().first++;
            else m->index_lost |= !t.offsets.push_back({1, p.cts_offset});
            t.any_cts_offset |= p.cts_offset != 0;
            t.negative_cts_offset |= p.cts_offset < 0;
            if (p.sync) m->index_lost |= !t.sync_samples.push_back((uint32_t)t.sizes.size());
            t.end_dts = p.dts + duration;
            if (i == 0) reference_duration += duration;
        }
        if (i == 0) {
            reference_key = t.pending[0].sync;
            reference_first = t.pending[0].dts + t.pending[0].cts_offset;
        }
    }
    m->end += fragment_bytes;
    m->good_end = m->end;
    m->fragments++;
    m->fragment_cut = end_seconds;
    mp4_update_sidx(m, fragment_bytes, reference_duration, reference_key, reference_first);
    mp4_update_duration(m);

    // Keep the held-back samples, moved to the front of the data.
    for (int i = 0; i < m->track_count; i++) {
        std::vector<PendingSample>& pending = m->tracks[i].pending;
        pending.erase(pending.begin(), pending.begin() + (std::ptrdiff_t)counts[i]);
    }
    // Held-back samples in the order of their data, so that no move overwrites one not yet
    // moved. Each track's samples are in data order already: the tracks' runs are merged.
    size_t used = 0;
    size_t next[MP4_MAX_TRACKS] = {};
    while (true) {
        PendingSample* first = nullptr;
        int from = -1;
        for (int i = 0; i < m->track_count; i++) {
            std::vector<PendingSample>& pending = m->tracks[i].pending;
            if (next[i] < pending.size() && (!first || pending[next[i]].offset < first->offset)) {
                first = &pending[next[i]];
                from = i;
            }
        }
        if (!first) break;
        memmove(m->data + used, m->data + first->offset, first->size);
        first->offset = used;
        used += first->size;
        next[from]++;
    }
    m->data_used = used;
    return !m->failed;
}

// Writes the final moov and switches the file over to it. The order keeps the file
// playable if the program dies at any point: everything new is written where the file does
// not look yet (inside a free box, or past its end), and the switch is one small write.
bool mp4_place_index(Mp4Mux* m, int64_t end_limit) {
    Bytes moov;
    moov.v.reserve(64 * 1024);
    mp4_build_final_moov(m, &moov, end_limit);
    const int64_t moov_size = (int64_t)moov.v.size();
    const int64_t room = m->region_size - MDAT_HEADER_BYTES;
    const int64_t filler = room - moov_size;
    const bool fits = filler == 0 || filler >= 8;
    const int64_t mdat_at = m->region_at + room;
    uint8_t mdat[MDAT_HEADER_BYTES];
    put_be32(mdat, 1);  // the 64-bit size follows
    memcpy(mdat + 4, "mdat", 4);
    put_be64(mdat + 8, (uint64_t)(m->end - mdat_at));

    // The live index goes first: the switch must not meet a half-rewritten one.
    const bool sidx_was_live = m->sidx_state == 1;
    if (sidx_was_live && !mp4_write_at(m, "free", 4, m->region_at + 4)) return false;
    if (fits) {
        bool ok = mp4_write_at(m, moov.v.data() + 8, (size_t)moov_size - 8, m->region_at + 8);
        if (ok && filler > 0) {
            uint8_t free_box[8];
            put_be32(free_box, (uint32_t)filler);
            memcpy(free_box + 4, "free", 4);
            ok = mp4_write_at(m, free_box, 8, m->region_at + moov_size);
        }
        ok = ok && mp4_write_at(m, mdat, sizeof mdat, mdat_at) && mp4_sync(m);
        if (!ok) return false;
    } else {
        if (!mp4_write_at(m, moov.v.data(), (size_t)moov_size, m->end) || !mp4_sync(m)) {
            // No room for it: the file stays fragmented (its index back on) and plays as such.
            output_file_truncate(m->file, m->end);
            m->failed = false;
            if (sidx_was_live) mp4_write_at(m, "sidx", 4, m->region_at + 4);
            m->failed = true;
            return false;
        }
        if (!mp4_write_at(m, mdat, sizeof mdat, mdat_at) || !mp4_sync(m)) return false;
    }
    // The switch: the initial moov becomes free space and the room's header becomes the
    // complete moov (or free space up to the mdat), in one write of a few hundred bytes.
    std::vector<uint8_t> head(m->init_moov);
    memcpy(head.data() + 4, "free", 4);
    uint8_t room_header[8];
    put_be32(room_header, (uint32_t)(fits ? moov_size : room));
    memcpy(room_header + 4, fits ? "moov" : "free", 4);
    head.insert(head.end(), room_header, room_header + 8);
    if (!mp4_write_at(m, head.data() + 4, head.size() - 4, m->init_moov_at + 4)) return false;
    m->placement = fits ? 1 : 2;
    return mp4_sync(m);
}

}  // namespace

int64_t mp4_mux_reserve_for(int32_t fps, int32_t audio_tracks, int64_t video_bitrate) {
    // Index bytes per second: a size per sample, a chunk offset and sample-to-chunk entry
    // per fragment and track, a live index entry per fragment.
    const double per_second = fps * 4.0 + audio_tracks * (48000.0 / 1024.0) * 4.0 +
                              (1 + audio_tracks) * (20.0 / FRAGMENT_SECONDS) + SIDX_ENTRY_BYTES / FRAGMENT_SECONDS;
    int64_t room = (int64_t)(per_second * 600);
    room = std::min(room, video_bitrate / 16);
    room = std::clamp<int64_t>(room, 32 << 10, 2 << 20);
    return (room + 4095) & ~(int64_t)4095;
}

Mp4Mux* mp4_mux_create(OutputFile* file, const Mp4TrackInfo* infos, int track_count, int64_t reserve_bytes) {
    if (!file || !infos || track_count <= 0 || track_count > MP4_MAX_TRACKS ||
        reserve_bytes < SIDX_HEADER_BYTES + MDAT_HEADER_BYTES + 8)
        return nullptr;
    Mp4Mux* m = new (std::nothrow) Mp4Mux{};
    if (!m) return nullptr;
    m->file = file;
    m->track_count = track_count;
    m->creation_time = (uint64_t)time(nullptr) + MP4_EPOCH_OFFSET;
    m->data = static_cast<uint8_t*>(malloc(FRAGMENT_DATA_BYTES));
    bool ok = m->data != nullptr;
    for (int i = 0; ok && i < track_count; i++) {
        Mp4Track& t = m->tracks[i];
        t.info = infos[i];
        t.id = (uint32_t)i + 1;
        t.last_dts = -1;
        t.first_dts = -1;
        snprintf(t.name, sizeof t.name, "%s", infos[i].name ? infos[i].name : "");
        t.info.name = t.name;
        ok = t.info.timescale > 0 && t.info.default_duration > 0 && t.info.priming >= 0 && infos[i].config &&
             infos[i].config_size > 0;
        if (!ok) break;
        t.config.assign(infos[i].config, infos[i].config + infos[i].config_size);
        t.info.config = nullptr;
        t.pending.reserve(FRAGMENT_SAMPLES);
        Bytes entry;
        ok = mp4_sample_entry(&t, &entry) && entry.depth == 0;
        t.sample_entry = std::move(entry.v);
    }
    if (!ok) {
        mp4_mux_free(m);
        return nullptr;
    }
    m->moof.v.reserve(FRAGMENT_SAMPLES * MP4_MAX_TRACKS * 16 + 1024);
    m->spans.reserve(FRAGMENT_SAMPLES * MP4_MAX_TRACKS + 2);

    Bytes head;
    head.begin("ftyp");
    head.tag("isom");
    head.u32(512);
    for (const char* brand : {"isom", "iso2", "iso6", "avc1", "mp41"}) head.tag(brand);
    head.end();
    m->init_moov_at = (int64_t)head.v.size();
    size_t mehd_field = 0;
    Bytes moov;
    if (!mp4_build_init_moov(m, &moov, &mehd_field)) {
        mp4_mux_free(m);
        return nullptr;
    }
    m->init_moov = moov.v;
    m->mehd_at = m->init_moov_at + (int64_t)mehd_field;
    head.bytes(moov.v.data(), moov.v.size());
    m->region_at = (int64_t)head.v.size();
    m->region_size = reserve_bytes;
    m->sidx_capacity = std::min<int64_t>((reserve_bytes - SIDX_HEADER_BYTES) / SIDX_ENTRY_BYTES, 0xFFFF);
    head.u32((uint32_t)reserve_bytes);
    head.tag("free");
    // The room is written out (not left as a hole) so that finishing can use it on a full disk.
    if (mp4_write_at(m, head.v.data(), head.v.size(), 0)) {
        static const uint8_t zeros[64 * 1024] = {};
        int64_t at = m->region_at + 8, left = reserve_bytes - 8;
        while (left > 0 && !m->failed) {
            size_t n = (size_t)std::min<int64_t>(left, sizeof zeros);
            mp4_write_at(m, zeros, n, at);
            at += (int64_t)n;
            left -= (int64_t)n;
        }
    }
    m->end = m->region_at + reserve_bytes;
    if (!m->failed) m->good_end = m->end;
    return m;
}

bool mp4_mux_write_sample(Mp4Mux* m, int track, const uint8_t* data, int32_t size, int64_t dts, int32_t cts_offset,
                          bool sync) {
    if (!m || m->failed || track < 0 || track >= m->track_count || !data || size <= 0) return false;
    Mp4Track& t = m->tracks[track];
    const int64_t media = dts + t.info.priming;
    if (media < 0 || media <= t.last_dts) return false;
    const size_t stored =
        t.info.kind == MP4_TRACK_H264 ? h264_stored_size(data, (size_t)size) : (size_t)size;
    if (stored == 0 || stored > FRAGMENT_DATA_BYTES || stored > UINT32_MAX) return false;

    if (t.pending.size() >= FRAGMENT_SAMPLES || m->data_used + stored > FRAGMENT_DATA_BYTES) mp4_flush(m, false);
    // Still no room (the held-back samples are large, or wait for a lagging track): write
    // everything now.
    if (t.pending.size() >= FRAGMENT_SAMPLES || m->data_used + stored > FRAGMENT_DATA_BYTES) mp4_flush(m, true);
    if (m->failed) return false;

    uint8_t* out = m->data + m->data_used;
    if (t.info.kind == MP4_TRACK_H264) h264_store(data, (size_t)size, out);
    else memcpy(out, data, (size_t)size);
    t.pending.push_back(PendingSample{m->data_used, (uint32_t)stored, media, cts_offset, sync});
    m->data_used += stored;
    t.last_dts = media;

    // The first fragment waits for the first track (the video) to have a sample to write: a
    // file then never starts with sound alone, and the live index has its time anchor.
    const bool anchored = m->fragments > 0 || m->tracks[0].pending.size() >= 2;
    if (anchored && mp4_fragment_cut(m) >= m->fragment_cut + FRAGMENT_SECONDS) mp4_flush(m, false);
    return !m->failed;
}

bool mp4_mux_finish(Mp4Mux* m, double end_seconds) {
    if (!m) return false;
    if (!m->failed) mp4_flush(m, true);
    const bool lost = m->failed;
    if (m->failed) {
        // A fragment that did not get written whole is cut off; what is left plays.
        output_file_truncate(m->file, m->good_end);
        m->end = m->good_end;
        m->failed = false;
    }
    if (m->fragments == 0 || m->index_lost) return false;
    const int64_t end_limit = end_seconds > 0 ? (int64_t)std::ceil(end_seconds * MOVIE_TIMESCALE) : 0;
    const bool indexed = mp4_place_index(m, end_limit);
    return indexed && !lost;
}

bool mp4_mux_failed(const Mp4Mux* m) { return !m || m->failed; }

int32_t mp4_mux_fragments(const Mp4Mux* m) { return m ? m->fragments : 0; }

int64_t mp4_mux_samples(const Mp4Mux* m, int track) {
    if (!m || track < 0 || track >= m->track_count) return 0;
    return (int64_t)m->tracks[track].sizes.size();
}

int mp4_mux_index_placement(const Mp4Mux* m) { return m ? m->placement : 0; }

void mp4_mux_free(Mp4Mux* m) {
    if (!m) return;
    free(m->data);
    delete m;
}
