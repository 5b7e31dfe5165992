// Frame composition of the recording: resampling the zoom camera's view into the output frame,
// the pointer dot, the click ring and the webcam picture-in-picture tile. Recording thread (and
// the desktop preview, which only uses pip_size and render_pip_tile); no SDL, no OS calls.
#pragma once
#include <cstdint>

#include "recorder/zoom_camera.h"

// Images are 0xAARRGGBB words (bytes B, G, R, A in memory), rows top first. Unless a stride
// is given they are packed without gaps. Channel results are rounded (x + 0.5, truncated).

// Camera pictures larger than this many pixels (1920 x 1080) are never shown in a recording.
inline constexpr int64_t PIP_MAX_PICTURE_PIXELS = 2073600;

// Buffers the fast routines need: column and row tables and a small cache of horizontally
// filtered source rows. Built once per recording for the largest output (or tile) size, so the
// per-frame paths allocate nothing. One scratch per thread; the routines are not reentrant on
// the same scratch.
struct ComposeScratch {
    int cap_w = 0, cap_h = 0;  // largest output width/height served by the fast path
    int32_t* col_a = nullptr;  // per output column: first source column of the pair, tap a
    int32_t* col_b = nullptr;  // the same for tap b (four-tap average only)
    int16_t* wx_a = nullptr;   // per output column: its weight, repeated for the 4 channels
    int16_t* wx_b = nullptr;
    int32_t* row_a = nullptr;  // per output row: two source rows and the weight, tap a ...
    int32_t* row_b = nullptr;  // ... and tap b; 3 entries per row (r0, r1, weight)
    int16_t* cache = nullptr;  // 4 rows of cap_w filtered pixels, 4 lanes each
    int32_t cache_row[4] = {-1, -1, -1, -1};
    uint32_t cache_used[4] = {0, 0, 0, 0};
    void* block = nullptr;     // the one allocation behind every pointer above
    // What the view's tables were last built for: a view that stays put (the pointer resting)
    // reuses them. A webcam tile builds its own tables over them and clears view_tables.
    bool view_tables = false;
    ViewRect tables_view{};
    int32_t tables_key[8] = {};  // the part's x, y, w, h, the image's w, h, the output's w, h
    bool force_scalar = false; // tests and benchmarks: run the portable fixed-point code
    bool force_sse2 = false;   // tests and benchmarks: the SSE2 code even where AVX2 would run
};

// Allocates the scratch for outputs up to max_w x max_h (the recording's outW x outH; tiles
// are never larger). Returns false when memory is short (the caller reports "OUT OF MEMORY").
// Calling it again frees what was held first.
bool compose_scratch_init(ComposeScratch* scratch, int max_w, int max_h);
void compose_scratch_free(ComposeScratch* scratch);

// Bilinear sample at (x, y): packed 0x00RRGGBB (alpha byte 0). Positions outside the image
// are clamped to the edge pixels. w and h must be positive.
uint32_t sample_bilinear(const uint32_t* img, int w, int h, float x, float y);

// Fills all of out (out_w x out_h, packed) with the view rectangle of src (src_w x src_h,
// packed) resampled: one bilinear sample per pixel, or the average of four when the view is
// shrunk by 1.5 or more horizontally. Alpha is 0xFF everywhere. A non-finite or empty view, or
// a null src, gives black. Results are within 1 per channel of the plain float computation
// (exact for whole-pixel copies and 2:1 box reductions). A null scratch, or an output larger
// than it was made for, still works through a slower portable path.
void scale_view(ComposeScratch* scratch, const uint32_t* src, int src_w, int src_h, ViewRect view, uint32_t* out,
                int out_w, int out_h);

// A rectangle of an image, in whole pixels.
struct ImageRect {
    int32_t x, y, w, h;
};

// The part of a src_w x src_h image that scale_view reads for a view, widened by margin pixels
// on each side and clipped to the image (at least 2 x 2 where the image has that much). Reading
// only this part, scale_view_part gives exactly the pixels scale_view gives from the whole image.
// A non-finite or empty view needs the whole image.
ImageRect scale_view_footprint(ViewRect view, int src_w, int src_h, int margin);

// scale_view on a part of the image: `part` holds the rectangle pr of a src_w x src_h image, rows
// `stride` pixels apart, and nothing outside it is read. Positions are computed and clamped in
// whole-image coordinates as scale_view does; where the view reaches past the part (it does not
// when pr covers scale_view_footprint) the part's edge pixels stand in.
void scale_view_part(ComposeScratch* scratch, const uint32_t* part, int stride, ImageRect pr, int src_w, int src_h,
                     ViewRect view, uint32_t* out, int out_w, int out_h);

// scale_view_part in bands of rows, so that each band can be finished (overlays, conversion)
// while it is still in the cache. scale_view_plan works out the frame's sampling once (in the
// scratch, which the plan then belongs to); scale_view_rows fills output rows [row0, row1) into
// `band` (row row0 first, out_w pixels a row). Bands given top to bottom, of any heights, give exactly
// scale_view_part's pixels. The plan holds on to `part`, which must stay until the last band, and
// nothing else may use the scratch in between (render_pip_tile does: a tile comes first).
struct ViewScalePlan {
    enum How { black, copy, box, plain, tables } how;
    const uint32_t* part;  // copy and box: the view's top-left pixel
    int stride;
    ImageRect pr;
    int src_w, src_h;
    ViewRect view;
    int out_w, out_h;
    bool four;
};
ViewScalePlan scale_view_plan(ComposeScratch* scratch, const uint32_t* part, int stride, ImageRect pr, int src_w,
                              int src_h, ViewRect view, int out_w, int out_h);
void scale_view_rows(ComposeScratch* scratch, const ViewScalePlan& plan, uint32_t* band, int row0, int row1);

// Blends a filled disc (filled) or a ring of the given thickness (not filled) centred at
// (cx, cy) into img with colour rgb (0xRRGGBB) and alpha; touched pixels get alpha 0xFF. Only
// the bounding square is visited and nothing outside the image is written, wherever the centre
// lies. alpha <= 0 does nothing.
void draw_disc(uint32_t* img, int w, int h, float cx, float cy, float radius, float thickness, uint32_t rgb,
               float alpha, bool filled);

struct PipSize {
    int w, h;
};
// Tile size for a reference width (the output width) and a camera picture: round tiles are
// squares of 20 % of the reference, rectangles 22 % wide with the camera's aspect; both sides
// even and at least 8.
PipSize pip_size(int reference_w, int cam_w, int cam_h, bool round);

// Fills tile (tw x th, packed) with premultiplied-alpha pixels: the camera picture (cam_w x
// cam_h, cam_stride pixels per row; cropped to its centred square for a round tile) framed
// by a dark grey border of max(0.6, s) x 3 pixels, anti-aliased when round. Pixels outside the
// circle are 0. Within 1 per channel of the plain float computation. cam_w, cam_h, tw, th must
// be positive. The scratch may be null (slower path).
void render_pip_tile(ComposeScratch* scratch, uint32_t* tile, int tw, int th, const uint32_t* cam, int cam_w,
                     int cam_h, int cam_stride, bool round, float s);

// Blends a premultiplied tile into out at (x, y): out = min(255, out x (255 - A) / 255 + tile)
// per channel in integers, alpha 0xFF; pixels with A = 0 leave out untouched. The part of the
// tile outside out is cut off.
void pip_blend(uint32_t* out, int out_w, int out_h, const uint32_t* tile, int tw, int th, int x, int y);

// The last left click, for the expanding ring. time is seconds since the recording's clock
// origin, -1 when there is no mark; x, y are monitor-relative.
struct ClickMark {
    float time;
    float x, y;
    bool was_down;  // the left button at the previous produced frame
};
void click_mark_reset(ClickMark* click);
// Click detection for one produced frame: a left button down now and up at the previous frame
// starts a new mark at the pointer. (compose_click_ring does this itself; a frame composed from
// a copy of a mark already updated here detects nothing twice.)
void click_mark_detect(ClickMark* click, float elapsed, float mouse_x, float mouse_y, bool left_down);

// What the overlays of one frame read. Times are seconds since the recording's clock origin;
// pointer coordinates are monitor-relative. cam is the copied webcam picture or null (no tile).
struct FrameOverlays {
    float elapsed;
    float mouse_x, mouse_y;
    bool left_down;    // sampled once per produced frame
    bool clicks;       // the clicks setting, read this frame
    bool pip;          // draw the webcam tile (pip on and the camera lock exists)
    bool round;        // the round setting, read this frame
    const uint32_t* cam;
    int cam_w, cam_h, cam_stride;
};

// The overlay steps after scale_view, in order: click detection, click ring, pointer dot,
// webcam tile. tile is scratch of out_w x out_h pixels. Z = out_w / view.w maps monitor pixels
// into the frame; s = out_w / 1920 scales the overlays.
void compose_frame_overlays(ComposeScratch* scratch, ClickMark* click, uint32_t* out, int out_w, int out_h,
                            ViewRect view, const FrameOverlays& in, uint32_t* tile);

// compose_frame_overlays in bands of rows, beside scale_view_rows. compose_overlays_plan does
// the frame's own work once: click detection, the ring's age, rendering the webcam tile into
// `tile` (before the frame's scale_view_plan: they share the scratch). compose_overlays_rows
// then draws the part of every overlay that falls in rows [row0, row1) of the out_w x out_h frame
// into `band`, which holds those rows (row row0 first); bands given in any order and sizes give
// exactly compose_frame_overlays's pixels.
struct OverlayPlan {
    bool ring;
    float ring_x, ring_y, ring_radius, ring_alpha;
    bool dot;
    float dot_x, dot_y, dot_radius;
    bool pip;
    int pip_x, pip_y, pip_w, pip_h;
};
OverlayPlan compose_overlays_plan(ComposeScratch* scratch, ClickMark* click, int out_w, int out_h, ViewRect view,
                                  const FrameOverlays& in, uint32_t* tile);
void compose_overlays_rows(const OverlayPlan& plan, uint32_t* band, int out_w, int out_h, const uint32_t* tile,
                           int row0, int row1);

// The single steps, for callers that need only one (and for tests).
void compose_click_ring(ClickMark* click, uint32_t* out, int out_w, int out_h, ViewRect view, float elapsed,
                        float mouse_x, float mouse_y, bool left_down, bool clicks);
void compose_pointer_dot(uint32_t* out, int out_w, int out_h, ViewRect view, float mouse_x, float mouse_y);
// Returns true when a tile was drawn.
bool compose_pip(ComposeScratch* scratch, uint32_t* out, int out_w, int out_h, const uint32_t* cam, int cam_w,
                 int cam_h, int cam_stride, bool round, uint32_t* tile);
