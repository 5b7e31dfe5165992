// UTF-8 <-> UTF-16 through the system's converters. Any thread.
#include "platform/windows/wide_text.h"

#include <windows.h>

bool wide_from_utf8(const char* text, wchar_t* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    if (!text) return false;
    if (!text[0]) return true;
    if (capacity > 0x7fffffff) capacity = 0x7fffffff;
    // MB_ERR_INVALID_CHARS: a malformed name must fail rather than open some other file.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, (int)capacity);
    if (n <= 0) {
        out[0] = 0;
        return false;
    }
    return true;
}

bool utf8_from_wide(const wchar_t* text, char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    out[0] = 0;
    if (!text) return false;
    if (!text[0]) return true;
    if (capacity > 0x7fffffff) capacity = 0x7fffffff;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, (int)capacity, nullptr, nullptr);
    if (n <= 0) {
        out[0] = 0;
        return false;
    }
    return true;
}
