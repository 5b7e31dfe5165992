// Monitor capture on Windows: DXGI Desktop Duplication through a Direct3D 11 device, and a GDI
// BitBlt of the monitor where duplication is not to be had (remote sessions, some virtual
// machines, Wine, monitors without a DXGI output such as DisplayLink or indirect displays, all
// duplications taken by other programs, a rotated monitor). Driven by the recording thread,
// which joins the multithreaded apartment and keeps the system and display awake for the
// capture's life; the grabbed images are read by the frame composer.
#include "platform/screen_capture.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/capture_area.h"

namespace {

// How long opening waits for the first desktop frame, so the first grab shows the desktop.
constexpr UINT DXGI_FIRST_FRAME_WAIT_MS = 200;
// The longest single wait inside screen_capture_wait: the left button is sampled between
// waits, so a click is seen even when it is shorter than a frame.
constexpr int CAPTURE_WAIT_SLICE_MS = 8;
// Room for the dirty and move rectangles of one desktop frame; a frame with more counts as
// changed everywhere.
constexpr int DXGI_FRAME_RECTS = 64;

template <typename T>
void capture_release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

}  // namespace

struct ScreenCapture {
    bool com;  // this capture's CoInitializeEx succeeded and is undone at close
    bool gdi;  // the BitBlt fallback is in use
    HMONITOR monitor_handle;
    ScreenCaptureMonitor monitor;
    // Duplication.
    IDXGIFactory1* factory;
    IDXGIAdapter1* adapter;
    IDXGIOutput* output;
    ID3D11Device* device;
    ID3D11DeviceContext* context;
    IDXGIOutputDuplication* duplication;
    // The newest desktop frame stays on the GPU; a grab copies only its rectangle to the
    // CPU-readable staging texture, which is what costs on a large monitor.
    ID3D11Texture2D* desktop;  // the desktop's size, which a mode change may change
    int32_t desktop_w, desktop_h;
    ID3D11Texture2D* staging;  // monitor-sized, CPU-readable
    bool have_frame;           // a desktop frame is in the desktop texture
    uint32_t* images[SCREEN_CAPTURE_IMAGES];
    // The BitBlt fallback: one DIB section per image, each the size of the monitor.
    HDC screen_dc;
    HDC memory_dc;
    HBITMAP bitmaps[SCREEN_CAPTURE_IMAGES];
    uint32_t* bits[SCREEN_CAPTURE_IMAGES];
    HGDIOBJ old_bitmap;
    DirtyBox dirty;  // what may show something new since the last grab
    bool pressed_since_query;
};

namespace {

void capture_dirty_all(ScreenCapture* c) { dirty_box_all(&c->dirty, c->monitor.width, c->monitor.height); }

void capture_dirty_add(ScreenCapture* c, const RECT& r) {
    dirty_box_add(&c->dirty, r.left, r.top, r.right, r.bottom, c->monitor.width, c->monitor.height);
}

// The physical button that acts as the left one (users may swap them).
int capture_left_key() { return GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON; }

void capture_sample_button(ScreenCapture* c) {
    if (GetAsyncKeyState(capture_left_key()) & 0x8000) c->pressed_since_query = true;
}

bool capture_same_monitor(ScreenCapture* c) {
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(c->monitor_handle, &info)) return false;
    const RECT& r = info.rcMonitor;
    return r.left == c->monitor.left && r.top == c->monitor.top && r.right - r.left == c->monitor.width &&
           r.bottom - r.top == c->monitor.height;
}

// ---- Desktop duplication ------------------------------------------------------------------

void dxgi_release_all(ScreenCapture* c) {
    capture_release(c->duplication);
    capture_release(c->desktop);
    capture_release(c->staging);
    capture_release(c->context);
    capture_release(c->device);
    capture_release(c->output);
    capture_release(c->adapter);
    capture_release(c->factory);
}

// Walks the adapters and their outputs for the one showing the chosen monitor.
bool dxgi_find_output(ScreenCapture* c) {
    for (UINT a = 0;; a++) {
        IDXGIAdapter1* adapter = nullptr;
        if (FAILED(c->factory->EnumAdapters1(a, &adapter))) return false;
        for (UINT o = 0;; o++) {
            IDXGIOutput* output = nullptr;
            if (FAILED(adapter->EnumOutputs(o, &output))) break;
            DXGI_OUTPUT_DESC desc;
            if (SUCCEEDED(output->GetDesc(&desc)) && desc.Monitor == c->monitor_handle) {
                c->adapter = adapter;
                c->output = output;
                return true;
            }
            output->Release();
        }
        adapter->Release();
    }
}

// A rotated monitor's frames come unrotated; BitBlt reads it the way it is shown.
bool dxgi_rotated(ScreenCapture* c) {
    DXGI_OUTDUPL_DESC shown;
    c->duplication->GetDesc(&shown);
    return shown.Rotation != DXGI_MODE_ROTATION_IDENTITY && shown.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED;
}

// Whether duplication cannot be had here, so that BitBlt reads the monitor instead: no DXGI
// output shows it (DisplayLink and other indirect displays), the system cannot duplicate at all
// or not the way the monitor is shown, or every duplication is taken (four at most, by other
// programs). A refusal (the secure desktop) stays a refusal.
bool dxgi_unavailable(ScreenCaptureOpenError result, HRESULT duplicate) {
    if (result == SCREEN_CAPTURE_NO_MONITOR) return true;
    return result == SCREEN_CAPTURE_DENIED &&
           (duplicate == DXGI_ERROR_UNSUPPORTED || duplicate == DXGI_ERROR_NOT_CURRENTLY_AVAILABLE ||
            duplicate == E_NOTIMPL || duplicate == E_NOINTERFACE);
}

HRESULT dxgi_duplicate(ScreenCapture* c) {
    IDXGIOutput1* output1 = nullptr;
    HRESULT hr = c->output->QueryInterface(__uuidof(IDXGIOutput1), (void**)&output1);
    if (SUCCEEDED(hr)) hr = output1->DuplicateOutput(c->device, &c->duplication);
    capture_release(output1);
    return hr;
}

// Adds the frame's changed rectangles to the dirty box; the whole monitor when they cannot
// be read.
void dxgi_note_changes(ScreenCapture* c, const DXGI_OUTDUPL_FRAME_INFO& info) {
    if (info.TotalMetadataBufferSize == 0) {
        capture_dirty_all(c);
        return;
    }
    union {
        RECT dirty[DXGI_FRAME_RECTS];
        DXGI_OUTDUPL_MOVE_RECT moves[DXGI_FRAME_RECTS];
    } buffer;
    UINT size = 0;
    HRESULT hr = c->duplication->GetFrameMoveRects(sizeof buffer, buffer.moves, &size);
    if (FAILED(hr)) {
        capture_dirty_all(c);
        return;
    }
    for (UINT i = 0; i < size / sizeof(DXGI_OUTDUPL_MOVE_RECT); i++) capture_dirty_add(c, buffer.moves[i].DestinationRect);
    hr = c->duplication->GetFrameDirtyRects(sizeof buffer, buffer.dirty, &size);
    if (FAILED(hr)) {
        capture_dirty_all(c);
        return;
    }
    for (UINT i = 0; i < size / sizeof(RECT); i++) capture_dirty_add(c, buffer.dirty[i]);
}

// Takes desktop frames for up to timeout_ms, copying each new image into the staging texture.
ScreenCaptureResult dxgi_take_frame(ScreenCapture* c, UINT timeout_ms) {
    if (!c->duplication) return SCREEN_CAPTURE_ACCESS_LOST;
    DXGI_OUTDUPL_FRAME_INFO info;
    IDXGIResource* resource = nullptr;
    HRESULT hr = c->duplication->AcquireNextFrame(timeout_ms, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return SCREEN_CAPTURE_TIMEOUT;
    if (hr == DXGI_ERROR_ACCESS_LOST) return SCREEN_CAPTURE_ACCESS_LOST;
    if (FAILED(hr)) return SCREEN_CAPTURE_ERROR;
    // A zero present time: only the pointer moved, the image is the same.
    if (resource && info.LastPresentTime.QuadPart != 0) {
        ID3D11Texture2D* texture = nullptr;
        if (SUCCEEDED(resource->QueryInterface(__uuidof(ID3D11Texture2D), (void**)&texture))) {
            D3D11_TEXTURE2D_DESC desc;
            texture->GetDesc(&desc);
            if (!c->desktop || (int32_t)desc.Width != c->desktop_w || (int32_t)desc.Height != c->desktop_h) {
                // The first frame, or the mode changed: a GPU copy of the desktop's new size.
                capture_release(c->desktop);
                D3D11_TEXTURE2D_DESC copy = desc;
                copy.MipLevels = 1;
                copy.ArraySize = 1;
                copy.Usage = D3D11_USAGE_DEFAULT;
                copy.BindFlags = 0;
                copy.CPUAccessFlags = 0;
                copy.MiscFlags = 0;
                if (SUCCEEDED(c->device->CreateTexture2D(&copy, nullptr, &c->desktop))) {
                    c->desktop_w = (int32_t)desc.Width;
                    c->desktop_h = (int32_t)desc.Height;
                }
                c->have_frame = false;
            }
            if (c->desktop) c->context->CopyResource(c->desktop, texture);
            if (!c->have_frame) {
                capture_dirty_all(c);
            } else {
                dxgi_note_changes(c, info);
            }
            c->have_frame = c->desktop != nullptr;
            texture->Release();
        }
    }
    capture_release(resource);
    c->duplication->ReleaseFrame();
    return SCREEN_CAPTURE_NEW_IMAGE;
}

ScreenCaptureOpenError dxgi_open(ScreenCapture* c, HRESULT* duplicate_result) {
    *duplicate_result = S_OK;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void**)&c->factory))) return SCREEN_CAPTURE_NO_DESKTOP;
    if (!dxgi_find_output(c)) return SCREEN_CAPTURE_NO_MONITOR;
    if (FAILED(D3D11CreateDevice(c->adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                 nullptr, 0, D3D11_SDK_VERSION, &c->device, nullptr, &c->context)))
        return SCREEN_CAPTURE_NO_DEVICE;
    *duplicate_result = dxgi_duplicate(c);
    if (FAILED(*duplicate_result)) return SCREEN_CAPTURE_DENIED;
    if (dxgi_rotated(c)) {
        *duplicate_result = DXGI_ERROR_UNSUPPORTED;
        return SCREEN_CAPTURE_DENIED;
    }
    D3D11_TEXTURE2D_DESC desc = {};
    desc.Width = (UINT)c->monitor.width;
    desc.Height = (UINT)c->monitor.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    if (FAILED(c->device->CreateTexture2D(&desc, nullptr, &c->staging))) return SCREEN_CAPTURE_NO_BUFFER;
    const size_t pixels = (size_t)c->monitor.width * (size_t)c->monitor.height;
    for (uint32_t*& image : c->images) {
        image = (uint32_t*)malloc(pixels * 4);
        if (!image) return SCREEN_CAPTURE_NO_BUFFER;
    }
    // The first frame of a new duplication is the whole desktop; waiting for it here means the
    // first grab already shows it.
    ScreenCaptureResult first = dxgi_take_frame(c, DXGI_FIRST_FRAME_WAIT_MS);
    if (first == SCREEN_CAPTURE_ACCESS_LOST || first == SCREEN_CAPTURE_ERROR) return SCREEN_CAPTURE_DENIED;
    return SCREEN_CAPTURE_OPEN_OK;
}

ScreenCaptureResult dxgi_grab(ScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!c->have_frame) {
        ScreenCaptureResult r = dxgi_take_frame(c, 0);
        if (r == SCREEN_CAPTURE_ACCESS_LOST || r == SCREEN_CAPTURE_ERROR) return r;
    }
    uint32_t* out = c->images[index];
    if (!c->have_frame) {
        // Nothing shown yet: the picture is black until the first desktop frame arrives.
        for (int32_t row = 0; row < rect.h; row++) memset(out + (size_t)row * rect.w, 0, (size_t)rect.w * 4);
        capture_dirty_all(c);
    } else {
        // Only the rectangle travels to the CPU, and only what of it the desktop still covers
        // after a mode change made it smaller; the rest of the picture is black.
        const int32_t x1 = std::min(rect.x + rect.w, c->desktop_w), y1 = std::min(rect.y + rect.h, c->desktop_h);
        const int32_t cw = std::max(x1 - rect.x, 0), ch = std::max(y1 - rect.y, 0);
        if (cw > 0 && ch > 0) {
            D3D11_BOX box = {(UINT)rect.x, (UINT)rect.y, 0, (UINT)x1, (UINT)y1, 1};
            c->context->CopySubresourceRegion(c->staging, 0, (UINT)rect.x, (UINT)rect.y, 0, c->desktop, 0, &box);
        }
        D3D11_MAPPED_SUBRESOURCE mapped;
        HRESULT hr = c->context->Map(c->staging, 0, D3D11_MAP_READ, 0, &mapped);
        if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) return SCREEN_CAPTURE_ACCESS_LOST;
        if (FAILED(hr)) return SCREEN_CAPTURE_ERROR;
        const uint8_t* src = (const uint8_t*)mapped.pData + (size_t)rect.y * mapped.RowPitch + (size_t)rect.x * 4;
        for (int32_t row = 0; row < rect.h; row++) {
            uint32_t* line = out + (size_t)row * rect.w;
            const int32_t have = row < ch ? cw : 0;
            if (have > 0) memcpy(line, src + (size_t)row * mapped.RowPitch, (size_t)have * 4);
            if (have < rect.w) memset(line + have, 0, (size_t)(rect.w - have) * 4);
        }
        c->context->Unmap(c->staging, 0);
        dirty_box_clear(&c->dirty);
    }
    if (image) *image = ScreenImage{out, rect.w, rect};
    return SCREEN_CAPTURE_NEW_IMAGE;
}

// ---- GDI fallback -------------------------------------------------------------------------

void gdi_release_all(ScreenCapture* c) {
    if (c->memory_dc && c->old_bitmap) SelectObject(c->memory_dc, c->old_bitmap);
    c->old_bitmap = nullptr;
    for (int i = 0; i < SCREEN_CAPTURE_IMAGES; i++) {
        if (c->bitmaps[i]) DeleteObject(c->bitmaps[i]);
        c->bitmaps[i] = nullptr;
        c->bits[i] = nullptr;
    }
    if (c->memory_dc) DeleteDC(c->memory_dc);
    c->memory_dc = nullptr;
    if (c->screen_dc) ReleaseDC(nullptr, c->screen_dc);
    c->screen_dc = nullptr;
}

ScreenCaptureOpenError gdi_open(ScreenCapture* c) {
    c->gdi = true;
    c->screen_dc = GetDC(nullptr);
    if (!c->screen_dc) return SCREEN_CAPTURE_NO_DESKTOP;
    c->memory_dc = CreateCompatibleDC(c->screen_dc);
    if (!c->memory_dc) return SCREEN_CAPTURE_NO_BUFFER;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = c->monitor.width;
    info.bmiHeader.biHeight = -c->monitor.height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    for (int i = 0; i < SCREEN_CAPTURE_IMAGES; i++) {
        void* bits = nullptr;
        c->bitmaps[i] = CreateDIBSection(c->screen_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!c->bitmaps[i] || !bits) return SCREEN_CAPTURE_NO_BUFFER;
        c->bits[i] = (uint32_t*)bits;
    }
    c->old_bitmap = SelectObject(c->memory_dc, c->bitmaps[0]);
    // One small read tells whether the desktop may be read at all (a locked workstation or
    // the secure desktop refuses).
    if (!BitBlt(c->memory_dc, 0, 0, 1, 1, c->screen_dc, c->monitor.left, c->monitor.top, SRCCOPY))
        return SCREEN_CAPTURE_DENIED;
    return SCREEN_CAPTURE_OPEN_OK;
}

ScreenCaptureResult gdi_grab(ScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!capture_same_monitor(c)) return SCREEN_CAPTURE_ACCESS_LOST;
    SelectObject(c->memory_dc, c->bitmaps[index]);
    // CAPTUREBLT: layered windows of other programs belong to the picture too.
    if (!BitBlt(c->memory_dc, 0, 0, rect.w, rect.h, c->screen_dc, c->monitor.left + rect.x, c->monitor.top + rect.y,
                SRCCOPY | CAPTUREBLT))
        return capture_same_monitor(c) ? SCREEN_CAPTURE_ERROR : SCREEN_CAPTURE_ACCESS_LOST;
    GdiFlush();
    // The DIB keeps the monitor's row length; the rectangle sits in its top-left corner.
    if (image) *image = ScreenImage{c->bits[index], c->monitor.width, rect};
    return SCREEN_CAPTURE_NEW_IMAGE;
}

void capture_free(ScreenCapture* c) {
    dxgi_release_all(c);
    gdi_release_all(c);
    for (uint32_t*& image : c->images) {
        free(image);
        image = nullptr;
    }
}

}  // namespace

// Nothing here asks the user, so the opening's flags are not needed.
ScreenCapture* screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor, ScreenCaptureOpenError* error,
                                   const ScreenCaptureOpening*) {
    ScreenCapture* c = new (std::nothrow) ScreenCapture{};
    if (!c) {
        if (error) *error = SCREEN_CAPTURE_NO_BUFFER;
        return nullptr;
    }
    c->com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    POINT point = {x, y};
    c->monitor_handle = MonitorFromPoint(point, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    ScreenCaptureOpenError result = SCREEN_CAPTURE_NO_MONITOR;
    if (c->monitor_handle && GetMonitorInfoW(c->monitor_handle, &info)) {
        c->monitor = {info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right - info.rcMonitor.left,
                      info.rcMonitor.bottom - info.rcMonitor.top};
        HRESULT duplicate = S_OK;
        result = dxgi_open(c, &duplicate);
        if (dxgi_unavailable(result, duplicate)) {
            capture_free(c);
            result = gdi_open(c);
        }
    }
    if (result != SCREEN_CAPTURE_OPEN_OK) {
        capture_free(c);
        if (c->com) CoUninitialize();
        delete c;
        if (error) *error = result;
        return nullptr;
    }
    capture_dirty_all(c);
    // A recording keeps the system from sleeping and the display from turning off (both count
    // as idle while the user only watches); the state belongs to this thread until the close.
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    if (monitor) *monitor = c->monitor;
    if (error) *error = SCREEN_CAPTURE_OPEN_OK;
    return c;
}

const char* screen_capture_open_error_text(ScreenCaptureOpenError error) {
    switch (error) {
    case SCREEN_CAPTURE_NO_DESKTOP: return "NO DXGI";
    case SCREEN_CAPTURE_NO_MONITOR: return "NO DISPLAY";
    case SCREEN_CAPTURE_NO_DEVICE: return "NO D3D11";
    case SCREEN_CAPTURE_DENIED: return "CAPTURE DENIED";
    case SCREEN_CAPTURE_OPEN_OK:
    case SCREEN_CAPTURE_NO_BUFFER:
    default: return "NO STAGING";
    }
}

ScreenCaptureResult screen_capture_wait(ScreenCapture* c, int timeout_ms) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    const double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) * 1e-3;
    for (;;) {
        capture_sample_button(c);
        const double left_ms = (deadline - platform_monotonic_seconds()) * 1e3;
        if (left_ms <= 0) return SCREEN_CAPTURE_TIMEOUT;
        const int slice = std::min((int)(left_ms + 0.999), CAPTURE_WAIT_SLICE_MS);
        if (c->gdi) {
            if (!capture_same_monitor(c)) return SCREEN_CAPTURE_ACCESS_LOST;
            platform_sleep_ms(slice);
            continue;
        }
        ScreenCaptureResult r = dxgi_take_frame(c, (UINT)slice);
        if (r == SCREEN_CAPTURE_ACCESS_LOST || r == SCREEN_CAPTURE_ERROR) return r;
    }
}

bool screen_capture_changed(ScreenCapture* c, ScreenRect rect) {
    // BitBlt cannot tell what changed: every grab is a new picture.
    if (!c || c->gdi || !c->have_frame) return true;
    return dirty_box_meets(c->dirty, rect);
}

ScreenCaptureResult screen_capture_grab(ScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    if (index < 0 || index >= SCREEN_CAPTURE_IMAGES) return SCREEN_CAPTURE_ERROR;
    rect = capture_area_clip(c->monitor, rect);
    return c->gdi ? gdi_grab(c, index, rect, image) : dxgi_grab(c, index, rect, image);
}

bool screen_capture_regain(ScreenCapture* c) {
    if (!c) return false;
    if (c->gdi) {
        if (capture_same_monitor(c)) return true;
        // The monitor may be back under a new handle.
        RECT r = {c->monitor.left, c->monitor.top, c->monitor.left + c->monitor.width, c->monitor.top + c->monitor.height};
        c->monitor_handle = MonitorFromRect(&r, MONITOR_DEFAULTTONULL);
        return c->monitor_handle && capture_same_monitor(c);
    }
    capture_release(c->duplication);
    c->have_frame = false;
    const HRESULT duplicate = dxgi_duplicate(c);
    // After a mode change the monitor may be shown rotated, or duplication may have gone to
    // other programs: BitBlt reads it from then on (the desktop's new size is taken with
    // each frame).
    if ((SUCCEEDED(duplicate) && dxgi_rotated(c)) || dxgi_unavailable(SCREEN_CAPTURE_DENIED, duplicate)) {
        capture_free(c);
        return gdi_open(c) == SCREEN_CAPTURE_OPEN_OK && capture_same_monitor(c);
    }
    if (FAILED(duplicate)) return false;
    capture_dirty_all(c);
    return true;
}

bool screen_capture_pointer(ScreenCapture* c, int32_t* x, int32_t* y, bool* left_down) {
    if (!c || !x || !y || !left_down) return false;
    POINT p;
    if (!GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    capture_sample_button(c);
    *left_down = c->pressed_since_query;
    c->pressed_since_query = false;
    return true;
}

void screen_capture_close(ScreenCapture* c) {
    if (!c) return;
    SetThreadExecutionState(ES_CONTINUOUS);
    capture_free(c);
    if (c->com) CoUninitialize();
    delete c;
}

bool screen_pointer_position(int32_t* x, int32_t* y) {
    POINT p;
    if (!x || !y || !GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}
