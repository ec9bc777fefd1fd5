// The COM helpers of the WebView2 glue, against the system's COM (under wine).
#include <gtest/gtest.h>

#include <objbase.h>

#include "webview2/com.hpp"

namespace {

using tarsk_shell::com::Apartment;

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
