// The Windows layered windows against the system: their pixels read back from the screen over
// a window of known colour (or, where the system keeps them out of capture, their absence),
// their styles, exclusion from capture and the placement the recording overlay takes from it,
// and the region picker driven with real input. Runs under Wine as on Windows; where Wine
// lacks a call (capture exclusion, partial alpha without a compositing manager) the test goes
// up to it and records what the system did. Main thread (a helper thread plays the user).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "overlays/recording_overlay.h"
#include "overlays/region_picker.h"
#include "platform/display.h"
#include "platform/layered_window.h"

#ifndef WDA_EXCLUDEFROMCAPTURE
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

namespace {

constexpr COLORREF GROUND = RGB(0x20, 0x60, 0xA0);

void pump(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

// The screen's pixels (0xRRGGBB) of a rectangle, as any capture through GDI sees them.
std::vector<uint32_t> screen_pixels(int x, int y, int w, int h) {
    std::vector<uint32_t> out((size_t)w * h);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    BITMAPINFO bi;
    memset(&bi, 0, sizeof bi);
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bitmap);
    BitBlt(dc, 0, 0, w, h, screen, x, y, SRCCOPY);
    GdiFlush();
    const uint32_t* px = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < out.size(); i++) out[i] = px[i] & 0xFFFFFF;
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return out;
}

uint32_t screen_pixel(int x, int y) { return screen_pixels(x, y, 1, 1)[0]; }

std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "%06X", (unsigned)v);
    return s;
}

bool close_to(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8)
        if (abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

// A plain window of one colour beneath the layered ones.
class WindowsLayered : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KeloTestGround";
        wc.hbrBackground = CreateSolidBrush(GROUND);
        RegisterClassW(&wc);
        ground = CreateWindowExW(0, L"KeloTestGround", L"ground", WS_POPUP | WS_VISIBLE, 0, 0, 1000, 700, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(ground, nullptr);
        SetForegroundWindow(ground);
        pump(300);
    }
    void TearDown() override {
        layered_window_destroy(&win);
        overlay_shutdown();
        if (ground) DestroyWindow(ground);
        pump(50);
    }
    HWND ground = nullptr;
    LayeredWindow win{};
};

TEST_F(WindowsLayered, PixelsReadBackOverAKnownGround) {
    ASSERT_EQ(screen_pixel(500, 500), (uint32_t)0x2060A0);
    ASSERT_TRUE(layered_window_create(&win, "KeloTestLayer", LAYERED_CLICK_THROUGH, 150, 150, 300, 60));
    ASSERT_NE(win.pixels, nullptr);
    HWND hwnd = FindWindowW(L"KeloTestLayer", nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd));  // hidden until shown
    LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    for (LONG bit : {(LONG)WS_EX_LAYERED, (LONG)WS_EX_TOOLWINDOW, (LONG)WS_EX_TOPMOST, (LONG)WS_EX_NOACTIVATE,
                     (LONG)WS_EX_TRANSPARENT})
        EXPECT_TRUE(ex & bit) << std::hex << bit;
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_POPUP, WS_POPUP);

    // Thirds: opaque red, transparent, white at half alpha (premultiplied).
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 300; x++) win.pixels[y * 300 + x] = x < 100 ? 0xFFF5383Au : x < 200 ? 0 : 0x80808080u;
    layered_window_update(&win);
    layered_window_show(&win);
    pump(300);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_NE(GetForegroundWindow(), hwnd);  // shown without taking the focus

    const bool excluded = layered_window_capture_excluded();
    DWORD affinity = 0xFFFF;
    GetWindowDisplayAffinity(hwnd, &affinity);
    RecordProperty("capture_excluded", excluded ? "yes" : "no");
    RecordProperty("display_affinity", (int)affinity);
    EXPECT_EQ(excluded, affinity == WDA_EXCLUDEFROMCAPTURE);
    const uint32_t opaque = screen_pixel(200, 180), clear = screen_pixel(300, 180), half = screen_pixel(400, 180);
    RecordProperty("opaque_third", hex(opaque).c_str());
    RecordProperty("transparent_third", hex(clear).c_str());
    RecordProperty("half_alpha_third", hex(half).c_str());
    EXPECT_EQ(clear, (uint32_t)0x2060A0);
    if (excluded) {
        // Left out of every capture: the ground shows through all of it.
        EXPECT_EQ(opaque, (uint32_t)0x2060A0);
        EXPECT_EQ(half, (uint32_t)0x2060A0);
    } else {
        EXPECT_EQ(opaque, (uint32_t)0xF5383A);
        // Source-over with premultiplied alpha would give 80 + ground x 127/255 per channel;
        // without a compositing manager Wine cannot blend and shows a solid colour instead.
        bool blended = close_to(half, 0x90B0D0, 3);
        RecordProperty("half_alpha_blended", blended ? "yes" : "no");
    }

    // Pointer input goes through to the window beneath.
    EXPECT_EQ(WindowFromPoint(POINT{200, 180}), ground);

    // The next picture replaces the first.
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 100; x++) win.pixels[y * 300 + x] = 0xFF14161Au;
    layered_window_update(&win);
    pump(200);
    if (!excluded) {
        EXPECT_EQ(screen_pixel(200, 180), (uint32_t)0x14161A);
    }

    layered_window_destroy(&win);
    EXPECT_EQ(win.native, nullptr);
    EXPECT_EQ(win.pixels, nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    pump(200);
    EXPECT_EQ(screen_pixel(200, 180), (uint32_t)0x2060A0);
}

TEST_F(WindowsLayered, FailedCreationLeavesAZeroedRecordAndCallsOnItDoNothing) {
    EXPECT_FALSE(layered_window_create(&win, "KeloTestLayer", 0, 10, 10, 0, 50));
    EXPECT_EQ(win.native, nullptr);
    EXPECT_EQ(win.pixels, nullptr);
    layered_window_update(&win);
    layered_window_show(&win);
    layered_window_set_cursor(&win, LAYERED_CURSOR_MOVE);
    LayeredEvent e;
    EXPECT_EQ(layered_window_next_event(&win, &e, 10), LAYERED_NEXT_ERROR);
    layered_window_release_input(&win);
    layered_window_destroy(&win);
}

struct FoundWindows {
    std::vector<RECT> rects;
};

BOOL CALLBACK collect_overlay(HWND hwnd, LPARAM param) {
    wchar_t cls[32] = {};
    GetClassNameW(hwnd, cls, 32);
    if (wcscmp(cls, L"KeloOv") == 0 && IsWindowVisible(hwnd)) {
        RECT r;
        GetWindowRect(hwnd, &r);
        reinterpret_cast<FoundWindows*>(param)->rects.push_back(r);
    }
    return TRUE;
}

// The recording overlay as the main screen drives it: inside the rectangle where the system
// keeps the windows out of capture, outside it elsewhere (Wine), with the dashes on screen.
TEST_F(WindowsLayered, RecordingBorderPlacedAsCaptureAllowsWithItsDashesOnScreen) {
    const bool excluded = layered_window_capture_excluded();
    CaptureRect rect;
    rect.valid.store(1);
    rect.x = 200;
    rect.y = 150;
    rect.w = 480;
    rect.h = 320;
    overlay_update(&rect, 0, 0);
    overlay_tick(100.0);
    pump(300);
    FoundWindows found;
    EnumWindows(collect_overlay, reinterpret_cast<LPARAM>(&found));
    ASSERT_EQ(found.rects.size(), 4u);

    PlatformMonitor monitors[OVERLAY_MAX_MONITORS];
    int count = platform_monitors(monitors, OVERLAY_MAX_MONITORS);
    OverlayBox want[4];
    bool present[4];
    overlay_edge_boxes(OverlayRect{1, 200, 150, 480, 320}, !excluded, monitors, count, want, present);
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(present[i]);
        bool matched = false;
        for (const RECT& r : found.rects)
            matched |= r.left == want[i].x && r.top == want[i].y && r.right - r.left == want[i].w &&
                       r.bottom - r.top == want[i].h;
        EXPECT_TRUE(matched) << "edge " << i;
    }
    // Inside where excluded: the top edge starts at the rectangle's corner; outside 3 px above.
    EXPECT_EQ(want[0].y, excluded ? 150 : 147);
    RecordProperty("overlay_placement", excluded ? "inside" : "outside");

    if (!excluded) {
        std::vector<uint32_t> expected(want[0].w * 3);
        overlay_paint_edge(expected.data(), want[0].w, 3, true, (int32_t)(100.0 * 40));
        std::vector<uint32_t> seen = screen_pixels(want[0].x, want[0].y, want[0].w, 3);
        int differing = 0;
        for (size_t i = 0; i < seen.size(); i++) differing += seen[i] != (expected[i] & 0xFFFFFF);
        EXPECT_EQ(differing, 0);
    }
    // Where the windows are excluded, the main window need not step aside for a recording.
    CaptureRegion region{1, 200, 150, 480, 320};
    EXPECT_EQ(overlay_window_would_be_recorded(region, 300, 200, 100, 100), !excluded);
    EXPECT_FALSE(overlay_window_would_be_recorded(region, 900, 600, 50, 50));

    overlay_update(nullptr, 0, 0);
    pump(100);
    FoundWindows after;
    EnumWindows(collect_overlay, reinterpret_cast<LPARAM>(&after));
    EXPECT_TRUE(after.rects.empty());
}

void send_mouse(DWORD flags, int x, int y) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = (LONG)((x * 65535LL) / (GetSystemMetrics(SM_CXSCREEN) - 1));
    in.mi.dy = (LONG)((y * 65535LL) / (GetSystemMetrics(SM_CYSCREEN) - 1));
    in.mi.dwFlags = flags | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &in, sizeof in);
}

void send_key(WORD vk) {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// The user of the picker: waits for its window to have the focus, drags a rectangle, reads
// the outline off the screen, then ends with a key or a right click.
struct PickerUser {
    WORD end_key = VK_RETURN;  // 0: right click
    std::atomic<bool> had_focus{false};
    uint32_t outline = 0, inside = 0, dimmed = 0;
    void run() {
        HWND picker = nullptr;
        for (int i = 0; i < 1000; i++) {
            picker = FindWindowW(L"KeloPick", nullptr);
            if (picker && IsWindowVisible(picker) && GetForegroundWindow() == picker) break;
            picker = nullptr;
            Sleep(10);
        }
        if (!picker) return;
        had_focus = true;
        Sleep(200);
        send_mouse(0, 300, 200);
        Sleep(50);
        send_mouse(MOUSEEVENTF_LEFTDOWN, 300, 200);
        Sleep(50);
        for (int step = 1; step <= 4; step++) {
            send_mouse(0, 300 + 301 * step / 4, 200 + 201 * step / 4);
            Sleep(40);
        }
        send_mouse(MOUSEEVENTF_LEFTUP, 601, 401);
        Sleep(400);
        // The two-pixel outline straddles the left edge (away from the handle at its middle).
        outline = screen_pixel(299, 250);
        inside = screen_pixel(450, 300);
        dimmed = screen_pixel(800, 600);
        if (end_key) {
            send_key(end_key);
        } else {
            send_mouse(MOUSEEVENTF_RIGHTDOWN, 800, 600);
            send_mouse(MOUSEEVENTF_RIGHTUP, 800, 600);
        }
    }
};

TEST_F(WindowsLayered, RegionPickerTakesARealDragAndTheKeys) {
    struct Case {
        WORD end_key;
        bool picked;
    } cases[] = {{VK_RETURN, true}, {VK_ESCAPE, false}, {0, false}};
    for (const Case& c : cases) {
        SetCursorPos(500, 500);
        CaptureRegion region{0, 7, 7, 70, 70};
        PickerUser user;
        user.end_key = c.end_key;
        std::thread helper([&] { user.run(); });
        bool picked = pick_region(&region, nullptr, nullptr);
        helper.join();
        EXPECT_TRUE(user.had_focus) << c.end_key;
        EXPECT_EQ(picked, c.picked) << c.end_key;
        if (c.picked) {
            EXPECT_EQ(region.enabled, 1);
            EXPECT_EQ(region.x, 300);
            EXPECT_EQ(region.y, 200);
            EXPECT_EQ(region.w, 300);  // 301 x 201 stored even
            EXPECT_EQ(region.h, 200);
        } else {
            EXPECT_EQ(region.enabled, 0);
            EXPECT_EQ(region.x, 7);
            EXPECT_EQ(region.w, 70);
        }
        if (!layered_window_capture_excluded()) {
            EXPECT_EQ(user.outline, (uint32_t)0xF5383A) << c.end_key;
        }
        RecordProperty("picker_inside_selection", hex(user.inside).c_str());
        RecordProperty("picker_dimmed_desktop", hex(user.dimmed).c_str());
        EXPECT_EQ(FindWindowW(L"KeloPick", nullptr), nullptr);
        pump(100);
    }
}

}  // namespace
