// Folder chooser on Windows: the common item dialog (IFileDialog) picking a file-system
// folder. Main thread, inside the COM apartment the entry point set up.
#include "platform/folder_dialog.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>

#include "platform/windows/wide_text.h"

namespace {

template <typename T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

}  // namespace

bool platform_pick_folder(const char* title, const char* start, char* out, size_t capacity,
                          void (*idle)(void* user), void* user) {
    if (!out || capacity == 0) return false;
    IFileDialog* dialog = nullptr;
    IShellItem* start_item = nullptr;
    IShellItem* result = nullptr;
    PWSTR name = nullptr;
    bool picked = false;
    // A thread that never joined an apartment joins one for the dialog and leaves it after.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool own_com = SUCCEEDED(com);

    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileDialog,
                                   reinterpret_cast<void**>(&dialog)))) {
        FILEOPENDIALOGOPTIONS options = 0;
        if (SUCCEEDED(dialog->GetOptions(&options)))
            dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
        wchar_t wide[WIDE_PATH_UNITS];
        if (title && wide_from_utf8(title, wide, WIDE_PATH_UNITS)) dialog->SetTitle(wide);
        if (start && start[0] && wide_from_utf8(start, wide, WIDE_PATH_UNITS) &&
            SUCCEEDED(SHCreateItemFromParsingName(wide, nullptr, IID_IShellItem, reinterpret_cast<void**>(&start_item))))
            dialog->SetFolder(start_item);
        // Modal: the dialog's own message loop keeps this thread's windows answering until it
        // closes (cancelled: HRESULT_FROM_WIN32(ERROR_CANCELLED)).
        if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&result)) &&
            SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name) {
            size_t n = wcslen(name);
            while (n > 3 && (name[n - 1] == L'\\' || name[n - 1] == L'/')) name[--n] = 0;
            char chosen[WIDE_PATH_UNITS * 3];
            if (utf8_from_wide(name, chosen, sizeof chosen)) {
                size_t bytes = strlen(chosen);
                if (bytes > 0 && bytes < capacity) {
                    memcpy(out, chosen, bytes + 1);
                    picked = true;
                }
            }
        }
    }
    CoTaskMemFree(name);
    release(result);
    release(start_item);
    release(dialog);
    if (own_com) CoUninitialize();
    // Input the program's own windows received while the dialog was up is the caller's to drop.
    if (idle) idle(user);
    return picked;
}
