// Folder chooser on Windows: the common item dialog (IFileDialog) picking a file-system folder.
// Shell dialogs need a single-threaded apartment and the program's main thread lives in the
// multithreaded one, so the dialog runs on a thread of its own while the calling (main)
// thread waits for it and keeps its own windows answering.
#include "platform/folder_dialog.h"

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <cstring>
#include <cwchar>
#include <new>

#include "platform/windows/wide_text.h"

namespace {

// How often the caller's idle function runs while the chooser is up.
constexpr DWORD IDLE_INTERVAL_MS = 20;

// What the dialog thread needs and answers; owned by the caller, who outlives the thread.
struct PickJob {
    wchar_t title[256];
    wchar_t start[WIDE_PATH_UNITS];
    char chosen[WIDE_PATH_UNITS * 3];  // UTF-8 of the picked folder; empty when none
};

template <typename T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

DWORD WINAPI dialog_thread(LPVOID param) {
    PickJob* job = static_cast<PickJob*>(param);
    job->chosen[0] = 0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return 0;
    IFileDialog* dialog = nullptr;
    IShellItem* start_item = nullptr;
    IShellItem* result = nullptr;
    PWSTR name = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileDialog,
                                   reinterpret_cast<void**>(&dialog)))) {
        FILEOPENDIALOGOPTIONS options = 0;
        if (SUCCEEDED(dialog->GetOptions(&options)))
            dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
        if (job->title[0]) dialog->SetTitle(job->title);
        if (job->start[0] && SUCCEEDED(SHCreateItemFromParsingName(job->start, nullptr, IID_IShellItem,
                                                                   reinterpret_cast<void**>(&start_item))))
            dialog->SetFolder(start_item);
        // Returns when the dialog closes; cancelling is HRESULT_FROM_WIN32(ERROR_CANCELLED).
        if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&result)) &&
            SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &name)) && name) {
            size_t n = wcslen(name);
            while (n > 3 && (name[n - 1] == L'\\' || name[n - 1] == L'/')) name[--n] = 0;
            if (!utf8_from_wide(name, job->chosen, sizeof job->chosen)) job->chosen[0] = 0;
        }
    }
    CoTaskMemFree(name);
    release(result);
    release(start_item);
    release(dialog);
    CoUninitialize();
    return 0;
}

// Without an idle function the waiting thread still answers its own windows' messages.
void dispatch_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

bool platform_pick_folder(const char* title, const char* start, char* out, size_t capacity,
                          void (*idle)(void* user), void* user) {
    if (!out || capacity == 0) return false;
    PickJob* job = new (std::nothrow) PickJob;
    if (!job) return false;
    if (!title || !wide_from_utf8(title, job->title, sizeof job->title / sizeof job->title[0])) job->title[0] = 0;
    if (!start || !wide_from_utf8(start, job->start, WIDE_PATH_UNITS)) job->start[0] = 0;
    job->chosen[0] = 0;
    HANDLE thread = CreateThread(nullptr, 0, dialog_thread, job, 0, nullptr);
    if (!thread) {
        delete job;
        return false;
    }
    // The dialog stays up as long as the user wants; the job lives until its thread has ended.
    while (WaitForSingleObject(thread, IDLE_INTERVAL_MS) == WAIT_TIMEOUT) {
        if (idle) idle(user);
        else dispatch_messages();
    }
    CloseHandle(thread);
    bool picked = false;
    size_t bytes = strlen(job->chosen);
    if (bytes > 0 && bytes < capacity) {
        memcpy(out, job->chosen, bytes + 1);
        picked = true;
    }
    delete job;
    if (idle) idle(user);  // input that arrived in the last interval is dropped too
    return picked;
}
