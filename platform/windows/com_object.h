// The IUnknown part of the COM objects the Windows backends hand to the system (callbacks):
// reference counting and QueryInterface for one interface. Any thread.
#pragma once
#include <windows.h>
#include <unknwn.h>

// An object implementing `Interface` for the system; it starts with one reference (its
// creator's) and deletes itself with the last.
template <typename Interface>
class ComObject : public Interface {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return (ULONG)left;
    }

protected:
    virtual ~ComObject() = default;

private:
    LONG refs_ = 1;
};
