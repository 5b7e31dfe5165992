// Canvas: state stack, clip, batch flush rules, layers, generations and dissolve masks.
// Software renderer into a surface; the mask path also on OpenGL when a display is present.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/canvas.h"
#include "draw/dissolve.h"
#include "draw/shapes.h"
#include "tests/draw_test_util.h"

// Every SDL_RenderGeometry call of the library passes through here (linked with --wrap).
static int g_geometry_calls = 0;
// These hold the sizes of the latest call only, so a test has to read them before a later flush
// overwrites them.
static int g_last_vertices = 0, g_last_indices = 0;
// With --wrap the linker binds this name to SDL's own function and sends the library's
// SDL_RenderGeometry calls to the __wrap_ one. Both need extern "C", because the linker matches
// unmangled names.
extern "C" int __real_SDL_RenderGeometry(SDL_Renderer*, SDL_Texture*, const SDL_Vertex*, int,
                                         const int*, int);
// The call is recorded and then forwarded unchanged, so one test can check both flush counts and
// the pixels they produced.
extern "C" int __wrap_SDL_RenderGeometry(SDL_Renderer* r, SDL_Texture* t, const SDL_Vertex* v,
                                         int nv, const int* ix, int ni) {
    ++g_geometry_calls;
    g_last_vertices = nv;
    g_last_indices = ni;
    return __real_SDL_RenderGeometry(r, t, v, nv, ix, ni);
}

namespace {

const Rgba WHITE{1, 1, 1, 1};

class CanvasTest : public ::testing::Test {
protected:
    // The counter is cleared after canvas_create, so a test starts from zero whatever creation
    // did.
    void SetUp() override {
        ASSERT_TRUE(soft_target_create(&t, 64, 64)) << SDL_GetError();
        c = canvas_create(t.renderer);
        ASSERT_NE(c, nullptr);
        g_geometry_calls = 0;
    }
    // The canvas goes first because its textures belong to the renderer that the target owns.
    void TearDown() override {
        canvas_destroy(c);
        soft_target_destroy(&t);
    }
    SoftTarget t{};
    Canvas* c = nullptr;
};

TEST_F(CanvasTest, CreateRefusesNullRendererAndStartsAtScaleOne) {
    EXPECT_EQ(canvas_create(nullptr), nullptr);
    EXPECT_NE(c->white, nullptr);
    EXPECT_EQ(c->current.scale, 1.0f);
    EXPECT_EQ(c->current.opacity, 1.0f);
    // The software renderer refuses custom blend modes: the fallbacks are in force.
    EXPECT_FALSE(c->premultiplied_ok);
    EXPECT_FALSE(c->mask_ok);
}

TEST_F(CanvasTest, BadScaleBecomesOne) {
    // NAN is in the list because it compares false with everything: a plain "scale <= 0" check
    // would let it through.
    for (float s : {0.0f, -2.0f, NAN}) {
        canvas_begin(c, 0, 0, s);
        EXPECT_EQ(canvas_scale(c), 1.0f);
        canvas_end(c);
    }
    EXPECT_EQ(canvas_scale(nullptr), 1.0f);
}

// Each begin takes its values as absolute, not multiplied into the parent's. The values must come
// back bit for bit, which works only if they are saved and restored rather than computed
// backwards.
TEST_F(CanvasTest, FiveNestedLevelsRestoreExactly) {
    struct Level {
        float ox, oy, scale, opacity;
        bool additive;
        RectF clip;
    };
    const Level levels[5] = {
        {0, 0, 1.0f, 0.9f, false, {0, 0, 50, 50}},  {3, 4, 1.5f, 0.8f, true, {1, 1, 20, 20}},
        {5, 6, 2.0f, 0.7f, false, {2, 2, 10, 10}},  {7, 8, 1.25f, 0.6f, true, {3, 3, 5, 5}},
        {9, 10, 3.0f, 0.5f, false, {0, 0, 4, 4}},
    };
    for (const Level& l : levels) {
        canvas_begin(c, l.ox, l.oy, l.scale);
        canvas_set_opacity(c, l.opacity);
        canvas_set_additive(c, l.additive);
        canvas_set_clip(c, &l.clip);
    }
    EXPECT_EQ(c->depth, 5);
    // The loop starts at 3 because ending level 4 exposes level 3. Four ends run here and the
    // fifth follows the loop.
    for (int i = 3; i >= 0; --i) {
        canvas_end(c);
        const Level& l = levels[i];
        EXPECT_EQ(c->current.origin_x, l.ox) << i;
        EXPECT_EQ(c->current.origin_y, l.oy) << i;
        EXPECT_EQ(c->current.scale, l.scale) << i;
        EXPECT_EQ(c->current.opacity, l.opacity) << i;
        EXPECT_EQ(c->current.additive != 0, l.additive) << i;
        EXPECT_EQ(c->current.clip_on, 1) << i;
        EXPECT_EQ(c->current.clip.w, l.clip.w) << i;
        // Reading the clip back from SDL shows that the end restored the renderer too, not just
        // c->current. For level 3, x is 3 * 1.25 + 7 = 10.75, which rounds to pixel 11.
        SDL_Rect sdl_clip;
        SDL_RenderGetClipRect(t.renderer, &sdl_clip);
        EXPECT_EQ(sdl_clip.x, int(std::floor(l.clip.x * l.scale + l.ox + 0.5f))) << i;
    }
    canvas_end(c);
    EXPECT_EQ(c->depth, 0);
    canvas_end(c);  // without a matching begin: nothing
    EXPECT_EQ(c->depth, 0);
}

TEST_F(CanvasTest, OuterEndRestoresSdlStateAndClosesLayers) {
    SDL_Texture* other = SDL_CreateTexture(t.renderer, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_TARGET, 32, 32);
    ASSERT_NE(other, nullptr);
    // SDL ties viewport, clip and scale to the current target, so the target must be selected
    // before they are set.
    SDL_SetRenderTarget(t.renderer, other);
    // SDL keeps viewport and clip in scaled units: set the scale first so they read back.
    SDL_RenderSetScale(t.renderer, 2.0f, 2.0f);
    SDL_Rect viewport{2, 3, 20, 21};
    SDL_RenderSetViewport(t.renderer, &viewport);
    SDL_Rect clip{1, 2, 5, 6};
    SDL_RenderSetClipRect(t.renderer, &clip);
    SDL_SetRenderDrawBlendMode(t.renderer, SDL_BLENDMODE_ADD);
    SDL_SetRenderDrawColor(t.renderer, 10, 20, 30, 40);

    Layer a{}, b{};
    ASSERT_EQ(layer_prepare(c, &a, 16, 16), 0);
    ASSERT_EQ(layer_prepare(c, &b, 16, 16), 0);
    // Both layers are deliberately left open. The outermost canvas_end has to close them itself
    // and then return to the target that was current at canvas_begin, here "other" and not the
    // default one.
    canvas_begin(c, 0, 0, 1);
    canvas_begin_layer(c, &a, nullptr);
    canvas_begin_layer(c, &b, nullptr);
    EXPECT_EQ(c->layer_depth, 2);
    EXPECT_EQ(SDL_GetRenderTarget(t.renderer), b.texture);
    canvas_end(c);
    EXPECT_EQ(c->layer_depth, 0);
    EXPECT_EQ(SDL_GetRenderTarget(t.renderer), other);
    SDL_Rect v2, c2;
    SDL_RenderGetViewport(t.renderer, &v2);
    SDL_RenderGetClipRect(t.renderer, &c2);
    float sx, sy;
    SDL_RenderGetScale(t.renderer, &sx, &sy);
    SDL_BlendMode mode;
    SDL_GetRenderDrawBlendMode(t.renderer, &mode);
    uint8_t r, g, bb, al;
    SDL_GetRenderDrawColor(t.renderer, &r, &g, &bb, &al);
    EXPECT_EQ(v2.x, 2);
    EXPECT_EQ(v2.w, 20);
    EXPECT_TRUE(SDL_RenderIsClipEnabled(t.renderer));
    EXPECT_EQ(c2.x, 1);
    EXPECT_EQ(c2.h, 6);
    EXPECT_EQ(sx, 2.0f);
    EXPECT_EQ(mode, SDL_BLENDMODE_ADD);
    EXPECT_EQ(r, 10);
    EXPECT_EQ(al, 40);
    // "other" is still the current target here, so the default one is selected before the textures
    // are destroyed.
    SDL_SetRenderTarget(t.renderer, nullptr);
    layer_release(&a);
    layer_release(&b);
    SDL_DestroyTexture(other);
}

TEST_F(CanvasTest, LayerStackLimitsAndTexturelessLayer) {
    Layer layers[5]{};
    for (Layer& l : layers) ASSERT_EQ(layer_prepare(c, &l, 8, 8), 0);
    canvas_begin(c, 0, 0, 1);
    // A layer that was never prepared has no texture to draw into, so beginning it pushes nothing
    // and needs no matching end.
    Layer empty{};
    canvas_begin_layer(c, &empty, nullptr);
    EXPECT_EQ(c->layer_depth, 0);
    // The stack holds four layers. The fifth begin is ignored, so drawing keeps going into
    // layers[3], and four ends are enough to unwind.
    for (int i = 0; i < 5; ++i) canvas_begin_layer(c, &layers[i], nullptr);
    EXPECT_EQ(c->layer_depth, 4);
    EXPECT_EQ(SDL_GetRenderTarget(t.renderer), layers[3].texture);
    for (int i = 0; i < 4; ++i) canvas_end_layer(c);
    canvas_end_layer(c);  // none open: ignored
    EXPECT_EQ(c->layer_depth, 0);
    EXPECT_EQ(SDL_GetRenderTarget(t.renderer), nullptr);
    canvas_end(c);
    for (Layer& l : layers) layer_release(&l);
}

TEST_F(CanvasTest, LayerPrepareSizesAndGenerations) {
    // Sides below 1 are raised to 1, and 16384 is the largest accepted side. One more on either
    // axis returns -1. The release below also runs for refused layers, which must end up with no
    // texture and zero width.
    struct Case {
        int w, h, result, out_w, out_h;
    } cases[] = {
        {0, 0, 0, 1, 1}, {-5, 7, 0, 1, 7}, {16384, 1, 0, 16384, 1}, {16385, 4, -1, 0, 0},
        {4, 16385, -1, 0, 0},
    };
    for (const Case& k : cases) {
        Layer l{};
        EXPECT_EQ(layer_prepare(c, &l, k.w, k.h), k.result) << k.w << "x" << k.h;
        if (k.result == 0) {
            EXPECT_EQ(l.width, k.out_w);
            EXPECT_EQ(l.height, k.out_h);
            EXPECT_NE(l.texture, nullptr);
        }
        layer_release(&l);
        EXPECT_EQ(l.texture, nullptr);
        EXPECT_EQ(l.width, 0);
    }

    Layer l{};
    ASSERT_EQ(layer_prepare(c, &l, 10, 10), 0);
    SDL_Texture* first = l.texture;
    ASSERT_EQ(layer_prepare(c, &l, 10, 10), 0);
    EXPECT_EQ(l.texture, first);  // same size, same generation: kept
    // The reset raises the canvas generation from 0 to 1 while the layer's registry entry still
    // carries the old one. The next layer_prepare therefore makes a new texture although the size
    // is unchanged.
    canvas_device_reset(c);
    EXPECT_EQ(c->generation, 1);
    EXPECT_NE(c->white, nullptr);
    ASSERT_EQ(layer_prepare(c, &l, 10, 10), 0);
    // The new texture is recognised by its generation and not by comparing pointers with "first",
    // since a freed address can be handed out again. Exactly one slot may refer to it.
    int found = 0;
    for (const CanvasRegistrySlot& s : c->layer_registry) {
        if (s.texture == l.texture) {
            ++found;
            EXPECT_EQ(s.generation, 1);  // a new texture of the new generation
        }
    }
    EXPECT_EQ(found, 1);
    layer_release(&l);
}

TEST_F(CanvasTest, DeviceResetDiscardsPendingGeometry) {
    canvas_begin(c, 0, 0, 1);
    canvas_fill_rect(c, 0, 0, 8, 8, &WHITE);
    // The rectangle is still waiting in the batch at this point. The reset drops it instead of
    // drawing it, so canvas_end finds an empty batch, makes no geometry call and leaves the
    // surface black.
    canvas_device_reset(c);
    EXPECT_EQ(c->vertex_count, 0);
    EXPECT_EQ(c->index_count, 0);
    canvas_end(c);
    EXPECT_EQ(g_geometry_calls, 0);
    EXPECT_EQ(soft_pixel(&t, 2, 2), 0xFF000000u);
    // The new white texture draws as before.
    canvas_begin(c, 0, 0, 1);
    canvas_fill_rect(c, 0, 0, 8, 8, &WHITE);
    canvas_end(c);
    EXPECT_EQ(soft_pixel(&t, 2, 2), 0xFFFFFFFFu);
}

TEST_F(CanvasTest, RegistryRotatesWhenFull) {
    // Two more layers than the registry has slots, so that the write position wraps around.
    Layer layers[34]{};
    for (Layer& l : layers) ASSERT_EQ(layer_prepare(c, &l, 2, 2), 0);
    // 32 fill the registry; the 33rd and 34th overwrite slots 0 and 1.
    EXPECT_EQ(c->layer_registry[0].texture, layers[32].texture);
    EXPECT_EQ(c->layer_registry[1].texture, layers[33].texture);
    EXPECT_EQ(c->registry_next, 2);
    // Layer 0 lost its slot, so it is found stale and recreated.
    SDL_Texture* before = layers[0].texture;
    // The size has not changed, so only the missing registry slot can make the layer count as
    // stale. The search below covers the whole registry and does not depend on which slot the new
    // texture gets.
    ASSERT_EQ(layer_prepare(c, &layers[0], 2, 2), 0);
    (void)before;
    bool registered = false;
    for (const CanvasRegistrySlot& s : c->layer_registry)
        registered |= s.texture == layers[0].texture;
    EXPECT_TRUE(registered);
    for (Layer& l : layers) layer_release(&l);
}

TEST_F(CanvasTest, BatchRefusalAndFlushCounts) {
    canvas_begin(c, 0, 0, 1);
    canvas_fill_rect(c, 0, 0, 4, 4, &WHITE);
    // A batch holds at most 8192 vertices and 24576 indices. A request beyond either limit could
    // not fit even an empty batch, so it is refused without flushing the quad that is waiting.
    EXPECT_FALSE(canvas_reserve(c, 8193, 6));
    EXPECT_FALSE(canvas_reserve(c, 4, 24577));
    EXPECT_EQ(c->vertex_count, 4);  // the batch is intact
    EXPECT_EQ(c->index_count, 6);
    // Reserving only makes room and adds nothing. The waiting 4 vertices are drawn first, and the
    // count then stays at 0.
    EXPECT_TRUE(canvas_reserve(c, 8192, 24576));  // fits an empty batch: flushes first
    EXPECT_EQ(g_geometry_calls, 1);
    EXPECT_EQ(c->vertex_count, 0);

    g_geometry_calls = 0;
    // The modulo keeps the quads inside the 64-pixel surface. Each takes 4 vertices and 6 indices,
    // so 2048 quads use all 8192 vertices but only 12288 of the 24576 indices: vertices run out
    // first.
    for (int i = 0; i < 2049; ++i) canvas_fill_rect(c, float(i % 60), 1, 1, 1, &WHITE);
    EXPECT_EQ(g_geometry_calls, 1);  // 2048 quads filled 8192 vertices; the 2049th flushed
    EXPECT_EQ(g_last_vertices, 8192);
    EXPECT_EQ(c->vertex_count, 4);
    canvas_end(c);
    EXPECT_EQ(g_geometry_calls, 2);
}

// One geometry call has one blend mode, so quads on either side of the change cannot share a
// batch. The first two go out together as 12 indices, and the third follows at canvas_end with 6.
TEST_F(CanvasTest, AdditiveChangeSplitsTheBatch) {
    canvas_begin(c, 0, 0, 1);
    canvas_fill_rect(c, 0, 0, 4, 4, &WHITE);
    canvas_fill_rect(c, 8, 0, 4, 4, &WHITE);
    canvas_set_additive(c, true);
    canvas_fill_rect(c, 16, 0, 4, 4, &WHITE);
    EXPECT_EQ(g_geometry_calls, 1);
    EXPECT_EQ(g_last_indices, 12);
    canvas_end(c);
    EXPECT_EQ(g_geometry_calls, 2);
    EXPECT_EQ(g_last_indices, 6);
}

TEST_F(CanvasTest, ClipLimitsDrawing) {
    canvas_begin(c, 0, 0, 2);
    RectF clip{2, 2, 4, 4};  // pixels 4..12
    canvas_set_clip(c, &clip);
    // At scale 2 this would cover the whole surface. It is still in the batch when the clip is
    // removed below, so removing the clip must flush first, or the fill would appear unclipped.
    canvas_fill_rect(c, 0, 0, 32, 32, &WHITE);
    canvas_set_clip(c, nullptr);
    canvas_end(c);
    EXPECT_EQ(soft_pixel(&t, 3, 3), 0xFF000000u);
    EXPECT_EQ(soft_pixel(&t, 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 11, 11), 0xFFFFFFFFu);
    EXPECT_EQ(soft_pixel(&t, 12, 12), 0xFF000000u);
}

TEST_F(CanvasTest, SnapX) {
    canvas_begin(c, 0.3f, 0, 1.5f);
    // Snapping moves x so that it lands on a whole pixel. Here 1.0 * 1.5 + 0.3 = 1.8 rounds to
    // pixel 2, which maps back to (2 - 0.3) / 1.5, about 1.133. A null canvas counts as scale 1
    // and origin 0, so 2.5 rounds to 3.
    EXPECT_FLOAT_EQ(canvas_snap_x(c, 1.0f), (std::floor(1.5f + 0.3f + 0.5f) - 0.3f) / 1.5f);
    canvas_end(c);
    EXPECT_EQ(canvas_snap_x(nullptr, 2.5f), 3.0f);
}

TEST_F(CanvasTest, OpacityClamps) {
    canvas_begin(c, 0, 0, 1);
    // NAN becomes fully opaque, not invisible. Other values are limited to 0..1.
    canvas_set_opacity(c, NAN);
    EXPECT_EQ(c->current.opacity, 1.0f);
    canvas_set_opacity(c, -1);
    EXPECT_EQ(c->current.opacity, 0.0f);
    canvas_set_opacity(c, 3);
    EXPECT_EQ(c->current.opacity, 1.0f);
    canvas_end(c);
}

// Without custom blend modes a layer composites with ordinary blending and dissolves are
// skipped: the layer shows at once.
TEST_F(CanvasTest, LayerFallbackWithoutCustomBlendModes) {
    Layer l{};
    ASSERT_EQ(layer_prepare(c, &l, 16, 16), 0);
    canvas_begin(c, 0, 0, 1);
    canvas_begin_layer(c, &l, nullptr);
    const Rgba red{1, 0, 0, 1};
    canvas_fill_rect(c, 0, 0, 16, 16, &red);
    canvas_end_layer(c);
    canvas_dissolve_layer(c, &l, 0, 2);  // mask_ok is false: nothing happens
    // The 16x16 layer covers pixels 8 to 23, so (10, 10) is red and (7, 7) lies just outside.
    canvas_draw_layer(c, &l, 8, 8);
    canvas_end(c);
    EXPECT_EQ(soft_pixel(&t, 10, 10), 0xFFFF0000u);
    EXPECT_EQ(soft_pixel(&t, 7, 7), 0xFF000000u);
    layer_release(&l);
}

// The mask path needs a renderer that accepts custom blend modes: OpenGL on the X server.
class CanvasGlTest : public ::testing::Test {
protected:
    // Without a usable display the tests are skipped, unless servers_required() says one must be
    // present: then the same condition is a failure.
    void SetUp() override {
        const char* reason = "";
        if (!gl_target_create(&g, 128, 128, &reason)) {
            if (servers_required()) FAIL() << "OpenGL renderer needed: " << reason;
            GTEST_SKIP() << reason;
        }
        c = canvas_create(g.renderer);
        ASSERT_NE(c, nullptr);
    }
    // GoogleTest runs this after a skip in SetUp as well, and c is still null then.
    void TearDown() override {
        canvas_destroy(c);
        gl_target_destroy(&g);
    }
    // Draws a white 64x64 layer dissolved to a level onto black; returns how many of the
    // 32x32 cells (2x2 pixels each at cell size 2) are lit.
    int lit_cells(int level) {
        Layer l{};
        // An ASSERT macro cannot be used here, because it returns without a value and this method
        // returns an int.
        EXPECT_EQ(layer_prepare(c, &l, 64, 64), 0);
        SDL_SetRenderDrawColor(g.renderer, 0, 0, 0, 255);
        SDL_RenderClear(g.renderer);
        canvas_begin(c, 0, 0, 1);
        canvas_begin_layer(c, &l, nullptr);
        canvas_fill_rect(c, 0, 0, 64, 64, &WHITE);
        canvas_end_layer(c);
        // The order matters: the mask is applied to the finished layer's own content, so it comes
        // after canvas_end_layer and before the layer is drawn to the target.
        canvas_dissolve_layer(c, &l, level, 2);
        canvas_draw_layer(c, &l, 0, 0);
        canvas_end(c);
        uint32_t pixels[64 * 64];
        SDL_Rect all{0, 0, 64, 64};
        SDL_RenderReadPixels(g.renderer, &all, SDL_PIXELFORMAT_ARGB8888, pixels, 64 * 4);
        int lit = 0;
        for (int cell = 0; cell < 1024; ++cell) {
            // Only the top-left pixel of each cell is sampled. Cell 33 is row 1, column 1, so it
            // reads pixel (2, 2) at index 130.
            int row = cell / 32, col = cell % 32;
            uint32_t p = pixels[(row * 2) * 64 + col * 2];
            bool on = (p & 0xFF) > 128;
            lit += on;
            EXPECT_EQ(on, dissolve_rank(cell) < dissolve_threshold(level)) << "cell " << cell;
            // Stops at the first wrong cell, so that one shifted mask does not report up to 1024
            // failures. The returned count is then incomplete.
            if (on != (dissolve_rank(cell) < dissolve_threshold(level))) break;
        }
        layer_release(&l);
        return lit;
    }
    GlTarget g{};
    Canvas* c = nullptr;
};

TEST_F(CanvasGlTest, DissolveLevelsShowExactlyTheirThresholdCells) {
    EXPECT_TRUE(c->premultiplied_ok);
    EXPECT_TRUE(c->mask_ok);
    EXPECT_EQ(lit_cells(0), 0);
    for (int level : {1, 4, 6, 11}) EXPECT_EQ(lit_cells(level), dissolve_threshold(level));
    // Masks are kept per level once used. Level 0 was drawn too, yet it has no mask, so it is
    // cleared by another path.
    EXPECT_NE(c->masks[4], nullptr);
    EXPECT_EQ(c->masks[0], nullptr);
}

TEST_F(CanvasGlTest, LevelTwelveLeavesTheLayerWhole) {
    Layer l{};
    ASSERT_EQ(layer_prepare(c, &l, 16, 16), 0);
    canvas_begin(c, 0, 0, 1);
    canvas_begin_layer(c, &l, nullptr);
    canvas_fill_rect(c, 0, 0, 16, 16, &WHITE);
    canvas_end_layer(c);
    canvas_dissolve_layer(c, &l, 12, 2);
    // Set after the layer has been filled, so the opacity applies once, when the layer is
    // composited, and not to its content as well.
    canvas_set_opacity(c, 0.5f);
    SDL_SetRenderDrawColor(g.renderer, 0, 0, 0, 255);
    SDL_RenderClear(g.renderer);
    canvas_draw_layer(c, &l, 0, 0);
    canvas_end(c);
    // Premultiplied compositing at opacity 0.5 over black: half white.
    uint32_t p = renderer_pixel(g.renderer, 5, 5);
    // 255 * 0.5 is 127.5, and the tolerance leaves room for GPU rounding. Premultiplied blending
    // needs colour and alpha both scaled by the opacity: with alpha alone scaled, the result would
    // stay full white.
    EXPECT_NEAR(argb_r(p), 128, 2);
    layer_release(&l);
}

}  // namespace
