// Canvas: batch, state stack, clip, layers and dissolve masks over an SDL renderer.
// Main thread only; nothing here allocates after canvas_create except layer/mask textures.
#include "draw/canvas.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "draw/dissolve.h"

namespace {

// Collects coloured triangles in one fixed batch and sends them to the SDL renderer, within nested
// passes and offscreen layers. canvas_reserve makes room and fixes the batch's blend mode;
// canvas_flush draws what has gathered. Queued shapes reach the renderer late, so code that
// changes the clip or the target, or copies a texture, flushes first. The outermost canvas_begin
// saves the renderer's state and its canvas_end puts it back, while nested passes save the canvas
// state. Layers hold premultiplied colour, can be thinned by dissolve masks, and are rebuilt after
// a device reset.
float snap(float v) { return SDL_floorf(v + 0.5f); }

// A white texel leaves vertex colours unchanged, so plain shapes can go through the textured
// geometry call.
bool make_white(Canvas* c) {
    c->white = SDL_CreateTexture(c->renderer, SDL_PIXELFORMAT_ARGB8888,
                                 SDL_TEXTUREACCESS_STATIC, 1, 1);
    if (!c->white) return false;
    const uint32_t pixel = 0xFFFFFFFFu;
    SDL_UpdateTexture(c->white, nullptr, &pixel, 4);
    SDL_SetTextureBlendMode(c->white, SDL_BLENDMODE_BLEND);
    return true;
}

// SDL refuses a custom blend mode that the renderer does not support, so setting each one on the
// white texture serves as the test. The last call puts the normal mode back.
void probe_blend_modes(Canvas* c) {
    c->premultiplied_ok = false;
    c->mask_ok = false;
    if (!c->white) return;
    c->premultiplied_ok = SDL_SetTextureBlendMode(c->white, c->mode_premultiplied) == 0;
    c->mask_ok = SDL_SetTextureBlendMode(c->white, c->mode_mask) == 0;
    SDL_SetTextureBlendMode(c->white, SDL_BLENDMODE_BLEND);
}

void destroy_textures(Canvas* c) {
    if (c->white) SDL_DestroyTexture(c->white);
    c->white = nullptr;
    for (SDL_Texture*& m : c->masks) {
        if (m) SDL_DestroyTexture(m);
        m = nullptr;
    }
}

// Rounds both edges rather than position and size, so neighbouring clips meet without a gap: x =
// 10.3, w = 10.3 at scale 1 gives pixels 10 to 21, and a clip starting at 20.6 begins at 21.
void apply_clip(Canvas* c) {
    const CanvasState& s = c->current;
    if (s.clip_on) {
        float x0 = snap(s.clip.x * s.scale + s.origin_x);
        float y0 = snap(s.clip.y * s.scale + s.origin_y);
        float x1 = snap((s.clip.x + s.clip.w) * s.scale + s.origin_x);
        float y1 = snap((s.clip.y + s.clip.h) * s.scale + s.origin_y);
        SDL_Rect r{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
        if (r.w < 0) r.w = 0;
        if (r.h < 0) r.h = 0;
        SDL_RenderSetClipRect(c->renderer, &r);
    } else {
        SDL_RenderSetClipRect(c->renderer, nullptr);
    }
}

// The canvas works out device pixels itself, so a renderer scale or viewport would apply on top of
// that.
void neutral_transform(Canvas* c) {
    SDL_RenderSetScale(c->renderer, 1.0f, 1.0f);
    SDL_RenderSetViewport(c->renderer, nullptr);
}

// The flush comes while the layer is still the target; later, its last shapes would land on the
// previous one. Origin and clip return to their values from before the layer, but scale, opacity
// and blend choice stay as they were set inside it.
void close_layer(Canvas* c) {
    canvas_flush(c);
    c->layer_depth--;
    const CanvasLayerEntry& e = c->layers[c->layer_depth];
    SDL_SetRenderTarget(c->renderer, e.previous_target);
    neutral_transform(c);
    c->current.origin_x = e.origin_x;
    c->current.origin_y = e.origin_y;
    c->current.clip_on = e.clip_on;
    c->current.clip = RectF{e.clip[0], e.clip[1], e.clip[2], e.clip[3]};
    apply_clip(c);
}

// Makes the 32 x 32 mask of one level: alpha 255 where a cell's rank lies below the threshold, 0
// elsewhere. It is cached in masks until the textures are destroyed. If the blend mode is refused,
// mask_ok goes false and later dissolves do nothing.
bool build_mask(Canvas* c, int level) {
    uint32_t pixels[32 * 32];
    int t = dissolve_threshold(level);
    for (int i = 0; i < 32 * 32; ++i)
        pixels[i] = dissolve_rank(i) < t ? 0xFFFFFFFFu : 0x00FFFFFFu;
    SDL_Texture* tex = SDL_CreateTexture(c->renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_STATIC, 32, 32);
    if (!tex) return false;
    SDL_UpdateTexture(tex, nullptr, pixels, 128);
    SDL_SetTextureScaleMode(tex, SDL_ScaleModeNearest);
    if (SDL_SetTextureBlendMode(tex, c->mode_mask) != 0) {
        SDL_DestroyTexture(tex);
        c->mask_ok = false;
        return false;
    }
    c->masks[level] = tex;
    return true;
}

}  // namespace

uint8_t colour_byte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v > 1.0f) v = 1.0f;
    // Rounds to nearest: 0.5 gives 128, and 1 gives 255.
    return uint8_t(v * 255.0f + 0.5f);
}

namespace {
bool g_frame_requested;
}

void draw_request_frame() { g_frame_requested = true; }

// Reading clears the flag, so several requests between two reads count as one; whoever needs
// continuous frames must ask again while drawing.
bool draw_take_frame_request() {
    const bool requested = g_frame_requested;
    g_frame_requested = false;
    return requested;
}

// calloc leaves the counts, depths, masks and layer registry empty. The renderer is borrowed:
// canvas_destroy does not destroy it.
Canvas* canvas_create(SDL_Renderer* renderer) {
    if (!renderer) return nullptr;
    Canvas* c = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
    if (!c) return nullptr;
    c->renderer = renderer;
    // Adds the source colour as it is and fades the target by the source alpha. Shapes blended
    // onto a transparent layer are already multiplied by their alpha: half-opaque white is stored
    // as 0.5 with alpha 0.5. Normal blending would multiply again and show 0.25 over black.
    c->mode_premultiplied = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    // The source adds no colour; it multiplies the target's colour and alpha by its own alpha, so
    // mask cells of alpha 0 erase and those of 255 keep.
    c->mode_mask = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ZERO, SDL_BLENDFACTOR_SRC_ALPHA, SDL_BLENDOPERATION_ADD,
        SDL_BLENDFACTOR_ZERO, SDL_BLENDFACTOR_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    if (!make_white(c)) {
        std::free(c);
        return nullptr;
    }
    probe_blend_modes(c);
    c->current.scale = 1.0f;
    c->current.opacity = 1.0f;
    return c;
}

// Call it while the renderer still exists, since the textures belong to it. Layers are owned by
// their holders and are freed with layer_release.
void canvas_destroy(Canvas* canvas) {
    if (!canvas) return;
    destroy_textures(canvas);
    std::free(canvas);
}

// Drops the queued geometry and makes the white texture anew; masks come back when next needed.
// The raised generation makes layer_prepare replace layer textures from before the reset.
void canvas_device_reset(Canvas* canvas) {
    if (!canvas) return;
    canvas->vertex_count = 0;
    canvas->index_count = 0;
    destroy_textures(canvas);
    canvas->generation++;
    make_white(canvas);
    probe_blend_modes(canvas);
}

// The counts go to zero even when nothing could be drawn, so the batch can be filled again in any
// case.
void canvas_flush(Canvas* canvas) {
    if (!canvas) return;
    if (canvas->index_count > 0 && canvas->white) {
        SDL_SetTextureBlendMode(canvas->white,
                                canvas->batch_additive ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
        SDL_RenderGeometry(canvas->renderer, canvas->white, canvas->vertices,
                           canvas->vertex_count, canvas->indices, canvas->index_count);
    }
    canvas->vertex_count = 0;
    canvas->index_count = 0;
}

// May flush, which sets vertex_count back to 0, so a caller must work out its indices from the
// count read after this call. A request larger than the whole buffer is refused before anything is
// flushed.
bool canvas_reserve(Canvas* canvas, int vertex_count, int index_count) {
    if (!canvas) return false;
    if (vertex_count > CANVAS_MAX_VERTICES || index_count > CANVAS_MAX_INDICES ||
        vertex_count < 0 || index_count < 0)
        return false;
    // One draw call has one blend mode, so a switch between normal and additive ends the batch.
    if (canvas->index_count > 0 && canvas->batch_additive != canvas->current.additive)
        canvas_flush(canvas);
    if (canvas->vertex_count + vertex_count > CANVAS_MAX_VERTICES ||
        canvas->index_count + index_count > CANVAS_MAX_INDICES)
        canvas_flush(canvas);
    canvas->batch_additive = canvas->current.additive;
    return true;
}

void canvas_begin(Canvas* canvas, float origin_x, float origin_y, float scale) {
    if (!canvas) return;
    if (!(scale > 0.0f)) scale = 1.0f;
    SDL_Renderer* r = canvas->renderer;
    // The outermost pass records what the caller had set on the renderer, for canvas_end to
    // restore.
    if (canvas->depth <= 0) {
        CanvasSdlState& s = canvas->sdl_saved;
        s.target = SDL_GetRenderTarget(r);
        SDL_RenderGetScale(r, &s.scale_x, &s.scale_y);
        SDL_RenderGetViewport(r, &s.viewport);
        s.clip_enabled = SDL_RenderIsClipEnabled(r) ? 1 : 0;
        SDL_RenderGetClipRect(r, &s.clip);
        SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
        if (SDL_GetRenderDrawBlendMode(r, &mode) != 0) mode = SDL_BLENDMODE_BLEND;
        s.blend = int32_t(mode);
        SDL_GetRenderDrawColor(r, &s.r, &s.g, &s.b, &s.a);
        neutral_transform(canvas);
        SDL_RenderSetClipRect(r, nullptr);
        canvas->layer_depth = 0;
        canvas->depth = 0;
    } else {
        // The parent's shapes must be drawn under the parent's clip before this pass replaces it.
        // The state of depth n goes to saved[n - 1], where canvas_end looks for it.
        canvas_flush(canvas);
        int old = canvas->depth;
        if (old >= 1 && old <= CANVAS_MAX_SAVED) canvas->saved[old - 1] = canvas->current;
    }
    canvas->depth++;
    CanvasState& st = canvas->current;
    st.origin_x = origin_x;
    st.origin_y = origin_y;
    st.scale = scale;
    st.opacity = 1.0f;
    st.additive = 0;
    st.clip_on = 0;
    // Removes the parent's clip from the renderer: a nested pass starts unclipped. The outermost
    // pass has already done so above.
    if (canvas->depth > 1) apply_clip(canvas);
}

void canvas_end(Canvas* canvas) {
    if (!canvas || canvas->depth <= 0) return;
    canvas_flush(canvas);
    canvas->depth--;
    if (canvas->depth >= 1) {
        if (canvas->depth <= CANVAS_MAX_SAVED) canvas->current = canvas->saved[canvas->depth - 1];
        apply_clip(canvas);
        return;
    }
    while (canvas->layer_depth > 0) close_layer(canvas);
    SDL_Renderer* r = canvas->renderer;
    const CanvasSdlState& s = canvas->sdl_saved;
    // The target comes first because SDL changes scale, viewport and clip along with it; set
    // earlier, they would be lost.
    if (SDL_GetRenderTarget(r) != s.target) SDL_SetRenderTarget(r, s.target);
    SDL_RenderSetScale(r, s.scale_x, s.scale_y);
    SDL_RenderSetViewport(r, &s.viewport);
    SDL_RenderSetClipRect(r, s.clip_enabled ? &s.clip : nullptr);
    SDL_SetRenderDrawBlendMode(r, SDL_BlendMode(s.blend));
    SDL_SetRenderDrawColor(r, s.r, s.g, s.b, s.a);
}

void canvas_set_clip(Canvas* canvas, const RectF* clip) {
    if (!canvas) return;
    // Shapes queued so far belong under the old clip.
    canvas_flush(canvas);
    if (clip) {
        canvas->current.clip = *clip;
        canvas->current.clip_on = 1;
    } else {
        canvas->current.clip_on = 0;
    }
    apply_clip(canvas);
}

// The renderer's clip is not recomputed here, so a clip meant relative to the new origin has to be
// set after it.
void canvas_set_origin(Canvas* canvas, float x, float y) {
    if (!canvas) return;
    canvas->current.origin_x = x;
    canvas->current.origin_y = y;
}

float canvas_scale(const Canvas* canvas) { return canvas ? canvas->current.scale : 1.0f; }

// Rounds to a device pixel and converts back to logical units: at scale 1.5 and origin 0, x = 3
// falls on 4.5, rounds to 5 and returns 3.33.
float canvas_snap_x(const Canvas* canvas, float x) {
    if (!canvas) return SDL_floorf(x + 0.5f);
    const CanvasState& s = canvas->current;
    return (SDL_floorf(x * s.scale + s.origin_x + 0.5f) - s.origin_x) / s.scale;
}

// No flush is needed here; canvas_reserve notices the change when the next shape arrives.
void canvas_set_additive(Canvas* canvas, bool on) {
    if (canvas) canvas->current.additive = on ? 1 : 0;
}

void canvas_set_opacity(Canvas* canvas, float opacity) {
    if (!canvas) return;
    if (std::isnan(opacity)) opacity = 1.0f;
    canvas->current.opacity = opacity < 0.0f ? 0.0f : (opacity > 1.0f ? 1.0f : opacity);
}

// Returns 0 when the layer has a usable texture of the given size, in device pixels, and -1
// otherwise. A reused texture keeps its old picture, so clear it through canvas_begin_layer before
// drawing afresh.
int layer_prepare(Canvas* canvas, Layer* layer, int width, int height) {
    if (!canvas || !layer) return -1;
    if (width <= 0) width = 1;
    if (height <= 0) height = 1;
    if (width > LAYER_MAX_SIZE || height > LAYER_MAX_SIZE) return -1;
    if (layer->texture && layer->width == width && layer->height == height) {
        // A matching size is not enough: the texture must also be registered under the current
        // generation, or it may date from before a device reset.
        for (const CanvasRegistrySlot& s : canvas->layer_registry)
            if (s.texture == layer->texture && s.generation == canvas->generation) return 0;
    }
    if (layer->texture) {
        // The entry goes before the texture does, so a later texture at the same address cannot be
        // taken for this one.
        for (CanvasRegistrySlot& s : canvas->layer_registry)
            if (s.texture == layer->texture) s = CanvasRegistrySlot{nullptr, 0};
        SDL_DestroyTexture(layer->texture);
        layer->texture = nullptr;
    }
    SDL_Texture* tex = SDL_CreateTexture(canvas->renderer, SDL_PIXELFORMAT_ARGB8888,
                                         SDL_TEXTUREACCESS_TARGET, width, height);
    if (!tex) {
        *layer = Layer{nullptr, 0, 0};
        return -1;
    }
    SDL_SetTextureScaleMode(tex, SDL_ScaleModeNearest);
    SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
    bool stored = false;
    for (CanvasRegistrySlot& s : canvas->layer_registry) {
        // layer_release has no canvas and leaves its entry behind; a new texture at the same
        // address takes that entry over.
        if (!s.texture || s.texture == tex) {
            s = CanvasRegistrySlot{tex, canvas->generation};
            stored = true;
            break;
        }
    }
    // With the registry full, entries are overwritten in turn. A layer that loses its entry still
    // draws, but its next layer_prepare builds a new texture.
    if (!stored) {
        canvas->layer_registry[canvas->registry_next] = CanvasRegistrySlot{tex, canvas->generation};
        canvas->registry_next = (canvas->registry_next + 1) % CANVAS_LAYER_REGISTRY;
    }
    layer->texture = tex;
    layer->width = width;
    layer->height = height;
    return 0;
}

void layer_release(Layer* layer) {
    if (!layer) return;
    if (layer->texture) SDL_DestroyTexture(layer->texture);
    *layer = Layer{nullptr, 0, 0};
}

void canvas_begin_layer(Canvas* canvas, Layer* layer, const Rgba* clear) {
    if (!canvas || !layer || !layer->texture || canvas->layer_depth >= CANVAS_MAX_LAYERS) return;
    canvas_flush(canvas);
    SDL_Renderer* r = canvas->renderer;
    CanvasLayerEntry& e = canvas->layers[canvas->layer_depth];
    e.previous_target = SDL_GetRenderTarget(r);
    e.origin_x = canvas->current.origin_x;
    e.origin_y = canvas->current.origin_y;
    e.clip_on = canvas->current.clip_on;
    e.clip[0] = canvas->current.clip.x;
    e.clip[1] = canvas->current.clip.y;
    e.clip[2] = canvas->current.clip.w;
    e.clip[3] = canvas->current.clip.h;
    // The depth is raised after the switch succeeds, so a failed one leaves no open entry.
    if (SDL_SetRenderTarget(r, layer->texture) != 0) return;
    canvas->layer_depth++;
    neutral_transform(canvas);
    SDL_RenderSetClipRect(r, nullptr);
    // Inside the layer, coordinates start at its own top left corner; scale and opacity carry over
    // from the pass.
    canvas->current.origin_x = 0.0f;
    canvas->current.origin_y = 0.0f;
    canvas->current.clip_on = 0;
    Rgba k = clear ? *clear : Rgba{0, 0, 0, 0};
    // The clear colour is premultiplied like the rest of the layer: red at alpha 0.5 is written as
    // 128, 0, 0, 128.
    float a = k.a < 0.0f ? 0.0f : (k.a > 1.0f ? 1.0f : k.a);
    SDL_SetRenderDrawColor(r, colour_byte(k.r * a), colour_byte(k.g * a), colour_byte(k.b * a),
                           colour_byte(a));
    SDL_RenderClear(r);
}

void canvas_end_layer(Canvas* canvas) {
    if (!canvas || canvas->layer_depth <= 0) return;
    close_layer(canvas);
}

// Erases part of a layer in place: level 0 or below clears it, CANVAS_MASK_LEVELS or above leaves
// it whole, and levels between keep the cells their mask allows. Erased pixels stay gone until the
// layer is drawn again.
void canvas_dissolve_layer(Canvas* canvas, Layer* layer, int level, float cell) {
    if (!canvas || !layer || !layer->texture || level >= CANVAS_MASK_LEVELS || !canvas->mask_ok)
        return;
    canvas_flush(canvas);
    SDL_Renderer* r = canvas->renderer;
    SDL_Texture* previous = SDL_GetRenderTarget(r);
    if (SDL_SetRenderTarget(r, layer->texture) != 0) return;
    neutral_transform(canvas);
    SDL_RenderSetClipRect(r, nullptr);
    if (level <= 0) {
        SDL_SetRenderDrawColor(r, 0, 0, 0, 0);
        SDL_RenderClear(r);
    } else if (canvas->masks[level] || build_mask(canvas, level)) {
        float cells = SDL_floorf(cell * canvas->current.scale + 0.5f);
        // The side of one mask tile in device pixels: a cell of 2 at scale 1.5 is 3 pixels, so a
        // tile covers 96. At least one pixel per cell keeps the loops below moving.
        int t = (cells < 1.0f ? 1 : int(cells)) * 32;
        for (int y = 0; y < layer->height; y += t) {
            for (int x = 0; x < layer->width; x += t) {
                SDL_Rect dst{x, y, t, t};
                SDL_RenderCopy(r, canvas->masks[level], nullptr, &dst);
            }
        }
    }
    SDL_SetRenderTarget(r, previous);
    neutral_transform(canvas);
    apply_clip(canvas);
}

void canvas_draw_layer(Canvas* canvas, Layer* layer, float x, float y) {
    if (!canvas || !layer || !layer->texture) return;
    // Shapes queued earlier must lie beneath the layer.
    canvas_flush(canvas);
    const CanvasState& s = canvas->current;
    // The position is scaled and snapped but the size is the texture's own, so texels map one to
    // one onto device pixels.
    SDL_Rect dst{int(snap(x * s.scale + s.origin_x)), int(snap(y * s.scale + s.origin_y)),
                 layer->width, layer->height};
    uint8_t o = uint8_t(int(s.opacity * 255.0f + 0.5f));
    // Premultiplied colour has to fade together with alpha, so opacity goes into both. The
    // fallback blend multiplies by alpha itself and needs the alpha alone.
    if (canvas->premultiplied_ok) {
        SDL_SetTextureBlendMode(layer->texture, canvas->mode_premultiplied);
        SDL_SetTextureColorMod(layer->texture, o, o, o);
    } else {
        SDL_SetTextureBlendMode(layer->texture, SDL_BLENDMODE_BLEND);
        SDL_SetTextureColorMod(layer->texture, 255, 255, 255);
    }
    SDL_SetTextureAlphaMod(layer->texture, o);
    SDL_RenderCopy(canvas->renderer, layer->texture, nullptr, &dst);
}
