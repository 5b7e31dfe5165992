// The detached floating panel as a real borderless window on the virtual screen: geometry of
// the first and later detaches, hit testing, resize, docking back, closing, restore from a
// saved placement. Test main thread.
#include <gtest/gtest.h>

#include <functional>

#include "draw/dissolve.h"
#include "tests/panel_test_util.h"
#include "ui/floating_panel.h"
#include "ui/ui_context.h"

namespace {

// Must differ from the id of the panel's own window. SDL numbers its windows upwards from 1, so
// they do not get near this value.
constexpr Uint32 MAIN_ID = 4242;

int g_content_events = 0;
// Counts in a global because the panel is given a null user pointer here. SetUp zeroes the count
// for each test.
bool count_event(FloatingPanel*, const SDL_Event*, float, float, void*) {
    g_content_events++;
    return true;
}

class PanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL and GTEST_SKIP both return from SetUp, and the test body is then not run.
        if (!panel_test_has_display()) {
            if (panel_test_servers_required()) FAIL() << "no X display although servers were promised";
            GTEST_SKIP() << "no X display";
        }
        // The usable area leaves out task bars and docks. The tests derive the expected centred
        // positions from it, so it is asked for and not assumed.
        ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &screen), 0);
        ASSERT_TRUE(soft_canvas_create(&main_target, 560, 470));
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, nullptr, count_event, nullptr);
        g_content_events = 0;
    }
    // Also runs after SetUp skipped or failed, when the panel and the canvas may still be all
    // zero.
    void TearDown() override {
        panel_destroy(&panel);
        soft_canvas_destroy(&main_target);
        // Empties the queue, so that late events of a destroyed window do not reach the next test.
        SDL_Event e;
        while (SDL_PollEvent(&e)) {}
    }
    // Routes SDL's events to the panel until `done` holds (at most ~3 s of waiting).
    void pump_until(const std::function<bool()>& done) {
        // An arriving event ends its 10 ms wait early, so a busy queue uses up the 300 rounds
        // sooner. Running out is not reported: callers check the condition again afterwards.
        for (int i = 0; i < 300 && !done(); i++) {
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, 10)) panel_handle_event(&panel, &e, 1.0f, 100.0);
        }
    }
    void pump() {
        SDL_Event e;
        for (int i = 0; i < 20; i++)
            if (SDL_WaitEventTimeout(&e, 5)) panel_handle_event(&panel, &e, 1.0f, 100.0);
    }
    // While docked, the card draws on the main canvas and registers its hit regions, so the frame
    // has to sit between the begin and end calls. Tests of a detached panel call panel_frame
    // directly.
    void docked_frame(double now) {
        soft_canvas_clear(&main_target);
        canvas_begin(main_target.canvas, 0, 0, 1);
        ui_begin(560, 470, 6, false);
        panel_frame(&panel, main_target.canvas, 560, 470, now, false);
        ui_end();
        canvas_end(main_target.canvas);
    }
    // Ask again after every detach: docking destroys the window, and the next one gets a new id.
    Uint32 panel_id() { return SDL_GetWindowID(panel.sdl_window); }
    void window_geometry(int* x, int* y, int* w, int* h) {
        SDL_GetWindowPosition(panel.sdl_window, x, y);
        SDL_GetWindowSize(panel.sdl_window, w, h);
    }

    SDL_Rect screen{};
    SoftCanvas main_target{};
    FloatingPanel panel{};
};

TEST_F(PanelWindowTest, FirstDetachIsCentredAtTheCardSize) {
    panel_open(&panel, 90.0);
    // No window geometry is stored yet, so the window takes the card's 260 x 296 and the middle of
    // the usable area.
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    ASSERT_NE(panel.sdl_window, nullptr);
    ASSERT_NE(panel.sdl_renderer, nullptr);
    ASSERT_NE(panel.canvas, nullptr);
    EXPECT_TRUE(panel_is_detached(&panel));
    EXPECT_TRUE(panel.open);
    EXPECT_EQ(panel.opened_at, 100.0);
    // Detached, the card is measured from its own window's corner, so it starts at 0, 0. The place
    // in the main window survives in docked_x and docked_y.
    EXPECT_EQ(panel.card.x, 0);
    EXPECT_EQ(panel.card.y, 0);
    EXPECT_EQ(panel.docked_x, 300);
    EXPECT_EQ(panel.docked_y, 70);
    EXPECT_FALSE(panel_contains(&panel, 400, 200));  // nothing of it is in the main window now
    int x, y, w, h;
    window_geometry(&x, &y, &w, &h);
    EXPECT_EQ(w, 260);
    EXPECT_EQ(h, 296);
    // On a 1280 x 1024 area starting at 0, 0 this gives x = (1280 - 260) / 2 = 510 and y = (1024 -
    // 296) / 2 = 364.
    EXPECT_EQ(x, screen.x + (screen.w - 260) / 2);
    EXPECT_EQ(y, screen.y + (screen.h - 296) / 2);
    EXPECT_TRUE(panel_detach(&panel, 120.0));  // already detached: nothing changes
    EXPECT_EQ(panel.opened_at, 100.0);

    PanelPlacement p = panel_placement(&panel);
    EXPECT_TRUE(p.detached);
    EXPECT_TRUE(p.open);
    EXPECT_EQ(p.docked_x, 300);
    EXPECT_EQ(p.docked_y, 70);
    // While detached, the placement gives the window's present position and size next to the
    // remembered docked position.
    EXPECT_EQ(p.window_x, x);
    EXPECT_EQ(p.window_w, 260);
}

TEST_F(PanelWindowTest, DetachOpensAClosedPanel) {
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    EXPECT_TRUE(panel.open);
    EXPECT_EQ(panel.opened_at, 100.0);
    // The fade runs from the detach at 100.0 in steps of 30 ms: 0.2 s is 6.67 steps, so level 6,
    // and after 1 s the level is held at its top of 12.
    panel_frame(&panel, main_target.canvas, 560, 470, 100.0, false);
    EXPECT_EQ(panel.fade_level, 0);
    panel_frame(&panel, main_target.canvas, 560, 470, 100.2, false);
    EXPECT_EQ(panel.fade_level, 6);
    panel_frame(&panel, main_target.canvas, 560, 470, 101.0, false);
    EXPECT_EQ(panel.fade_level, 12);
}

TEST_F(PanelWindowTest, HitTestOfTheDetachedWindow) {
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // The window is 260 x 296. Points 2 units from an edge resize, while x = 6 and x = 254 are
    // already inside. The header ends at y = 22, and its two 22-wide buttons start at 260 - 44 =
    // 216. The buttons must be NORMAL, because the system keeps presses on a DRAGGABLE area for
    // moving the window and the panel would not get them.
    struct Case { int x, y; SDL_HitTestResult want; } cases[] = {
        {2, 2, SDL_HITTEST_RESIZE_TOPLEFT},      {257, 2, SDL_HITTEST_RESIZE_TOPRIGHT},
        {2, 293, SDL_HITTEST_RESIZE_BOTTOMLEFT}, {257, 293, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {100, 2, SDL_HITTEST_RESIZE_TOP},        {100, 293, SDL_HITTEST_RESIZE_BOTTOM},
        {2, 100, SDL_HITTEST_RESIZE_LEFT},       {257, 100, SDL_HITTEST_RESIZE_RIGHT},
        {6, 100, SDL_HITTEST_NORMAL},            {254, 100, SDL_HITTEST_NORMAL},
        {100, 10, SDL_HITTEST_DRAGGABLE},        {215, 21, SDL_HITTEST_DRAGGABLE},
        {216, 10, SDL_HITTEST_NORMAL},           {249, 10, SDL_HITTEST_NORMAL},
        {100, 22, SDL_HITTEST_NORMAL},           {100, 150, SDL_HITTEST_NORMAL},
    };
    for (const Case& c : cases) {
        SDL_Point pt{c.x, c.y};
        // Called directly with the panel as user data, so the result does not depend on a real
        // pointer or on the window manager.
        EXPECT_EQ(panel_hit_test(panel.sdl_window, &pt, &panel), c.want) << c.x << "," << c.y;
    }
}

TEST_F(PanelWindowTest, ResizeDockBackAndDetachAgainWhereItWas) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // The window system may apply size and position later than these calls, hence the waiting
    // below.
    SDL_SetWindowSize(panel.sdl_window, 400, 500);
    SDL_SetWindowPosition(panel.sdl_window, 100, 120);
    // Waits for the card, not for the window: no frame is drawn here, so the new size can reach
    // the card only through the events pumped to the panel.
    pump_until([&] { return panel.card.w == 400 && panel.card.h == 500; });
    ASSERT_EQ(panel.card.w, 400);
    ASSERT_EQ(panel.card.h, 500);
    int x = 0, y = 0;
    // The card does not hold the window's position, so SDL is asked. It must have arrived before
    // docking, which stores whatever SDL reports then.
    pump_until([&] {
        SDL_GetWindowPosition(panel.sdl_window, &x, &y);
        return x == 100 && y == 120;
    });

    // Docking stores the window's geometry in window_x to window_h before the window goes, and
    // puts the card back at its docked position.
    panel_attach(&panel, 200.0);
    EXPECT_FALSE(panel.detached);
    EXPECT_EQ(panel.sdl_window, nullptr);
    EXPECT_EQ(panel.canvas, nullptr);
    EXPECT_EQ(panel.window_x, 100);
    EXPECT_EQ(panel.window_y, 120);
    EXPECT_EQ(panel.window_w, 400);
    EXPECT_EQ(panel.window_h, 500);
    EXPECT_EQ(panel.card.x, 300);
    EXPECT_EQ(panel.card.y, 70);
    EXPECT_EQ(panel.card.w, 400);  // a panel resized while detached keeps that size docked
    EXPECT_EQ(panel.card.h, 500);
    // Docking restarts the fade-in, so the card appears in the main window gradually.
    EXPECT_EQ(panel.opened_at, 200.0);
    EXPECT_TRUE(panel.open);
    PanelPlacement p = panel_placement(&panel);
    EXPECT_FALSE(p.detached);
    EXPECT_EQ(p.window_x, 100);
    EXPECT_EQ(p.window_h, 500);

    // With a stored geometry, the window returns to it and is not centred.
    ASSERT_TRUE(panel_detach(&panel, 300.0));
    int w, h;
    window_geometry(&x, &y, &w, &h);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 120);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 500);
}

TEST_F(PanelWindowTest, CloseButtonDocksAndCloses) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // The centre of the close button: 260 - 11 = 249 across, half of the 22-high header down.
    // Docked at 300, 70 the same point is 549, 81.
    SDL_Event down = test_mouse_button(SDL_MOUSEBUTTONDOWN, panel_id(), 249, 11);
    EXPECT_TRUE(panel_handle_event(&panel, &down, 1.0f, 150.0));
    EXPECT_FALSE(panel.detached);
    EXPECT_EQ(panel.sdl_window, nullptr);
    EXPECT_FALSE(panel.open);
    EXPECT_EQ(panel.closed_at, 150.0);
    // Closing by the button docks first, unlike panel_close, which leaves a detached panel
    // detached and only hides its window.
    EXPECT_EQ(panel.card.x, 300);
    panel_open(&panel, 160.0);
    EXPECT_FALSE(panel.detached);  // the next open shows it docked
    EXPECT_TRUE(panel_contains(&panel, 400, 200));
    EXPECT_EQ(g_content_events, 0);
}

TEST_F(PanelWindowTest, SystemCloseDocksAndCloses) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // Built by hand, as SDL would report a close request from the window manager. The result must
    // match that of the close button.
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = panel_id();
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    EXPECT_TRUE(panel_handle_event(&panel, &e, 1.0f, 150.0));
    EXPECT_FALSE(panel.detached);
    EXPECT_FALSE(panel.open);
    EXPECT_EQ(panel.closed_at, 150.0);
}

TEST_F(PanelWindowTest, DetachButtonInTheWindowDocksBack) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // The detach button is the left one of the two, with its centre at 260 - 33 = 227.
    SDL_Event down = test_mouse_button(SDL_MOUSEBUTTONDOWN, panel_id(), 227, 11);
    EXPECT_TRUE(panel_handle_event(&panel, &down, 1.0f, 150.0));
    EXPECT_FALSE(panel.detached);
    EXPECT_TRUE(panel.open);
    EXPECT_EQ(panel.opened_at, 150.0);
    // And the docked detach button detaches again.
    SDL_Event again = test_mouse_button(SDL_MOUSEBUTTONDOWN, MAIN_ID, 527, 80);
    // Docked at x = 300 again, the button's centre is at 300 + 227 = 527. The press may come from
    // any window id, since the panel has no window of its own now.
    EXPECT_TRUE(panel_handle_event(&panel, &again, 1.0f, 160.0));
    EXPECT_TRUE(panel.detached);
}

TEST_F(PanelWindowTest, CloseWhileDetachedHidesTheWindowAtOnce) {
    panel_open(&panel, 90.0);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // A docked panel fades out over 240 ms; a detached one is hidden within this call. The flag is
    // read without drawing a frame or pumping events.
    panel_close(&panel, 110.0);
    EXPECT_TRUE(panel.detached);
    ASSERT_NE(panel.sdl_window, nullptr);  // closing never destroys the window
    EXPECT_TRUE(SDL_GetWindowFlags(panel.sdl_window) & SDL_WINDOW_HIDDEN);
    panel_open(&panel, 120.0);
    EXPECT_FALSE(SDL_GetWindowFlags(panel.sdl_window) & SDL_WINDOW_HIDDEN);
    panel_frame(&panel, main_target.canvas, 560, 470, 120.0, false);
    EXPECT_EQ(panel.fade_level, 0);  // fades in again
    PanelPlacement p = panel_placement(&panel);
    EXPECT_TRUE(p.detached);
    EXPECT_TRUE(p.open);
}

TEST_F(PanelWindowTest, DetachedWindowEvents) {
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    Uint32 id = panel_id();
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = id;
    key.key.keysym.sym = SDLK_SPACE;
    EXPECT_FALSE(panel_handle_event(&panel, &key, 1.0f, 100.0));  // keys go on to the main loop

    // Every pointer event of the panel's window is consumed; the content sees its part.
    SDL_Event motion = test_mouse_motion(id, 100, 100);
    // With the scale applied, last_x would be 50, as it is for a docked panel at scale 2.
    EXPECT_TRUE(panel_handle_event(&panel, &motion, 2.0f, 100.0));  // the main scale is not used
    EXPECT_EQ(panel.last_x, 100);
    EXPECT_EQ(g_content_events, 1);
    SDL_Event wheel = test_mouse_wheel(id, 1);
    // A wheel event carries no position here, so the panel uses the last motion. At 100, 100 that
    // is in the content, which therefore gets the event.
    EXPECT_TRUE(panel_handle_event(&panel, &wheel, 1.0f, 100.0));
    EXPECT_EQ(g_content_events, 2);
    // A left press on the header of a detached panel does not drag (the system moves it).
    SDL_Event header = test_mouse_button(SDL_MOUSEBUTTONDOWN, id, 100, 10);
    // The hit test normally leaves such a press to the system. If one arrives all the same, it is
    // consumed without starting a drag or reaching the content.
    EXPECT_TRUE(panel_handle_event(&panel, &header, 1.0f, 100.0));
    EXPECT_FALSE(panel.dragging);
    EXPECT_EQ(g_content_events, 2);
    // Events of other windows are not the detached panel's.
    SDL_Event other = test_mouse_motion(MAIN_ID, 400, 200);
    // The point 400, 200 lies in the docked card's old area, but it belongs to the main window
    // while the panel is detached.
    EXPECT_FALSE(panel_handle_event(&panel, &other, 1.0f, 100.0));
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.windowID = id;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    // Set by hand to stand for a pointer resting on the close button. Once the pointer has left,
    // no further motion arrives to clear the highlight, so the leave event has to.
    panel.hovered_button = 2;
    EXPECT_TRUE(panel_handle_event(&panel, &leave, 1.0f, 100.0));
    EXPECT_EQ(panel.hovered_button, 0);
}

TEST_F(PanelWindowTest, RestoreDetachedOpenAtTheSavedGeometryWithoutFade) {
    PanelPlacement saved{50, 60, true, true, 200, 150, 300, 350};
    panel_restore(&panel, &saved, 100.0);
    ASSERT_TRUE(panel.detached);
    // The opening is dated 10 s back, far beyond the 0.36 s fade-in, so the very first frame is at
    // level 12.
    EXPECT_EQ(panel.opened_at, 90.0);
    EXPECT_EQ(panel.docked_x, 50);
    EXPECT_EQ(panel.docked_y, 60);
    int x, y, w, h;
    window_geometry(&x, &y, &w, &h);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 150);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 350);
    panel_frame(&panel, main_target.canvas, 560, 470, 100.0, false);
    EXPECT_EQ(panel.fade_level, 12);
    // The card takes the saved window's width, not the 260 from panel_init.
    EXPECT_EQ(panel.card.w, 300);

    // A second restore while detached docks first and applies the new record.
    PanelPlacement docked{70, 80, true, false, 1, 2, 3, 4};
    // Docking stores the old window's geometry, so it must come before the new record is applied.
    // In the other order window_w would end as 300 instead of 3.
    panel_restore(&panel, &docked, 110.0);
    EXPECT_FALSE(panel.detached);
    EXPECT_EQ(panel.sdl_window, nullptr);
    EXPECT_EQ(panel.card.x, 70);
    EXPECT_EQ(panel.window_w, 3);
}

TEST_F(PanelWindowTest, RestoreDetachedButClosedStaysDocked) {
    PanelPlacement saved{50, 60, false, true, 200, 150, 300, 350};
    // A closed panel gets no window at restore, even if it was saved as detached. Its geometry is
    // still kept for the next detach.
    panel_restore(&panel, &saved, 100.0);
    EXPECT_FALSE(panel.detached);
    EXPECT_FALSE(panel.open);
    EXPECT_EQ(panel.sdl_window, nullptr);
    ASSERT_TRUE(panel_detach(&panel, 110.0));  // later detaches use the saved geometry
    int x, y, w, h;
    window_geometry(&x, &y, &w, &h);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(w, 300);
}

TEST_F(PanelWindowTest, RestoreWithUnusableGeometry) {
    // A bad position costs only the position, and the size is kept. A bad width or height discards
    // the whole geometry: 300 x 0 at 100, 100 gives a centred 260 x 296, not a window 300 wide.
    struct Case { int x, y, w, h; int want_w, want_h; } cases[] = {
        {-5000, -5000, 300, 350, 300, 350},    // off every display: centred, saved size
        {screen.x + screen.w + 10, 100, 300, 350, 300, 350},
        {100, 100, 100000, 350, 260, 296},     // beyond any window size: as if never detached
        {100, 100, 300, 0, 260, 296},          // no height
        {100, 100, 0, 350, 260, 296},          // never detached
    };
    for (const Case& c : cases) {
        // Starts each case without geometry from the one before. It overwrites the record, so the
        // previous window must already be destroyed, as the end of the loop does.
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, nullptr, count_event, nullptr);
        PanelPlacement saved{50, 60, true, true, c.x, c.y, c.w, c.h};
        panel_restore(&panel, &saved, 100.0);
        ASSERT_TRUE(panel.detached) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        int x, y, w, h;
        window_geometry(&x, &y, &w, &h);
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
        EXPECT_EQ(x, screen.x + (screen.w - c.want_w) / 2);
        EXPECT_EQ(y, screen.y + (screen.h - c.want_h) / 2);
        panel_destroy(&panel);
        EXPECT_EQ(panel.sdl_window, nullptr);
    }
}

// An SDL texture belongs to the renderer that made it, so the layer cannot be carried along when
// the card changes windows.
TEST_F(PanelWindowTest, TheFadeLayerFollowsTheCardBetweenRenderers) {
    panel_open(&panel, 90.0);
    docked_frame(100.0);
    ASSERT_NE(panel.layer.texture, nullptr);
    EXPECT_EQ(soft_canvas_pixel(&main_target, 305, 100), 0xFF18181Au);
    ASSERT_TRUE(panel_detach(&panel, 100.0));
    // Mid-fade in its own window: the layer now lives on the panel's renderer.
    panel_frame(&panel, main_target.canvas, 560, 470, 100.1, false);
    // 0.1 s after the detach is 3.33 steps of 30 ms, so level 3.
    EXPECT_EQ(panel.fade_level, 3);
    panel_attach(&panel, 110.0);
    // Destroying a renderer frees its textures. A pointer left here would make the next docked
    // frame use freed memory, so null is what forces a new layer.
    EXPECT_EQ(panel.layer.texture, nullptr);  // went with the panel's renderer
    docked_frame(120.0);
    EXPECT_NE(panel.layer.texture, nullptr);
    EXPECT_EQ(soft_canvas_pixel(&main_target, 305, 100), 0xFF18181Au);
}


// On a renderer with custom blend modes the card really dissolves: about the dissolve
// threshold's share of its pixels shows at each level.
TEST_F(PanelWindowTest, DockedCardDissolvesOnAnAcceleratedRenderer) {
    // Must be set before the renderer is created, as SDL picks the driver at that moment.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Window* window = SDL_CreateWindow("main", 0, 0, 560, 470, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
    ASSERT_NE(window, nullptr);
    // The flag asks for a renderer that can draw into textures, which a layer needs.
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_TARGETTEXTURE);
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "");
    ASSERT_NE(renderer, nullptr);
    Canvas* canvas = canvas_create(renderer);
    ASSERT_NE(canvas, nullptr);
    // Without the mask blend mode the card does not dissolve, and the shares measured below would
    // mean nothing.
    ASSERT_TRUE(canvas->mask_ok) << "the OpenGL renderer refused the mask blend mode";
    // Static because 260 x 296 pixels of 4 bytes are 307,840 bytes, a lot for the stack.
    static uint32_t pixels[260 * 296];
    struct Case { double opened_ago; int level; } cases[] = {{0.0, 0}, {0.091, 3}, {0.181, 6}, {0.30, 10}, {1.0, 12}};
    for (const Case& c : cases) {
        panel_init(&panel, "SETTINGS", 300, 70, 260, 296, nullptr, nullptr, nullptr);
        // The frame time stays at 100.0 and the opening moves back instead: opened 0.181 s ago is
        // 6.03 steps, so level 6.
        panel_open(&panel, 100.0 - c.opened_ago);
        SDL_SetRenderDrawColor(renderer, 14, 15, 17, 255);
        SDL_RenderClear(renderer);
        canvas_begin(canvas, 0, 0, 1);
        panel_frame(&panel, canvas, 560, 470, 100.0, false);
        canvas_end(canvas);
        ASSERT_EQ(panel.fade_level, c.level);
        SDL_Rect card{300, 70, 260, 296};
        // Reads the card's rectangle only, so every pixel in the buffer counts towards the share.
        // The last argument is the row length in bytes.
        ASSERT_EQ(SDL_RenderReadPixels(renderer, &card, SDL_PIXELFORMAT_ARGB8888, pixels, 260 * 4), 0);
        int shown = 0;
        // Compares without alpha. The background 14, 15, 17 is 0x0E0F11, and the card's own
        // 0x18181A differs from it, so a differing pixel is one where the card shows.
        for (uint32_t p : pixels) shown += (p & 0xFFFFFF) != 0x0E0F11;
        double share = shown / (260.0 * 296.0);
        // The threshold is out of 1024. The tolerance of 0.06 allows about 4,600 of the 76,960
        // pixels to differ.
        double want = dissolve_threshold(c.level) / 1024.0;
        EXPECT_NEAR(share, want, 0.06) << "level " << c.level;
    }
    // The layer and the canvas go before the renderer they were made with, and the window goes
    // last. The fixture's panel was used here, so TearDown must not find a texture of a renderer
    // that no longer exists.
    layer_release(&panel.layer);
    canvas_destroy(canvas);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
}

}  // namespace
