// The Windows desktop capture against the system: a window of known colours is put on the
// screen and read back through the capture. Where the system duplicates the desktop (DXGI) the
// pictures come from duplication, elsewhere (Wine 8: DuplicateOutput is E_NOTIMPL) from the
// BitBlt fallback; the test names which one the system allowed.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/screen_capture.h"

namespace {

// What the system answers when asked to duplicate its first output.
HRESULT system_duplication_result() {
    // The pointers start null and a step runs only if the one before succeeded, so `hr` keeps the
    // first failure and the clean-up can skip what was never created.
    IDXGIFactory1* factory = nullptr;
    IDXGIAdapter1* adapter = nullptr;
    IDXGIOutput* output = nullptr;
    IDXGIOutput1* output1 = nullptr;
    ID3D11Device* device = nullptr;
    IDXGIOutputDuplication* duplication = nullptr;
    HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void**)&factory);
    if (SUCCEEDED(hr)) hr = factory->EnumAdapters1(0, &adapter);
    if (SUCCEEDED(hr)) hr = adapter->EnumOutputs(0, &output);
    // An explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN; another driver type makes the call
    // fail. The device is made on the adapter that owns the output, as duplication needs.
    if (SUCCEEDED(hr))
        hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                               D3D11_SDK_VERSION, &device, nullptr, nullptr);
    if (SUCCEEDED(hr)) hr = output->QueryInterface(__uuidof(IDXGIOutput1), (void**)&output1);
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(device, &duplication);
    // Releases in the reverse order of creation, after success as well as failure. The duplication
    // must not stay open, since the captures under test ask for their own.
    for (IUnknown* object : {(IUnknown*)duplication, (IUnknown*)output1, (IUnknown*)device, (IUnknown*)output,
                             (IUnknown*)adapter, (IUnknown*)factory})
        if (object) object->Release();
    return hr;
}

// A top-most borderless window painted in four quadrants of the given colours (0xRRGGBB).
struct ColourWindow {
    // Null until colour_window_open has created the window. The window then holds a pointer to
    // this structure, which therefore has to stay in place for as long as the window exists.
    HWND hwnd = nullptr;
    // Index q is column q % 2 and row q / 2: top left, top right, bottom left, bottom right. A
    // COLORREF keeps red in its low byte, so rgb() has to convert it before it is compared with a
    // captured pixel.
    COLORREF quadrants[4];
};

LRESULT CALLBACK colour_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        // Null until colour_window_open stores the pointer; a paint arriving earlier fills
        // nothing.
        auto* w = (ColourWindow*)GetWindowLongPtrW(hwnd, GWLP_USERDATA);
        PAINTSTRUCT ps;
        // BeginPaint also clears the update region; without it Windows would go on sending
        // WM_PAINT.
        HDC dc = BeginPaint(hwnd, &ps);
        RECT client;
        GetClientRect(hwnd, &client);
        const int hw = client.right / 2, hh = client.bottom / 2;
        for (int q = 0; q < 4 && w; q++) {
            // With a client area of 200 by 160, quadrant 3 runs from (100, 80) to (200, 160).
            RECT r = {(q % 2) * hw, (q / 2) * hh, (q % 2) * hw + hw, (q / 2) * hh + hh};
            HBRUSH brush = CreateSolidBrush(w->quadrants[q]);
            FillRect(dc, &r, brush);
            DeleteObject(brush);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Dispatches this thread's messages for about `ms` milliseconds, since a window is served by the
// thread that created it. The condition is tested last, so pump(0) still handles one round of
// messages.
void pump(int ms) {
    double until = platform_monotonic_seconds() + ms / 1000.0;
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    } while (platform_monotonic_seconds() < until);
}

bool colour_window_open(ColourWindow* w, int x, int y, int width, int height) {
    // A class name can be registered once per process, and several windows may use it. After a
    // failed registration the flag stays false and the next call tries again.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = colour_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KeloCaptureTestColours";
        registered = RegisterClassW(&wc) != 0;
    }
    w->hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"KeloCaptureTestColours", L"colours", WS_POPUP, x, y,
                              width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!w->hwnd) return false;
    // Stored before the window is shown, so that its first real paint already finds the colours.
    SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, (LONG_PTR)w);
    // Shows the window without taking the focus from whatever is active; UpdateWindow then paints
    // it directly instead of waiting for the queue.
    ShowWindow(w->hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(w->hwnd);
    pump(50);
    return true;
}

void colour_window_repaint(ColourWindow* w) {
    // Marks the whole client area as outdated. UpdateWindow sends WM_PAINT only if something is
    // marked, so without this line the changed colours would not be drawn.
    InvalidateRect(w->hwnd, nullptr, TRUE);
    UpdateWindow(w->hwnd);
    pump(20);
}

uint32_t pixel_at(const ScreenImage& image, int x, int y) {
    // `x` and `y` count from the monitor's corner, while the image begins at its own rectangle.
    // For a rectangle at (110, 80), the point (170, 130) is row 50, column 60. The stride is in
    // pixels, and the mask drops the top byte, which holds no colour. The point must lie inside
    // the rectangle.
    return image.pixels[(size_t)(y - image.rect.y) * image.stride + (x - image.rect.x)] & 0xFFFFFF;
}

// Turns a COLORREF into the pixel layout with red on top: RGB(250, 200, 20) is stored as 0x14C8FA
// and becomes 0xFAC814.
uint32_t rgb(COLORREF c) { return ((uint32_t)GetRValue(c) << 16) | ((uint32_t)GetGValue(c) << 8) | GetBValue(c); }

// Grabs `rect` into image `index` until the four quadrant centres of the window show its
// colours (the window system may take a moment to show a new window); false on time-out.
bool grab_until_shown(ScreenCapture* capture, int index, ScreenRect rect, const ColourWindow& w, int wx, int wy,
                      int ww, int wh, ScreenImage* image, const ScreenCaptureMonitor& m) {
    double until = platform_monotonic_seconds() + 10;
    for (;;) {
        pump(20);
        // A grab without a new image ends the attempt at once; the retries are for pictures that
        // still show old colours.
        if (screen_capture_grab(capture, index, rect, image) != SCREEN_CAPTURE_NEW_IMAGE) return false;
        bool all = true;
        for (int q = 0; q < 4 && all; q++) {
            // Centre of the quadrant in monitor coordinates. With the window 120 right of and 90
            // below the monitor's corner and 200 by 160 in size, quadrant 3 gives 120 + 100 + 50 =
            // 270 and 90 + 80 + 40 = 210. Centres lie well away from the borders between colours.
            int cx = wx - m.left + (q % 2) * ww / 2 + ww / 4, cy = wy - m.top + (q / 2) * wh / 2 + wh / 4;
            all = pixel_at(*image, cx, cy) == rgb(w.quadrants[q]);
        }
        if (all) return true;
        if (platform_monotonic_seconds() > until) return false;
    }
}

class WindowsScreenCapture : public ::testing::Test {
protected:
    // Reports which path the system allows without failing on either, so a log shows what the
    // tests below exercised.
    static void SetUpTestSuite() {
        HRESULT hr = system_duplication_result();
        std::printf("the system's desktop duplication: 0x%08lx (%s)\n", (unsigned long)hr,
                    SUCCEEDED(hr) ? "duplication" : "BitBlt fallback");
    }
};

TEST_F(WindowsScreenCapture, OpensTheMonitorUnderThePoint) {
    // Windows places the primary monitor's top left corner at (0, 0), so this point finds it.
    POINT origin = {0, 0};
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info));
    // A point off every monitor falls back to the primary one.
    for (POINT p : {POINT{10, 10}, POINT{-100000, -100000}}) {
        ScreenCaptureMonitor m = {};
        // Starts as a failure, so the check for SCREEN_CAPTURE_OPEN_OK also shows that a
        // successful open writes its result.
        ScreenCaptureOpenError error = SCREEN_CAPTURE_NO_DESKTOP;
        ScreenCapture* capture = screen_capture_open(p.x, p.y, &m, &error);
        ASSERT_NE(capture, nullptr) << screen_capture_open_error_text(error);
        EXPECT_EQ(error, SCREEN_CAPTURE_OPEN_OK);
        EXPECT_EQ(m.left, info.rcMonitor.left);
        EXPECT_EQ(m.top, info.rcMonitor.top);
        EXPECT_EQ(m.width, info.rcMonitor.right - info.rcMonitor.left);
        EXPECT_EQ(m.height, info.rcMonitor.bottom - info.rcMonitor.top);
        screen_capture_close(capture);
    }
}

TEST_F(WindowsScreenCapture, GrabsTheDesktopsPixelsIntoSeparateImages) {
    ScreenCaptureMonitor m;
    ScreenCaptureOpenError error;
    ScreenCapture* capture = screen_capture_open(200, 200, &m, &error);
    ASSERT_NE(capture, nullptr) << screen_capture_open_error_text(error);
    // Window positions are screen coordinates and need the monitor's offset added, while
    // rectangles for the capture are relative to the monitor. The rectangle below is therefore
    // (110, 80) with size 220 by 180, wherever the monitor lies.
    const int wx = m.left + 120, wy = m.top + 90, ww = 200, wh = 160;
    ColourWindow w;
    w.quadrants[0] = RGB(255, 0, 0);
    w.quadrants[1] = RGB(0, 255, 0);
    w.quadrants[2] = RGB(0, 0, 255);
    w.quadrants[3] = RGB(250, 200, 20);
    ASSERT_TRUE(colour_window_open(&w, wx, wy, ww, wh));
    // Only the window's part of the monitor, and a little around it.
    const ScreenRect rect = {wx - m.left - 10, wy - m.top - 10, ww + 20, wh + 20};
    ScreenImage first;
    ASSERT_TRUE(grab_until_shown(capture, 0, rect, w, wx, wy, ww, wh, &first, m)) << "the window never showed";
    EXPECT_EQ(first.rect.x, rect.x);
    EXPECT_EQ(first.rect.y, rect.y);
    EXPECT_EQ(first.rect.w, rect.w);
    EXPECT_EQ(first.rect.h, rect.h);
    // Rows may be padded, so pixels must be found through the stride and not through the width.
    EXPECT_GE(first.stride, first.rect.w);

    // New colours into another image; the first keeps what it had.
    const COLORREF before[4] = {w.quadrants[0], w.quadrants[1], w.quadrants[2], w.quadrants[3]};
    // Quadrant 3, for example, becomes RGB(120, 135, 128). Every quadrant differs from its earlier
    // colour, so a stale picture cannot pass.
    for (int q = 0; q < 4; q++) w.quadrants[q] = RGB(40 * q, 255 - 40 * q, 128);
    colour_window_repaint(&w);
    ScreenImage second;
    ASSERT_TRUE(grab_until_shown(capture, 1, rect, w, wx, wy, ww, wh, &second, m)) << "the new colours never showed";
    for (int q = 0; q < 4; q++) {
        int cx = wx - m.left + (q % 2) * ww / 2 + ww / 4, cy = wy - m.top + (q / 2) * wh / 2 + wh / 4;
        // Reads the first image after the second grab: if the two indices shared memory, the new
        // colours would appear here.
        EXPECT_EQ(pixel_at(first, cx, cy), rgb(before[q])) << "quadrant " << q;
    }
    // After a change the capture may not keep calling the rectangle unchanged (duplication
    // learns of it while waiting; BitBlt never calls anything unchanged).
    for (int q = 0; q < 4; q++) w.quadrants[q] = RGB(10, 20, 30 + q);
    colour_window_repaint(&w);
    bool changed = false;
    double until = platform_monotonic_seconds() + 5;
    while (!changed && platform_monotonic_seconds() < until) {
        // Waiting comes before the question, because that is where duplication picks up the
        // change; pump(0) keeps the window answering between rounds.
        screen_capture_wait(capture, 20);
        pump(0);
        changed = screen_capture_changed(capture, rect);
    }
    EXPECT_TRUE(changed);

    // A rectangle reaching past the monitor is clipped to it; an empty one means all of it.
    ScreenImage clipped;
    // On a 1920 by 1080 monitor this asks for 100 by 100 at (1870, 1040), of which 50 by 40
    // remain.
    ASSERT_EQ(screen_capture_grab(capture, 2, ScreenRect{m.width - 50, m.height - 40, 100, 100}, &clipped),
              SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(clipped.rect.x, m.width - 50);
    EXPECT_EQ(clipped.rect.y, m.height - 40);
    EXPECT_EQ(clipped.rect.w, 50);
    EXPECT_EQ(clipped.rect.h, 40);
    ScreenImage whole;
    ASSERT_EQ(screen_capture_grab(capture, 2, ScreenRect{0, 0, 0, 0}, &whole), SCREEN_CAPTURE_NEW_IMAGE);
    EXPECT_EQ(whole.rect.w, m.width);
    EXPECT_EQ(whole.rect.h, m.height);
    // This image starts at the monitor's corner and shows the third set of colours, so the centre
    // of quadrant 0 is found at (170, 130).
    EXPECT_EQ(pixel_at(whole, wx - m.left + ww / 4, wy - m.top + wh / 4), rgb(w.quadrants[0]));
    // No such image.
    EXPECT_EQ(screen_capture_grab(capture, SCREEN_CAPTURE_IMAGES, rect, &whole), SCREEN_CAPTURE_ERROR);
    // Valid indices run from 0 to SCREEN_CAPTURE_IMAGES - 1; both neighbours of that range are
    // refused.
    EXPECT_EQ(screen_capture_grab(capture, -1, rect, &whole), SCREEN_CAPTURE_ERROR);

    // The window points at the local `w`, so it is destroyed before `w` goes out of scope.
    DestroyWindow(w.hwnd);
    screen_capture_close(capture);
}

TEST_F(WindowsScreenCapture, WaitsItsTimeAndRegainsAHealthyDesktop) {
    ScreenCaptureMonitor m;
    ScreenCaptureOpenError error;
    ScreenCapture* capture = screen_capture_open(0, 0, &m, &error);
    ASSERT_NE(capture, nullptr);
    for (int timeout : {0, 30, 120}) {
        double start = platform_monotonic_seconds();
        EXPECT_EQ(screen_capture_wait(capture, timeout), SCREEN_CAPTURE_TIMEOUT);
        double took = platform_monotonic_seconds() - start;
        // Checks that the wait does not return early, with 2 ms of tolerance: 120 ms must take at
        // least 118 ms. There is no upper bound, as a busy machine may take longer.
        EXPECT_GE(took, timeout / 1000.0 - 0.002) << timeout;
    }
    // Regaining a capture that has lost nothing must succeed too, and the grab after it shows that
    // it still delivers pictures.
    EXPECT_TRUE(screen_capture_regain(capture));
    ScreenImage image;
    EXPECT_EQ(screen_capture_grab(capture, 0, ScreenRect{0, 0, 64, 64}, &image), SCREEN_CAPTURE_NEW_IMAGE);
    // Right after a regain nothing may be taken as unchanged.
    EXPECT_TRUE(screen_capture_regain(capture));
    EXPECT_TRUE(screen_capture_changed(capture, ScreenRect{0, 0, 64, 64}));
    screen_capture_close(capture);
    screen_capture_close(nullptr);
}

TEST_F(WindowsScreenCapture, PointerAndAClickBetweenQueries) {
    ScreenCaptureMonitor m;
    ScreenCaptureOpenError error;
    ScreenCapture* capture = screen_capture_open(0, 0, &m, &error);
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(SetCursorPos(m.left + 321, m.top + 234));
    int32_t x = 0, y = 0;
    bool left = true;
    double until = platform_monotonic_seconds() + 5;
    // The new position may take a moment to show, so it is polled for up to 5 s.
    do {
        ASSERT_TRUE(screen_capture_pointer(capture, &x, &y, &left));
    } while ((x != m.left + 321 || y != m.top + 234) && platform_monotonic_seconds() < until);
    EXPECT_EQ(x, m.left + 321);
    EXPECT_EQ(y, m.top + 234);
    int32_t px = 0, py = 0;
    // This query takes no capture, yet must give the same screen coordinates.
    ASSERT_TRUE(screen_pointer_position(&px, &py));
    EXPECT_EQ(px, x);
    EXPECT_EQ(py, y);

    // A press and release that both happen while the recording thread waits still counts once.
    screen_capture_pointer(capture, &x, &y, &left);
    // Press and release are sent separately, so that the wait below can be shown to run while the
    // button is down.
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(SendInput(1, &input[0], sizeof(INPUT)), 1u);
    bool seen_down = false;
    until = platform_monotonic_seconds() + 5;
    while (!seen_down && platform_monotonic_seconds() < until) {
        screen_capture_wait(capture, 20);
        // The high bit means the button is down at this moment.
        seen_down = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0;
    }
    ASSERT_TRUE(seen_down) << "the system never showed the button down";
    ASSERT_EQ(SendInput(1, &input[1], sizeof(INPUT)), 1u);
    until = platform_monotonic_seconds() + 5;
    while ((GetAsyncKeyState(VK_LBUTTON) & 0x8000) && platform_monotonic_seconds() < until) Sleep(5);
    // The button is up again by now, so `left` can be true only through the press noticed earlier.
    // This query uses that press up, and the next one must report none.
    ASSERT_TRUE(screen_capture_pointer(capture, &x, &y, &left));
    EXPECT_TRUE(left) << "a press seen while waiting was lost";
    ASSERT_TRUE(screen_capture_pointer(capture, &x, &y, &left));
    EXPECT_FALSE(left) << "the press was counted twice";
    screen_capture_close(capture);
}

// A plain TEST, since the texts need no open capture. It has its own suite name because gtest does
// not allow TEST and TEST_F to share one.
TEST(WindowsScreenCaptureTexts, OpenFailuresNameTheServices) {
    struct {
        ScreenCaptureOpenError error;
        const char* text;
    } cases[] = {
        {SCREEN_CAPTURE_NO_DESKTOP, "NO DXGI"},       {SCREEN_CAPTURE_NO_MONITOR, "NO DISPLAY"},
        {SCREEN_CAPTURE_NO_DEVICE, "NO D3D11"},       {SCREEN_CAPTURE_DENIED, "CAPTURE DENIED"},
        {SCREEN_CAPTURE_NO_BUFFER, "NO STAGING"},
    };
    for (const auto& c : cases) EXPECT_STREQ(screen_capture_open_error_text(c.error), c.text);
}

}  // namespace
