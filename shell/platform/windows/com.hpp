// COM plumbing for the window layer: a reference that releases itself, a
// string the web view allocated, an HRESULT as text, and handler objects for
// the web view's completion and event interfaces whose Invoke runs inside the
// boundary (boundary.hpp). A Ref is one owner: share a COM object between
// threads only as COM's own rules allow (the web view's objects belong to the
// UI thread).
#pragma once

#include "platform/boundary.hpp"

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>

namespace tovik::platform::com {

// A string the web view allocated, given back to COM's allocator.
inline std::wstring take(LPWSTR text) {
    std::wstring out = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return out;
}

inline std::string hresult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

// A COM reference, released when it goes.
template <typename T>
class Ref {
  public:
    Ref() = default;
    Ref(const Ref& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    Ref& operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { reset(); }
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref share(T* p) {
        if (p != nullptr) p->AddRef();
        return adopt(p);
    }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // The same object through interface `U`, or an empty Ref when it has none.
    template <typename U>
    Ref<U> as(const IID& iid) const {
        Ref<U> out;
        if (p_ != nullptr && FAILED(p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()))))
            out.reset();
        return out;
    }

  private:
    T* p_ = nullptr;
};

// One handler object of the web view's COM interfaces: Invoke calls `f` inside
// the boundary, named by the interface.
template <typename Method>
struct invoke_arguments;
template <typename C, typename... A>
struct invoke_arguments<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
    using type = std::tuple<A...>;
};

template <typename Interface, const IID& iid, typename F,
          typename Args = typename invoke_arguments<decltype(&Interface::Invoke)>::type>
class Callback;

template <typename Interface, const IID& iid, typename F, typename... A>
class Callback<Interface, iid, F, std::tuple<A...>> final : public Interface {
  public:
    Callback(const char* what, F f) : what_(what), f_(std::move(f)) {}
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    virtual ~Callback() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
        return guarded(what_, [&] { return f_(args...); });
    }

  private:
    const char* what_;
    F f_;
    std::atomic<ULONG> refs_{1};
};

template <typename Interface, const IID& iid, typename F>
Ref<Interface> callback(const char* what, F f) {
    return Ref<Interface>::adopt(new Callback<Interface, iid, F>(what, std::move(f)));
}

}  // namespace tovik::platform::com

// A handler object for `Interface` (a WebView2 handler interface), named by it in the boundary.
#define TOVIK_CALLBACK(Interface, ...) \
    ::tovik::platform::com::callback<Interface, IID_##Interface>(#Interface, __VA_ARGS__)
