// The Windows desktop backend against the system: the tray icon's two pictures read back from
// the icons (GetIconInfo), the icon's data, clicks, menu and recording state, re-adding it when
// the taskbar restarts, the one-instance mutex, and the real hotkey thread: hotkeys held by
// it, WM_HOTKEY turned into requests, and Alt+wheel through the low-level mouse hook. Runs
// under Wine as on Windows; where Wine does not deliver input to a hook or a hotkey the test
// goes up to the call and records what happened. Main thread (helper threads play the user).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/hotkeys.h"
#include "app/settings.h"
#include "platform/windows/desktop_windows.h"
#include "recorder/recorder.h"

// The entry point defines the requests in the program; this test stands in for it.
Requests g_requests;

namespace {

void clear_requests() {
    for (std::atomic<int32_t>* f : {&g_requests.record_hotkey, &g_requests.record_tray, &g_requests.show,
                                     &g_requests.quit, &g_requests.zoom_in, &g_requests.zoom_out})
        f->store(0);
}

template <typename F>
bool wait_for(F condition, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (condition()) return true;
        Sleep(10);
    }
    return condition();
}

// A key the test has not used yet, so instances of earlier tests never answer.
std::string unique_key(const char* what) {
    static int serial = 0;
    return std::string("C:\\kelo-test\\") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial) + "\\kelo.ini";
}

// The icon's colour bitmap as 32 x 32 0xAARRGGBB pixels, rows top first.
std::vector<uint32_t> icon_pixels(HICON icon, bool* mask_all_zero) {
    std::vector<uint32_t> out;
    ICONINFO info;
    if (!icon || !GetIconInfo(icon, &info)) return out;
    BITMAP bm;
    HDC dc = GetDC(nullptr);
    if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm) && bm.bmWidth == DESKTOP_ICON_SIZE &&
        bm.bmHeight == DESKTOP_ICON_SIZE) {
        BITMAPINFO bi;
        memset(&bi, 0, sizeof bi);
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = DESKTOP_ICON_SIZE;
        bi.bmiHeader.biHeight = -DESKTOP_ICON_SIZE;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        out.resize(DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE);
        if (GetDIBits(dc, info.hbmColor, 0, DESKTOP_ICON_SIZE, out.data(), &bi, DIB_RGB_COLORS) != DESKTOP_ICON_SIZE)
            out.clear();
    }
    if (mask_all_zero) {
        *mask_all_zero = false;
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colours[2];
        } mi;
        memset(&mi, 0, sizeof mi);
        mi.header.biSize = sizeof(BITMAPINFOHEADER);
        mi.header.biWidth = DESKTOP_ICON_SIZE;
        mi.header.biHeight = -DESKTOP_ICON_SIZE;
        mi.header.biPlanes = 1;
        mi.header.biBitCount = 1;
        mi.header.biCompression = BI_RGB;
        uint8_t bits[DESKTOP_ICON_SIZE * 4] = {};
        if (info.hbmMask && GetDIBits(dc, info.hbmMask, 0, DESKTOP_ICON_SIZE, bits,
                                      reinterpret_cast<BITMAPINFO*>(&mi), DIB_RGB_COLORS) == DESKTOP_ICON_SIZE) {
            *mask_all_zero = true;
            for (uint8_t b : bits) *mask_all_zero &= b == 0;
        }
    }
    ReleaseDC(nullptr, dc);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return out;
}

void expect_icon_is_picture(HICON icon, uint32_t colour) {
    std::vector<uint32_t> picture(TRAY_ICON_SIZE * TRAY_ICON_SIZE);
    tray_icon_make(colour, picture.data());
    bool mask_zero = false;
    std::vector<uint32_t> got = icon_pixels(icon, &mask_zero);
    ASSERT_EQ(got.size(), picture.size());
    int differing = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != picture[i] && differing++ < 5)
            ADD_FAILURE() << "pixel " << i % 32 << "," << i / 32 << ": " << std::hex << got[i] << " != " << picture[i];
    }
    EXPECT_EQ(differing, 0);
    EXPECT_TRUE(mask_zero);
}

std::wstring tip_of(const NOTIFYICONDATAW& data) { return data.szTip; }

// The backend on the test's own thread: the handlers record what they are told.
class WindowsTray : public ::testing::Test {
protected:
    void SetUp() override {
        clear_requests();
        settings_defaults();
        g_recorder.state.store(REC_IDLE);
        desktop = desktop_open(unique_key("tray").c_str(), true, &other);
        ASSERT_NE(desktop, nullptr);
        ASSERT_FALSE(other);
        tray_icon_make(TRAY_IDLE_COLOUR, idle);
        tray_icon_make(TRAY_RECORDING_COLOUR, recording);
        DesktopTrayLook look{idle, recording, TRAY_TITLE, TRAY_TIP_IDLE, TRAY_TIP_RECORDING};
        added = desktop_tray_create(desktop, &look);
        window = desktop->tray_window.load();
        ASSERT_NE(window, nullptr);
        handlers.user = this;
        handlers.tray_click = [](void*) { tray_clicked(); };
        handlers.tray_double_click = [](void*) { tray_double_clicked(); };
        handlers.menu_items = [](void*, DesktopMenuItem* out, int max) {
            return tray_menu_items(recording_is_active(), out, max);
        };
        handlers.menu_command = [](void*, int32_t command) { tray_menu_command(command); };
        handlers.show = [](void* u) { static_cast<WindowsTray*>(u)->shows++; };
    }
    void TearDown() override {
        if (desktop) {
            desktop_end_thread(desktop);
            desktop_close(desktop);
        }
        g_recorder.state.store(REC_IDLE);
    }
    // Runs the messages waiting for the backend.
    void dispatch() {
        for (int i = 0; i < 5; i++) desktop_dispatch(desktop, &handlers, 20);
    }
    // The icon as the shell knows it: NIM_MODIFY succeeds only for an icon it holds.
    bool shell_has_icon() {
        NOTIFYICONDATAW probe = desktop->icon_data;
        probe.uFlags = NIF_TIP;
        return Shell_NotifyIconW(NIM_MODIFY, &probe) != 0;
    }
    DesktopIntegration* desktop = nullptr;
    DesktopHandlers handlers{};
    bool other = false;
    bool added = false;
    HWND window = nullptr;
    uint32_t idle[TRAY_ICON_SIZE * TRAY_ICON_SIZE];
    uint32_t recording[TRAY_ICON_SIZE * TRAY_ICON_SIZE];
    int shows = 0;
};

TEST(WindowsTrayIcon, BothPicturesPixelForPixel) {
    for (uint32_t colour : {TRAY_IDLE_COLOUR, TRAY_RECORDING_COLOUR}) {
        uint32_t picture[TRAY_ICON_SIZE * TRAY_ICON_SIZE];
        tray_icon_make(colour, picture);
        HICON icon = desktop_icon_from_picture(picture);
        ASSERT_NE(icon, nullptr);
        ICONINFO info;
        ASSERT_TRUE(GetIconInfo(icon, &info));
        EXPECT_TRUE(info.fIcon);
        // An icon's hot spot is its centre whatever was asked for.
        EXPECT_EQ(info.xHotspot, (DWORD)DESKTOP_ICON_SIZE / 2);
        EXPECT_EQ(info.yHotspot, (DWORD)DESKTOP_ICON_SIZE / 2);
        BITMAP bm;
        ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bm, &bm));
        EXPECT_EQ(bm.bmBitsPixel, 32);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        expect_icon_is_picture(icon, colour);

        // Drawn as the tray draws it: the picture's colour where it is set, the ground elsewhere.
        BITMAPINFO bi;
        memset(&bi, 0, sizeof bi);
        bi.bmiHeader = {sizeof(BITMAPINFOHEADER), 32, -32, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HDC dc = CreateCompatibleDC(nullptr);
        HBITMAP target = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(target, nullptr);
        HGDIOBJ old = SelectObject(dc, target);
        uint32_t* px = static_cast<uint32_t*>(bits);
        for (int i = 0; i < 32 * 32; i++) px[i] = 0xFF203040u;
        ASSERT_TRUE(DrawIconEx(dc, 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL));
        GdiFlush();
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                EXPECT_EQ(px[y * 32 + x] & 0xFFFFFF, (tray_icon_pixel_set(x, y) ? colour : 0xFF203040u) & 0xFFFFFF)
                    << x << "," << y;
        SelectObject(dc, old);
        DeleteObject(target);
        DeleteDC(dc);
        DestroyIcon(icon);
    }
    EXPECT_EQ(desktop_icon_from_picture(nullptr), nullptr);
}

TEST_F(WindowsTray, IconDataWindowAndTheShellsAnswer) {
    const NOTIFYICONDATAW& data = desktop->icon_data;
    EXPECT_EQ(data.cbSize, 976u);
    EXPECT_EQ(data.hWnd, window);
    EXPECT_EQ(data.uID, 1u);
    EXPECT_EQ(data.uCallbackMessage, 0x8001u);
    EXPECT_EQ(data.hIcon, desktop->idle_icon);
    EXPECT_EQ(tip_of(data), L"KELO");
    expect_icon_is_picture(desktop->idle_icon, TRAY_IDLE_COLOUR);
    expect_icon_is_picture(desktop->recording_icon, TRAY_RECORDING_COLOUR);

    wchar_t text[32] = {}, cls[32] = {};
    GetWindowTextW(window, text, 32);
    GetClassNameW(window, cls, 32);
    EXPECT_STREQ(text, L"KELO");
    EXPECT_STREQ(cls, L"KeloTray");
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(IsWindowVisible(window));

    // Wine's explorer runs a tray of its own ("Wine System Tray"): the icon is really there.
    RecordProperty("nim_add", added ? "yes" : "no");
    EXPECT_TRUE(added);
    EXPECT_EQ(desktop->icon_added, added);
    if (added) {
        EXPECT_TRUE(shell_has_icon());
    }
}

TEST_F(WindowsTray, RecordingNoticeSwitchesIconAndTip) {
    desktop_post_recording(desktop, true);
    dispatch();
    EXPECT_EQ(desktop->icon_data.hIcon, desktop->recording_icon);
    EXPECT_EQ(tip_of(desktop->icon_data), L"KELO - recording");
    EXPECT_EQ(desktop->icon_data.uFlags, (UINT)(NIF_ICON | NIF_TIP));
    if (added) {
        EXPECT_TRUE(shell_has_icon());
    }
    // The main thread's own message, as it posts it.
    PostMessageW(window, 0x8002, 0, 0);
    dispatch();
    EXPECT_EQ(desktop->icon_data.hIcon, desktop->idle_icon);
    EXPECT_EQ(tip_of(desktop->icon_data), L"KELO");
}

TEST_F(WindowsTray, ClicksRaiseTheirRequests) {
    struct Case {
        UINT mouse;
        int record_tray, show;
    } cases[] = {
        {WM_LBUTTONUP, 1, 0},
        {WM_LBUTTONDBLCLK, 0, 1},  // also cancels the first click's toggle
        {WM_MOUSEMOVE, 0, 0},
        {WM_LBUTTONDOWN, 0, 0},
    };
    for (const Case& c : cases) {
        clear_requests();
        g_requests.record_tray.store(c.mouse == WM_LBUTTONDBLCLK ? 1 : 0);  // a first click not taken yet
        PostMessageW(window, 0x8001, 1, c.mouse);
        dispatch();
        EXPECT_EQ(g_requests.record_tray.load(), c.record_tray) << c.mouse;
        EXPECT_EQ(g_requests.show.load(), c.show) << c.mouse;
        EXPECT_EQ(g_requests.quit.load(), 0);
    }
}

// A double click on the icon comes as down, up, double click, up: the first release toggles
// (the main thread may have taken it already), the double click shows the window, and the
// release that ends it toggles nothing; a later click toggles again.
TEST_F(WindowsTray, TheReleaseEndingADoubleClickIsNoClick) {
    clear_requests();
    int toggles = 0;
    for (UINT mouse : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}) {
        PostMessageW(window, 0x8001, 1, mouse);
        dispatch();
        // The main thread takes each request as soon as it is there.
        toggles += g_requests.record_tray.exchange(0);
    }
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(g_requests.show.load(), 1);
    PostMessageW(window, 0x8001, 1, WM_LBUTTONDOWN);
    PostMessageW(window, 0x8001, 1, WM_LBUTTONUP);
    dispatch();
    EXPECT_EQ(g_requests.record_tray.load(), 1);
}

// The menu's modal loop runs in the backend's thread; a helper thread reads its entries and
// picks one with the keyboard, as a user would.
struct MenuUser {
    std::vector<std::wstring> labels;
    std::vector<UINT> ids;
    int downs = 0;  // Down presses before Enter; -1: Escape
    std::atomic<bool> found{false};
    void run() {
        HWND menu_window = nullptr;
        for (int i = 0; i < 1000 && !menu_window; i++) {
            menu_window = FindWindowW(L"#32768", nullptr);
            if (!menu_window || !IsWindowVisible(menu_window)) {
                menu_window = nullptr;
                Sleep(10);
            }
        }
        if (!menu_window) return;
        HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
        for (int i = 0; menu && i < GetMenuItemCount(menu); i++) {
            wchar_t text[64] = {};
            GetMenuStringW(menu, (UINT)i, text, 64, MF_BYPOSITION);
            labels.push_back(text);
            ids.push_back(GetMenuItemID(menu, i));
        }
        found = true;
        if (downs < 0) {
            PostMessageW(menu_window, WM_KEYDOWN, VK_ESCAPE, 0);
            return;
        }
        for (int i = 0; i < downs; i++) PostMessageW(menu_window, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu_window, WM_KEYDOWN, VK_RETURN, 0);
    }
};

TEST_F(WindowsTray, MenuEntriesFollowTheRecordingStateAndTheChoiceIsRequested) {
    struct Case {
        bool recording;
        int downs;
        const wchar_t* first;
        int record_tray, show, quit;
    } cases[] = {
        {false, 1, L"Record", 1, 0, 0},
        {true, 1, L"Stop recording", 1, 0, 0},
        {false, 2, L"Record", 0, 1, 0},
        {false, 3, L"Record", 0, 0, 1},  // the separator is skipped
        {false, -1, L"Record", 0, 0, 0},  // dismissed
    };
    for (const Case& c : cases) {
        clear_requests();
        g_recorder.state.store(c.recording ? REC_RECORDING : REC_IDLE);
        MenuUser user;
        user.downs = c.downs;
        std::thread helper([&] { user.run(); });
        PostMessageW(window, 0x8001, 1, WM_RBUTTONUP);
        for (int i = 0; i < 100 && !user.found; i++) desktop_dispatch(desktop, &handlers, 20);
        helper.join();
        dispatch();
        ASSERT_TRUE(user.found);
        ASSERT_EQ(user.labels.size(), 4u);
        EXPECT_EQ(user.labels[0], c.first);
        EXPECT_EQ(user.labels[1], L"Show KELO");
        EXPECT_EQ(user.ids[2], 0u);  // separator
        EXPECT_EQ(user.labels[3], L"Quit");
        EXPECT_EQ(user.ids[0], 1u);
        EXPECT_EQ(user.ids[1], 2u);
        EXPECT_EQ(user.ids[3], 3u);
        EXPECT_EQ(g_requests.record_tray.load(), c.record_tray) << c.downs;
        EXPECT_EQ(g_requests.show.load(), c.show) << c.downs;
        EXPECT_EQ(g_requests.quit.load(), c.quit) << c.downs;
    }
}

TEST_F(WindowsTray, TaskbarRestartAddsTheIconAgainWithItsCurrentLook) {
    if (!added) GTEST_SKIP() << "no notification area to add the icon to";
    desktop_post_recording(desktop, true);
    dispatch();
    // The restarted taskbar has forgotten the icon.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &desktop->icon_data));
    EXPECT_FALSE(shell_has_icon());
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    dispatch();
    EXPECT_TRUE(desktop->icon_added);
    EXPECT_TRUE(shell_has_icon());
    EXPECT_EQ(desktop->icon_data.uFlags, (UINT)(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(desktop->icon_data.hIcon, desktop->recording_icon);
    EXPECT_EQ(tip_of(desktop->icon_data), L"KELO - recording");
    // Its clicks still arrive.
    clear_requests();
    PostMessageW(window, 0x8001, 1, WM_LBUTTONUP);
    dispatch();
    EXPECT_EQ(g_requests.record_tray.load(), 1);
}

TEST_F(WindowsTray, EndingTheThreadRemovesTheIcon) {
    if (!added) GTEST_SKIP() << "no notification area to add the icon to";
    NOTIFYICONDATAW data = desktop->icon_data;
    desktop_end_thread(desktop);
    EXPECT_FALSE(IsWindow(window));
    data.uFlags = NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
}

TEST_F(WindowsTray, ASecondStartAsksTheFirstToShowItself) {
    std::string key = unique_key("instance");
    bool first_other = true;
    DesktopIntegration* first = desktop_open(key.c_str(), true, &first_other);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first_other);
    DesktopTrayLook look{idle, recording, TRAY_TITLE, TRAY_TIP_IDLE, TRAY_TIP_RECORDING};
    desktop_tray_create(first, &look);

    bool second_other = false;
    EXPECT_EQ(desktop_open(key.c_str(), true, &second_other), nullptr);
    EXPECT_TRUE(second_other);
    for (int i = 0; i < 5; i++) desktop_dispatch(first, &handlers, 20);
    EXPECT_EQ(shows, 1);
    // This instance's window was not asked.
    EXPECT_EQ(g_requests.show.load(), 0);

    // A timed recording runs beside it; another settings file is another instance.
    bool beside_other = true;
    DesktopIntegration* beside = desktop_open(key.c_str(), false, &beside_other);
    EXPECT_NE(beside, nullptr);
    EXPECT_FALSE(beside_other);
    desktop_close(beside);
    DesktopIntegration* unrelated = desktop_open(unique_key("other").c_str(), true, &beside_other);
    EXPECT_NE(unrelated, nullptr);
    desktop_close(unrelated);

    desktop_end_thread(first);
    desktop_close(first);
    // Once the first has gone the name is free again.
    DesktopIntegration* again = desktop_open(key.c_str(), true, &second_other);
    EXPECT_NE(again, nullptr);
    EXPECT_FALSE(second_other);
    desktop_close(again);
}

// Input a user makes, through the system's input queue.
void send_keys(std::initializer_list<std::pair<WORD, bool>> keys) {
    std::vector<INPUT> in;
    for (auto [vk, down] : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        in.push_back(i);
    }
    SendInput((UINT)in.size(), in.data(), sizeof(INPUT));
}

// A window of this program under the pointer with the focus: Wine hands input only to its
// own windows' threads (and their hooks and hotkeys) while one of them is focused.
class WindowsHotkeyThread : public ::testing::Test {
protected:
    static LRESULT CALLBACK target_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_MOUSEWHEEL) wheels_seen++;
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    void SetUp() override {
        clear_requests();
        settings_defaults();
        g_recorder.state.store(REC_IDLE);
        g_recorder.pan_x.store(0);
        g_recorder.pan_y.store(0);
        wheels_seen = 0;
        key = unique_key("hotkeys");
        ASSERT_EQ(hotkeys_open(key.c_str(), true), HOTKEYS_READY);
        hotkeys_start();
        // The thread is up once its tray window carries our instance.
        ASSERT_TRUE(wait_for([&] { return (tray = find_tray()) != nullptr; }, 20000));
        thread_id = GetWindowThreadProcessId(tray, nullptr);

        WNDCLASSW wc{};
        wc.lpfnWndProc = target_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KeloTestTarget";
        wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
        RegisterClassW(&wc);
        target = CreateWindowExW(0, L"KeloTestTarget", L"target", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(target, nullptr);
        SetForegroundWindow(target);
        SetFocus(target);
        SetCursorPos(300, 250);
        pump(200);
    }
    void TearDown() override {
        if (target) DestroyWindow(target);
        hotkeys_stop();
        // Under Wine without a window manager, removing the last tray icon waits 2 s for the
        // tray's window to be withdrawn, longer than the program waits for the thread; the
        // next test needs the combinations free, which they are once the window is gone.
        if (tray) {
            EXPECT_TRUE(wait_for([&] { return !IsWindow(tray); }, 15000));
        }
        g_recorder.state.store(REC_IDLE);
    }
    HWND find_tray() {
        HWND w = nullptr;
        while ((w = FindWindowExW(nullptr, w, L"KeloTray", nullptr)) != nullptr)
            if (IsWindow(w) && GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId()) return w;
        return nullptr;
    }
    // This thread's own window needs its messages run.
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
    bool pump_until(std::atomic<int32_t>& flag, int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (flag.load()) return true;
            pump(10);
        }
        return flag.load() != 0;
    }
    static inline std::atomic<int> wheels_seen{0};
    std::string key;
    HWND tray = nullptr;
    HWND target = nullptr;
    DWORD thread_id = 0;
};

TEST_F(WindowsHotkeyThread, HotkeysAreHeldAndWmHotkeyBecomesTheRequest) {
    // Registered by the hotkey thread: nobody else gets these combinations now.
    struct Held {
        UINT modifiers, vk;
    } held[] = {{MOD_CONTROL | MOD_ALT, 'R'},        {MOD_CONTROL | MOD_ALT, VK_OEM_PLUS},
                {MOD_CONTROL | MOD_ALT, VK_OEM_MINUS}, {MOD_CONTROL | MOD_ALT, VK_ADD},
                {MOD_CONTROL | MOD_ALT, VK_SUBTRACT}};
    std::string refused;
    for (const Held& h : held) {
        SetLastError(0);
        BOOL got = RegisterHotKey(nullptr, 0x100 + (int)h.vk, h.modifiers, h.vk);
        if (got) UnregisterHotKey(nullptr, 0x100 + (int)h.vk);
        refused += got ? "free " : ("held(" + std::to_string(GetLastError()) + ") ");
        EXPECT_FALSE(got) << "vk " << h.vk;
    }
    RecordProperty("register_same_combination", refused.c_str());
    // A combination of nobody's is free.
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x300, MOD_CONTROL | MOD_ALT, 'Q'));
    UnregisterHotKey(nullptr, 0x300);

    // WM_HOTKEY as the system posts it to the thread: ids 1-3 are the table's, 4 and 5 the
    // keypad's plus and minus; other ids are ignored.
    struct Case {
        WPARAM id;
        std::atomic<int32_t>* flag;
    } cases[] = {{1, &g_requests.record_hotkey}, {2, &g_requests.zoom_in},  {3, &g_requests.zoom_out},
                 {4, &g_requests.zoom_in},       {5, &g_requests.zoom_out}, {9, nullptr}};
    for (const Case& c : cases) {
        clear_requests();
        ASSERT_TRUE(PostThreadMessageW(thread_id, WM_HOTKEY, c.id, MAKELPARAM(MOD_CONTROL | MOD_ALT, 0)));
        if (c.flag) {
            EXPECT_TRUE(wait_for([&] { return c.flag->load() != 0; }, 5000)) << c.id;
        } else {
            Sleep(200);
        }
        int raised = g_requests.record_hotkey + g_requests.zoom_in + g_requests.zoom_out + g_requests.record_tray +
                     g_requests.show + g_requests.quit;
        EXPECT_EQ(raised, c.flag ? 1 : 0) << c.id;
    }
}

// Whether the system itself holds back the key repeats of a MOD_NOREPEAT hotkey: Windows does
// (since Windows 7); Wine 8 ignores the flag and reports every repeat.
bool system_drops_hotkey_repeats() {
    const int ID = 0x301;
    if (!RegisterHotKey(nullptr, ID, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'Q')) return true;
    send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'Q', true}, {'Q', true}, {'Q', true}, {'Q', false},
               {VK_MENU, false}, {VK_CONTROL, false}});
    int seen = 0;
    for (int waited = 0; waited < 600; waited += 10) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_HOTKEY && msg.wParam == ID) seen++;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
    UnregisterHotKey(nullptr, ID);
    return seen <= 1;
}

TEST_F(WindowsHotkeyThread, CtrlAltRTypedReachesTheHotkey) {
    const bool drops_repeats = system_drops_hotkey_repeats();
    RecordProperty("system_drops_norepeat_repeats", drops_repeats ? "yes" : "no, MOD_NOREPEAT ignored");
    // Typed into the focused window of this program: on Windows the hotkey takes it whatever
    // has the focus; Wine sees keys only while one of its windows has it.
    send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'R', true}, {'R', false}, {VK_MENU, false}, {VK_CONTROL, false}});
    bool delivered = pump_until(g_requests.record_hotkey, 3000);
    RecordProperty("ctrl_alt_r_by_sendinput", delivered ? "WM_HOTKEY" : "not delivered");
    EXPECT_TRUE(delivered);
    EXPECT_EQ(g_requests.zoom_in.load(), 0);

    // Held: the record hotkey toggles once, the zoom keys repeat.
    clear_requests();
    send_keys({{VK_CONTROL, true}, {VK_MENU, true}, {'R', true}, {'R', true}, {'R', true}});
    pump_until(g_requests.record_hotkey, 1000);
    EXPECT_EQ(g_requests.record_hotkey.exchange(0), delivered ? 1 : 0);
    send_keys({{'R', true}});
    pump(400);
    // The record hotkey is registered with MOD_NOREPEAT; where the system ignores the flag a
    // held key toggles again, which is the system's doing (recorded above).
    if (drops_repeats) {
        EXPECT_EQ(g_requests.record_hotkey.load(), 0) << "a held key repeated the record hotkey";
    }
    RecordProperty("held_record_key_repeated", g_requests.record_hotkey.load() ? "yes" : "no");
    send_keys({{'R', false}, {VK_OEM_PLUS, true}});
    EXPECT_EQ(pump_until(g_requests.zoom_in, 1000), delivered);
    g_requests.zoom_in.store(0);
    send_keys({{VK_OEM_PLUS, true}});  // a repeat
    EXPECT_EQ(pump_until(g_requests.zoom_in, 1000), delivered);
    send_keys({{VK_OEM_PLUS, false}, {VK_MENU, false}, {VK_CONTROL, false}});
    pump(100);
}

TEST_F(WindowsHotkeyThread, AltWheelPansOnlyWhileRecordingAndTheWheelGoesOn) {
    auto wheel = [&](DWORD flags, int delta, bool alt, bool shift) {
        std::vector<INPUT> in;
        auto key = [&](WORD vk, bool down) {
            INPUT i{};
            i.type = INPUT_KEYBOARD;
            i.ki.wVk = vk;
            i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
            in.push_back(i);
        };
        if (alt) key(VK_MENU, true);
        if (shift) key(VK_SHIFT, true);
        INPUT m{};
        m.type = INPUT_MOUSE;
        m.mi.dwFlags = flags;
        m.mi.mouseData = (DWORD)delta;
        in.push_back(m);
        if (shift) key(VK_SHIFT, false);
        if (alt) key(VK_MENU, false);
        SendInput((UINT)in.size(), in.data(), sizeof(INPUT));
        pump(300);
    };
    struct Case {
        const char* what;
        bool recording;
        DWORD flags;
        int delta;
        bool alt, shift;
        int pan_x, pan_y;
    } cases[] = {
        {"Alt+wheel one notch down", true, MOUSEEVENTF_WHEEL, -120, true, false, 0, 80},
        {"Alt+wheel up", true, MOUSEEVENTF_WHEEL, 120, true, false, 0, -80},
        {"Alt+Shift+wheel", true, MOUSEEVENTF_WHEEL, -120, true, true, 80, 0},
        {"Alt+tilt right", true, MOUSEEVENTF_HWHEEL, 120, true, false, -80, 0},
        {"wheel without Alt", true, MOUSEEVENTF_WHEEL, -120, false, false, 0, 0},
        {"Alt+wheel while not recording", false, MOUSEEVENTF_WHEEL, -120, true, false, 0, 0},
    };
    std::string seen;
    for (const Case& c : cases) {
        g_recorder.state.store(c.recording ? REC_RECORDING : REC_IDLE);
        g_recorder.pan_x.store(0);
        g_recorder.pan_y.store(0);
        int wheels_before = wheels_seen;
        wheel(c.flags, c.delta, c.alt, c.shift);
        int px = g_recorder.pan_x.load(), py = g_recorder.pan_y.load();
        seen += std::string(c.what) + ": " + std::to_string(px) + "," + std::to_string(py) + "; ";
        EXPECT_EQ(px, c.pan_x) << c.what;
        EXPECT_EQ(py, c.pan_y) << c.what;
        // Never swallowed: the window under the pointer still scrolls.
        if (c.flags == MOUSEEVENTF_WHEEL) {
            EXPECT_GT(wheels_seen.load(), wheels_before) << c.what;
        }
    }
    RecordProperty("pan_after_sendinput", seen.c_str());
}

TEST_F(WindowsHotkeyThread, StopRemovesTheIconAndReleasesTheHotkeys) {
    hotkeys_stop();
    EXPECT_TRUE(wait_for([&] { return !IsWindow(tray); }, 5000));
    // The combinations are free again.
    for (UINT vk : {(UINT)'R', (UINT)VK_OEM_PLUS, (UINT)VK_OEM_MINUS}) {
        EXPECT_TRUE(RegisterHotKey(nullptr, 0x200 + (int)vk, MOD_CONTROL | MOD_ALT, vk)) << vk;
        UnregisterHotKey(nullptr, 0x200 + (int)vk);
    }
}

}  // namespace
