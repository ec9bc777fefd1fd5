// Small COM helpers for the WebView2 glue: an owning reference, the apartment guard, and
// event/completion handlers made from lambdas (mingw has no WRL), which never let an exception
// through to the web view.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include <objbase.h>

#include <spdlog/spdlog.h>

#include "log.hpp"
#include "platform/win32.hpp"

namespace tarsk_shell::com {

// An owning reference to a COM object (AddRef on copy, Release on destruction).
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(T* p) : p_(p) {  // NOLINT: takes a new reference
        if (p_) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    // Takes over a reference that a getter handed out (no AddRef).
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // For out-parameters: releases what is held and hands out the slot.
    T** put() {
        *this = Ref();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A text a COM getter allocated with CoTaskMemAlloc.
class TaskText {
public:
    TaskText() = default;
    TaskText(const TaskText&) = delete;
    TaskText& operator=(const TaskText&) = delete;
    ~TaskText() { CoTaskMemFree(p_); }
    LPWSTR* put() {
        CoTaskMemFree(p_);
        p_ = nullptr;
        return &p_;
    }
    std::wstring str() const { return p_ ? std::wstring(p_) : std::wstring(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    LPWSTR p_ = nullptr;
};

// COM on the calling thread for as long as it lives (the core's guard).
using Apartment = tessolvane_core::platform::win32::ComApartment;

// IUnknown for an object of ours implementing interface I: born with one reference, deleted
// with the last; QueryInterface answers IUnknown and what `implements` accepts.
template <class I>
class Object : public I {
public:
    virtual ~Object() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || implements(riid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

protected:
    virtual bool implements(REFIID riid) const = 0;

private:
    std::atomic<ULONG> refs_{1};
};

namespace detail {

// Logs what escaped a callback of ours (an exception must never unwind into the web view's code:
// that ends the process).
inline void report_callback_failure(const char* what) {
    tessolvane_core::log::target("tarsk_shell")->error("a web view callback failed: {}", what);
}

template <class M>
struct InvokeOf;
template <class C, class... A>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
    using Function = std::function<HRESULT(A...)>;

    template <class I>
    class Handler final : public Object<I> {
    public:
        Handler(const IID& iid, Function f, Function on_failure)
            : iid_(iid), f_(std::move(f)), on_failure_(std::move(on_failure)) {}
        // The one boundary between the web view and our code: whatever is thrown is logged and
        // the failure's own answer (when the handler has one) is given instead.
        HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
            try {
                return f_ ? f_(args...) : S_OK;
            } catch (const std::exception& e) {
                report_callback_failure(e.what());
            } catch (...) {
                report_callback_failure("an unknown exception");
            }
            try {
                return on_failure_ ? on_failure_(args...) : E_FAIL;
            } catch (...) {
                report_callback_failure("the failure's answer failed too");
                return E_FAIL;
            }
        }

    private:
        bool implements(REFIID riid) const override { return IsEqualIID(riid, iid_); }
        const IID& iid_;
        Function f_;
        Function on_failure_;
    };
};

}  // namespace detail

// A handler object of interface I (with its IID) calling `f` from Invoke; the caller owns the one
// reference it is born with. Nothing `f` throws leaves Invoke: it is logged, and `on_failure`
// (same arguments) answers instead when given, else Invoke returns E_FAIL.
template <class I, class F>
Ref<I> handler(const IID& iid, F&& f) {
    using Traits = detail::InvokeOf<decltype(&I::Invoke)>;
    return Ref<I>::adopt(new typename Traits::template Handler<I>(
        iid, typename Traits::Function(std::forward<F>(f)), typename Traits::Function()));
}
template <class I, class F, class G>
Ref<I> handler(const IID& iid, F&& f, G&& on_failure) {
    using Traits = detail::InvokeOf<decltype(&I::Invoke)>;
    return Ref<I>::adopt(new typename Traits::template Handler<I>(
        iid, typename Traits::Function(std::forward<F>(f)), typename Traits::Function(std::forward<G>(on_failure))));
}

}  // namespace tarsk_shell::com
