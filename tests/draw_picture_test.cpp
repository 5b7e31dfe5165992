// Renders one picture of the drawing layer (caption with a hovered close button, buttons
// idle / hovered / active / pressed, pixel-font labels, text in every family, a cut text, a
// missing glyph) into draw-picture.bmp and .png beside the test, and checks key pixels.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "draw/button.h"
#include "draw/canvas.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "platform/paths.h"
#include "tests/draw_test_util.h"
#include "ui/main_window.h"
#include "ui/ui_context.h"

// POSIX leaves this declaration to the program. run() passes it on so that the child gets the same
// environment.
extern char** environ;

namespace {

constexpr int W = 560, H = 470;

// Draws one complete frame in logical units; only the scale given to canvas_begin turns them into
// pixels, so the same coordinates serve both the 100 % and the 150 % picture. The table keeps the
// button animations between calls.
void draw_scene(Canvas* c, TextSystem* text, MainWindow* win, ButtonAnimTable* table,
                float scale) {
    const Rgba* theme = ui_theme();
    const Rgba light = theme[7];
    const Rgba dim{light.r, light.g, light.b, 0.42f};
    ui_begin(W, H, 6, false);
    canvas_begin(c, 0, 0, scale);
    canvas_fill_rect(c, 0, 0, W, H, &theme[0]);

    text_draw(text, c, FONT_PIXEL, "KELO", 24, 12, 40, 400, &light, 0);
    canvas_pixel_text(c, "CAPTION: CLOSE HOVERED", 170, 26, 1, &dim, 0);

    const float y = 84;
    // The button states are passed in by hand, so no pointer is needed: the flag after the label
    // makes a button active, and the two after the null pointer make it hovered and pressed.
    button(c, table, ui_id("REC", 3), RectF{24, y, 110, 40}, "REC", false, nullptr, false, false,
           0, true);
    button(c, table, ui_id("FOLDER", 6), RectF{146, y, 110, 40}, "FOLDER", false, nullptr, true,
           false, 0, true);
    button(c, table, ui_id("REGION", 7), RectF{268, y, 110, 40}, "REGION", true, nullptr, false,
           false, 0, true);
    // Pressed and caught at the spring's kick (dt 0, motion on): squashed with the flash.
    button(c, table, ui_id("-", 4), RectF{390, y, 110, 40}, "-", false, nullptr, true, true, 0,
           false);
    // Centred under the buttons by the last argument, with x at the button's middle: 24 + 110 / 2
    // = 79.
    canvas_pixel_text(c, "IDLE", 79, y + 48, 1, &dim, 1);
    canvas_pixel_text(c, "HOVERED", 201, y + 48, 1, &dim, 1);
    canvas_pixel_text(c, "ACTIVE", 323, y + 48, 1, &dim, 1);
    canvas_pixel_text(c, "PRESSED", 445, y + 48, 1, &dim, 1);

    canvas_pixel_text(c, "FPS  CAMERA  SOUND  FOLDER  CTRL+ALT+R  v0.1", 24, 160, 1, &light, 0);
    canvas_pixel_text(c, "SIZE 2: 0123456789 ABC xyz", 24, 176, 2, &light, 0);

    float ty = 206;
    // A hex escape takes in every hex digit that follows it, so text starting with a digit or a
    // letter from a to f must begin a new literal after one.
    const struct {
        int family;
        const char* label;
        const char* text;
        float size;
        int weight;
    } lines[] = {
        {FONT_UI, "UI", "Settings \xE2\x8C\xAB \xE2\x86\xB5 \xE2\x87\xA7 \xE2\x90\xA3 "
                        "\xE2\x86\x90\xE2\x86\x91\xE2\x86\x92\xE2\x86\x93 \xE2\x97\x87 \xE2\x80\xA6",
         16, 400},
        {FONT_UI, "UI BOLD", "Bold caption text 700", 16, 700},
        {FONT_MONO, "MONO", "00:42   2.0X   [Ctrl]+[Alt]", 22, 400},
        {FONT_PIXEL, "PIXEL", "KEYS 12:34", 36, 400},
        {FONT_DISPLAY, "DISPLAY", "Finlandica display face", 22, 400},
        {FONT_UI, "CJK", "\xE4\xB8\xAD\xE6\x96\x87 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                         "missing:\xF0\x9F\x98\x80",
         16, 400},
    };
    for (const auto& l : lines) {
        canvas_pixel_text(c, l.label, 24, ty + 6, 1, &dim, 0);
        float w, h;
        // The measured height sets the distance to the next row, because the families and sizes
        // differ in height. The width is not used.
        text_measure(text, c, l.family, l.text, l.size, l.weight, &w, &h);
        text_draw(text, c, l.family, l.text, 100, ty, l.size, l.weight, &light, 0);
        ty += h + 6;
    }
    canvas_pixel_text(c, "FIT 180", 24, ty + 4, 1, &dim, 0);
    // The frame has the same left edge and width as the fitted text below, so a text that is cut
    // too late shows up in the picture.
    canvas_stroke_rect(c, 100, ty, 180, 18, 1, &theme[5]);
    text_draw_fit(text, c, FONT_MONO, "A camera name far too long for its row", 100, ty + 1, 180,
                  11, 400, &light);

    // The caption goes last, over everything, as the main screen draws it.
    main_window_draw_caption(c, win, W - 20, 22, 1.0f / 60);
    // Flushes what is still in the batch, so the pixels may be read only after this.
    canvas_end(c);
    ui_end();
}

// Waits for the child and returns true only for a normal exit with code 0; a child ended by a
// signal counts as failed. posix_spawn does not search PATH, so argv[0] must be a full path, and
// argv must end with a null pointer.
bool run(const char* const* argv) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DrawPicture, RendersAndSaves) {
    SoftTarget t{};
    ASSERT_TRUE(soft_target_create(&t, W, H));
    Canvas* c = canvas_create(t.renderer);
    TextSystem* text = text_system_create(t.renderer);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(text, nullptr);
    ButtonAnimTable table;
    // The table is declared without an initialiser, so it must be reset before the first button
    // uses it.
    button_anims_reset(&table);

    MainWindow win{};
    win.scale = 1;
    win.width = W;
    win.height = H;
    // The hover fade then jumps to its end within one frame. With motion on, the single 1/60 s
    // frame would reach only 14/60 of it and the colour checks below would fail.
    win.reduce_motion = true;
    const float bx[3] = {W - 105, W - 70, W - 35};
    for (int i = 0; i < 3; ++i) {
        win.caption_buttons.rects[i] = RectF{bx[i], 11, 30, 22};
        win.button_rects[i] = win.caption_buttons.rects[i];
    }
    draw_scene(c, text, &win, &table, 1.0f);

    // The scene puts the pointer at (540, 22), inside the third rectangle, which spans x 525 to
    // 555 and y 11 to 33.
    EXPECT_EQ(win.hovered_button, 3);
    // Close hovered: base + (red - base) x 0.8 over the button.
    uint32_t close = soft_pixel(&t, W - 33, 13);
    // Red is 8.4 + (235 - 8.4) * 0.8 = 189.7 and green 8.4 + (66 - 8.4) * 0.8 = 54.5, each within
    // 2.
    EXPECT_NEAR(argb_r(close), int((12 * 0.7f + (235 - 12 * 0.7f) * 0.8f)), 2);
    EXPECT_NEAR(argb_g(close), int((12 * 0.7f + (66 - 12 * 0.7f) * 0.8f)), 2);
    // Its X glyph in the dark colour: the top-left square at (cx - 5, cy - 5).
    EXPECT_EQ(soft_pixel(&t, W - 35 + 15 - 5, 11 + 11 - 5), 0xFF0C0C0Du);
    // The window outline, one pixel, on the left edge.
    EXPECT_EQ(soft_pixel(&t, 0, 200), 0xFF3E3F42u);
    // Active button fill and an idle one.
    EXPECT_EQ(soft_pixel(&t, 272, 88), 0xFFBEC1C6u);
    EXPECT_EQ(soft_pixel(&t, 28, 88), 0xFF18181Au);
    // Caption buttons registered as clickable regions.
    EXPECT_EQ(ui_cursor_at(W - 20, 22), CURSOR_HAND);

    char folder[4096];
    // The pictures go beside the executable, so the result does not depend on the directory the
    // test is started from.
    ASSERT_TRUE(platform_executable_folder(folder, sizeof(folder)));
    std::string bmp = std::string(folder) + "/draw-picture.bmp";
    std::string png = std::string(folder) + "/draw-picture.png";
    ASSERT_EQ(SDL_SaveBMP(t.surface, bmp.c_str()), 0) << SDL_GetError();
    // The first converter found is used. With none installed the loop does nothing and the test
    // still passes with the BMP alone, but a converter that runs and fails is an error.
    for (const char* convert : {"/usr/bin/convert", "/usr/local/bin/convert"}) {
        const char* argv[] = {convert, bmp.c_str(), png.c_str(), nullptr};
        if (access(convert, X_OK) == 0) {
            EXPECT_TRUE(run(argv)) << convert;
            break;
        }
    }
    std::printf("picture: %s\n", png.c_str());

    // The same scene on a 150 % display (one more picture, for looking at).
    SoftTarget big{};
    // Both sizes are even or divide cleanly here: 560 becomes 840 and 470 becomes 705.
    ASSERT_TRUE(soft_target_create(&big, W * 3 / 2, H * 3 / 2));
    // Textures belong to one renderer, so the second surface needs its own canvas and text system.
    // The window and the animation table are shared with the first scene.
    Canvas* c15 = canvas_create(big.renderer);
    TextSystem* text15 = text_system_create(big.renderer);
    ASSERT_NE(c15, nullptr);
    ASSERT_NE(text15, nullptr);
    win.scale = 1.5f;
    draw_scene(c15, text15, &win, &table, 1.5f);
    EXPECT_EQ(soft_pixel(&big, 0, 300), 0xFF3E3F42u);  // the outline stays one pixel
    EXPECT_EQ(soft_pixel(&big, 1, 300), 0xFF0C0C0Du);
    std::string bmp15 = std::string(folder) + "/draw-picture-150.bmp";
    std::string png15 = std::string(folder) + "/draw-picture-150.png";
    ASSERT_EQ(SDL_SaveBMP(big.surface, bmp15.c_str()), 0) << SDL_GetError();
    for (const char* convert : {"/usr/bin/convert", "/usr/local/bin/convert"}) {
        const char* argv[] = {convert, bmp15.c_str(), png15.c_str(), nullptr};
        if (access(convert, X_OK) == 0) {
            EXPECT_TRUE(run(argv)) << convert;
            break;
        }
    }
    // Both hold resources of the renderer, so they are destroyed before the target that owns it.
    text_system_destroy(text15);
    canvas_destroy(c15);
    soft_target_destroy(&big);

    text_system_destroy(text);
    canvas_destroy(c);
    soft_target_destroy(&t);
}

}  // namespace
