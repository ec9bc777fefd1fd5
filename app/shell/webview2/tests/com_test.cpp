// The COM helpers of the WebView2 glue, against the system's COM (under wine).
#include <gtest/gtest.h>

#include <stdexcept>

#include <objbase.h>

#include <WebView2.h>

#include "webview2/com.hpp"

namespace {

using tarsk_shell::com::Apartment;
using tarsk_shell::com::handler;

// Nothing thrown in our code unwinds into the web view's: the handler object catches it at its
// Invoke and gives the failure's answer instead.
TEST(ComHandler, NothingThrownLeavesInvoke) {
    using H = ICoreWebView2ExecuteScriptCompletedHandler;
    const IID& iid = IID_ICoreWebView2ExecuteScriptCompletedHandler;
    auto plain = handler<H>(iid, [](HRESULT, LPCWSTR) -> HRESULT { throw std::runtime_error("bad path"); });
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = plain->Invoke(S_OK, L"x"));
    EXPECT_EQ(hr, E_FAIL);

    std::wstring seen;
    auto answered = handler<H>(
        iid, [](HRESULT, LPCWSTR) -> HRESULT { throw 42; },
        [&](HRESULT, LPCWSTR text) {
            seen = text;
            return S_FALSE;
        });
    EXPECT_NO_THROW(hr = answered->Invoke(S_OK, L"the arguments"));
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(seen, L"the arguments");

    auto both_fail = handler<H>(
        iid, [](HRESULT, LPCWSTR) -> HRESULT { throw std::bad_alloc(); },
        [](HRESULT, LPCWSTR) -> HRESULT { throw std::runtime_error("again"); });
    EXPECT_NO_THROW(hr = both_fail->Invoke(S_OK, L""));
    EXPECT_EQ(hr, E_FAIL);

    auto fine = handler<H>(iid, [](HRESULT, LPCWSTR) { return S_OK; });
    EXPECT_EQ(fine->Invoke(S_OK, L""), S_OK);
}

TEST(ComApartment, PairsEveryInitialiseThatSucceededWithOneUninitialise) {
    {
        Apartment outer(COINIT_APARTMENTTHREADED);
        ASSERT_EQ(outer.result(), S_OK);
        {
            Apartment again(COINIT_APARTMENTTHREADED);
            EXPECT_EQ(again.result(), S_FALSE);  // counted: needs its own uninitialise
            Apartment other(COINIT_MULTITHREADED);
            EXPECT_EQ(other.result(), RPC_E_CHANGED_MODE);  // refused: must not uninitialise
        }
        // Still initialised once: another initialise only counts up.
        HRESULT probe = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(probe, S_FALSE);
        if (SUCCEEDED(probe)) CoUninitialize();
    }
    // The outer guard's end left the thread without COM: the next initialise is the first again.
    HRESULT fresh = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(fresh, S_OK);
    if (SUCCEEDED(fresh)) CoUninitialize();
}

}  // namespace
