// The 2-D drawing layer over an SDL renderer: geometry batch, drawing-state stack, clip and
// offscreen layers faded with the dissolve mask. Main thread (the thread owning the renderer).
#pragma once
#include <SDL.h>
#include <cstdint>

// Logical rectangle. Contains a point when x >= left, y >= top, x < left + w, y < top + h.
struct RectF {
    float x, y, w, h;
};

// Straight-alpha colour, channels 0..1 (clamped when turned into bytes).
struct Rgba {
    float r, g, b, a;
};

inline bool rect_contains(const RectF& r, float x, float y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// Channel 0..1 to a byte: clamped, x 255 + 0.5 truncated; NaN gives 0.
uint8_t colour_byte(float v);

constexpr int CANVAS_MAX_VERTICES = 8192;
constexpr int CANVAS_MAX_INDICES = 24576;
constexpr int CANVAS_MASK_LEVELS = 12;
constexpr int CANVAS_LAYER_REGISTRY = 32;
constexpr int CANVAS_MAX_SAVED = 4;
constexpr int CANVAS_MAX_LAYERS = 4;
constexpr int LAYER_MAX_SIZE = 16384;

struct CanvasState {
    float origin_x, origin_y;  // pixel position of logical (0, 0)
    float scale;               // pixels per logical unit, > 0
    float opacity;             // 0..1, multiplies every alpha
    uint8_t additive;          // nonzero: SDL_BLENDMODE_ADD
    uint8_t clip_on;
    RectF clip;                // logical units of this state
};

struct Layer {
    SDL_Texture* texture;  // render target; null = none
    int32_t width, height; // pixels
};

struct CanvasSdlState {
    SDL_Texture* target;
    SDL_Rect viewport;
    SDL_Rect clip;
    int32_t clip_enabled;
    float scale_x, scale_y;
    int32_t blend;
    uint8_t r, g, b, a;
};

struct CanvasLayerEntry {
    SDL_Texture* previous_target;
    float origin_x, origin_y;
    uint8_t clip_on;
    float clip[4];
};

struct CanvasRegistrySlot {
    SDL_Texture* texture;
    int32_t generation;
};

struct Canvas {
    SDL_Renderer* renderer;
    SDL_Texture* white;
    SDL_Texture* masks[CANVAS_MASK_LEVELS];
    SDL_BlendMode mode_premultiplied;
    SDL_BlendMode mode_mask;
    bool premultiplied_ok;
    bool mask_ok;
    int32_t generation;
    CanvasRegistrySlot layer_registry[CANVAS_LAYER_REGISTRY];
    int32_t registry_next;
    int32_t depth;
    CanvasState current;
    CanvasState saved[CANVAS_MAX_SAVED];
    CanvasSdlState sdl_saved;
    CanvasLayerEntry layers[CANVAS_MAX_LAYERS];
    int32_t layer_depth;
    uint8_t batch_additive;
    int32_t vertex_count, index_count;
    SDL_Vertex vertices[CANVAS_MAX_VERTICES];
    int32_t indices[CANVAS_MAX_INDICES];
};

Canvas* canvas_create(SDL_Renderer* renderer);
void canvas_destroy(Canvas* canvas);

// Drawing whose picture is still moving (an ease, a spring, a fade, a pulse) asks for another
// frame; the main loop then draws again at the display's pace, and otherwise waits for
// something to happen. Main thread.
void draw_request_frame();
// Whether another frame was asked for since the last call (and forgets it).
bool draw_take_frame_request();
// After SDL_RENDER_TARGETS_RESET / SDL_RENDER_DEVICE_RESET: drops the batch, rebuilds textures.
void canvas_device_reset(Canvas* canvas);

void canvas_begin(Canvas* canvas, float origin_x, float origin_y, float scale);
void canvas_end(Canvas* canvas);
void canvas_flush(Canvas* canvas);
void canvas_set_clip(Canvas* canvas, const RectF* clip);
void canvas_set_origin(Canvas* canvas, float x, float y);
float canvas_scale(const Canvas* canvas);
float canvas_snap_x(const Canvas* canvas, float x);
void canvas_set_additive(Canvas* canvas, bool on);
void canvas_set_opacity(Canvas* canvas, float opacity);

int layer_prepare(Canvas* canvas, Layer* layer, int width, int height);
void layer_release(Layer* layer);
void canvas_begin_layer(Canvas* canvas, Layer* layer, const Rgba* clear);
void canvas_end_layer(Canvas* canvas);
void canvas_dissolve_layer(Canvas* canvas, Layer* layer, int level, float cell);
void canvas_draw_layer(Canvas* canvas, Layer* layer, float x, float y);

// Room for a shape in the batch (flushing as needed); false when the request can never fit.
bool canvas_reserve(Canvas* canvas, int vertex_count, int index_count);
