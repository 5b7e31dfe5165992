// A recording's file on Windows: created new without following a link at the name, written at
// offsets, and open without delete sharing for its whole life. Any thread (the writer's mux
// lock keeps one writer at a time; the sync thread flushes beside it).
#include "platform/output_file.h"

#include <windows.h>

#include <new>

#include "platform/windows/wide_text.h"

struct OutputFile {
    HANDLE handle;
};

namespace {

// WriteFile takes at most 4 GB a call; a span is written in pieces of this size.
constexpr size_t OUTPUT_FILE_PIECE = 1u << 30;

}  // namespace

OutputFile* output_file_create(const char* path, OutputFileError* error) {
    if (error) *error = OUTPUT_FILE_CANNOT_OPEN;
    wchar_t wide[WIDE_PATH_UNITS];
    if (!path || !wide_from_utf8(path, wide, WIDE_PATH_UNITS) || !wide[0]) return nullptr;
    // CREATE_NEW refuses anything at the name; FILE_FLAG_OPEN_REPARSE_POINT makes a symbolic
    // link or junction there count as taken instead of being followed (also one that points
    // nowhere). Sharing read access only: without FILE_SHARE_DELETE nobody can delete, rename
    // or move the file (or its folder) while it is open, so it keeps its name to the end.
    // DELETE access lets a file that holds nothing remove itself through this handle.
    HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (error && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)) *error = OUTPUT_FILE_EXISTS;
        return nullptr;
    }
    OutputFile* f = new (std::nothrow) OutputFile{h};
    if (!f) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(h);
        return nullptr;
    }
    if (error) *error = OUTPUT_FILE_OK;
    return f;
}

bool output_file_write_at(OutputFile* f, const OutputSpan* spans, int count, int64_t offset) {
    if (!f || count < 0 || (count > 0 && !spans)) return false;
    for (int i = 0; i < count; i++) {
        const char* data = static_cast<const char*>(spans[i].data);
        size_t left = spans[i].size;
        while (left > 0) {
            const DWORD piece = (DWORD)(left < OUTPUT_FILE_PIECE ? left : OUTPUT_FILE_PIECE);
            // The offset travels with the call, so no file pointer is shared between threads.
            OVERLAPPED at = {};
            at.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
            at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
            DWORD written = 0;
            // Less than asked for is a full disk, as far as the caller can tell.
            if (!WriteFile(f->handle, data, piece, &written, &at) || written == 0) return false;
            data += written;
            left -= written;
            offset += written;
        }
    }
    return true;
}

bool output_file_truncate(OutputFile* f, int64_t size) {
    if (!f || size < 0) return false;
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(f->handle, FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool output_file_sync(OutputFile* f) { return f && FlushFileBuffers(f->handle) != 0; }

// Opened without FILE_SHARE_DELETE, the file cannot be deleted, renamed or moved (nor its
// folder) while this handle is open: it never loses its name.
OutputFilePlace output_file_keep_at_name(OutputFile* f) { return f ? OUTPUT_FILE_AT_NAME : OUTPUT_FILE_LOST; }

bool output_file_close(OutputFile* f, bool remove) {
    if (!f) return false;
    bool ok = true;
    if (remove) {
        // Deleted through this handle as it closes: whatever else may come to have the name
        // afterwards is never touched.
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(f->handle, FileDispositionInfo, &gone, sizeof gone);
    } else {
        ok = FlushFileBuffers(f->handle) != 0;
    }
    ok = CloseHandle(f->handle) != 0 && ok;
    delete f;
    return ok;
}
