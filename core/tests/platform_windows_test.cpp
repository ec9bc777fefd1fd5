// The Windows platform layer against the real system functions (run under wine in CI): the
// Credential Manager, file times, the URL opener, the upload body
// reader's file errors and the no-replace move. Only what Windows itself guarantees is asserted.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wincred.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_times.hpp"
#include "platform/safe_move.hpp"
#include "platform/win32.hpp"
#include "progress_reader.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
using namespace tessolvane_core;
using namespace tessolvane_core::platform;

namespace {

// A service name of this test case alone: ctest runs the cases as parallel processes that share
// the prefix's one credential store.
std::string own_service() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("tarsk-test.") + info->test_suite_name() + "." + info->name();
}

CredentialEntry entry(const std::string& user) {
    auto e = credential_entry(own_service(), user);
    EXPECT_TRUE(e) << e.error().text();
    return e.value();
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path u8path(const char8_t* text) { return fs::path(std::u8string(text)); }

// The last-write time the system reports, in FILETIME units; 0 when it cannot be read.
std::uint64_t last_write_ticks(const fs::path& p) {
    const win32::UniqueHandle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return 0;
    FILETIME written{};
    if (!GetFileTime(h.get(), nullptr, nullptr, &written)) return 0;
    return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Win32 helpers: text conversion and owners

TEST(Win32Text, WidenAndNarrowAreUtf8AndUtf16) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"", L""},
        {"C:\\Takes\\caf\xC3\xA9", L"C:\\Takes\\caf\u00E9"},
        {"\xF0\x9F\x8E\xA5", L"\xD83C\xDFA5"},  // a surrogate pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32::widen(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(win32::narrow(c.utf16), c.utf8) << c.utf8;
    }
    // Not UTF-8: nothing, never a different name.
    for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) EXPECT_EQ(win32::widen(bad), L"") << bad;
    // An unpaired surrogate (a valid Windows file name) reads as U+FFFD.
    EXPECT_EQ(win32::narrow(std::wstring(L"a\xD800")), "a\xEF\xBF\xBD");
}

TEST(Win32Owners, CloseTheirHandleOnceAndMoveIt) {
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    DWORD flags = 0;
    {
        win32::UniqueHandle first(raw);
        win32::UniqueHandle second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        EXPECT_TRUE(GetHandleInformation(raw, &flags)) << "a move does not close";
    }
    EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "closed with its owner";
    EXPECT_FALSE(win32::UniqueHandle(INVALID_HANDLE_VALUE)) << "a failed CreateFileW owns nothing";

    // A library is freed with its owner (msimg32 is loaded by nothing else in this program).
    ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
    {
        win32::UniqueModule module(LoadLibraryW(L"msimg32.dll"));
        ASSERT_TRUE(module);
        EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), module.get());
    }
    EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Credential Manager

TEST(CredentialManager, WriteReadReplaceDelete) {
    auto e = entry("oauth-session-0");
    const std::string secret = "{\"a\":\"caf\xC3\xA9 \xF0\x9F\x8E\xA5\"}";  // BMP and a surrogate pair
    ASSERT_TRUE(credential_set(e, secret));
    auto got = credential_get(e);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got.value(), secret);

    ASSERT_TRUE(credential_set(e, "2"));  // a shorter value replaces a longer one whole
    EXPECT_EQ(credential_get(e).value(), "2");

    ASSERT_TRUE(credential_delete(e));
    auto gone = credential_get(e);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, CredentialError::Case::NoEntry);
    auto again = credential_delete(e);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, CredentialError::Case::NoEntry);
}

TEST(CredentialManager, StoredShapeIsTheDocumentedOne) {
    auto e = entry("oauth-session");
    ASSERT_TRUE(credential_set(e, "3"));
    const std::string service = own_service();
    const std::wstring target = L"oauth-session." + std::wstring(service.begin(), service.end());
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred));
    EXPECT_EQ(cred->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(cred->Flags, 0u);
    EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(std::wstring(cred->UserName), L"oauth-session");
    EXPECT_EQ(cred->AttributeCount, 0u);
    ASSERT_EQ(cred->CredentialBlobSize, 2u);  // "3" as UTF-16LE, no terminating zero
    EXPECT_EQ(cred->CredentialBlob[0], '3');
    EXPECT_EQ(cred->CredentialBlob[1], 0);
    CredFree(cred);
    EXPECT_TRUE(credential_delete(e));
}

TEST(CredentialManager, BlobThatIsNotUtf16IsABadEncoding) {
    auto e = entry("odd-blob");
    const std::string target_narrow = e.target();
    const std::wstring target(target_narrow.begin(), target_narrow.end());
    BYTE odd[3] = {'a', 0, 'b'};
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(target.c_str());
    cred.CredentialBlobSize = sizeof odd;
    cred.CredentialBlob = odd;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&cred, 0));
    auto got = credential_get(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Data is not UTF-8 encoded");
    EXPECT_TRUE(credential_delete(e));
}

// Our own limit of 2,560 blob bytes is checked before the system is asked (wine stores any size,
// and the SDK header's own constant is wrong).
TEST(CredentialManager, OwnBlobLimitIsCheckedBeforeWriting) {
    auto e = entry("limit");
    EXPECT_TRUE(credential_set(e, std::string(1280, 'x')));  // 2,560 bytes: fits
    auto too_long = credential_set(e, std::string(1281, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(),
              "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
    auto store = platform_credential_store();  // the store's own check, below the front functions
    auto direct = store->set(e, std::string(1281, 'x'));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, CredentialError::Case::TooLong);
    EXPECT_EQ(std::string(credential_get(e).value()).size(), 1280u);  // the fitting value stays
    EXPECT_TRUE(credential_delete(e));
}

TEST(CredentialManager, WindowsErrorTexts) {
    struct Case {
        DWORD code;
        CredentialCall call;
        std::string text;
    };
    const Case cases[] = {
        {ERROR_NOT_FOUND, CredentialCall::Read, "No matching entry found in secure storage"},
        {ERROR_NOT_FOUND, CredentialCall::Delete, "No matching entry found in secure storage"},
        // A write that finds nothing did not write: an error, never "no entry".
        {ERROR_NOT_FOUND, CredentialCall::Write, "Platform secure storage failure: Windows ERROR_NOT_FOUND"},
        {ERROR_NO_SUCH_LOGON_SESSION, CredentialCall::Read,
         "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {ERROR_BAD_USERNAME, CredentialCall::Write, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {ERROR_INVALID_FLAGS, CredentialCall::Write, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {ERROR_INVALID_PARAMETER, CredentialCall::Delete,
         "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {ERROR_ACCESS_DENIED, CredentialCall::Read, "Platform secure storage failure: Windows error code 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credential_error_from_windows(c.code, c.call).text(), c.text) << c.code;
    }
}

// ---------------------------------------------------------------------------------------------
// File times

TEST(FileTimes, SetOnAFileAndOnAFolderWithANonAsciiName) {
    tarsk_test::TempTree tree;
    const fs::path folder = tree.root() / u8path(u8"Caf\u00e9 \u65e5\u672c");
    fs::create_directories(folder);
    const fs::path file = folder / u8path(u8"cam-\u00e9.mp4");
    std::ofstream(file) << "x";
    const std::uint64_t mtime = 1'700'000'000'123'456'700ull;  // a multiple of 100 ns
    for (const auto& p : {file, folder}) {
        auto set = set_file_times(p, mtime, 1'600'000'000'000'000'000ull);
        ASSERT_TRUE(set) << set.error();
        // FILETIME: 100 ns units since 1601-01-01.
        EXPECT_EQ(last_write_ticks(p), mtime / 100 + 116444736000000000ull);
    }
    // The creation time is not checked here: wine on Linux cannot set it.
}

TEST(FileTimes, ZeroLeavesTheTimeAlone) {
    tarsk_test::TempTree tree;
    const auto file = tree.file("a.bin");
    ASSERT_TRUE(set_file_times(file, 1'500'000'000'000'000'000ull, 0));
    ASSERT_TRUE(set_file_times(file, 0, 0));
    EXPECT_EQ(last_write_ticks(file), 1'500'000'000'000'000'000ull / 100 + 116444736000000000ull);
}

TEST(FileTimes, MissingPathsGiveTheSystemsError) {
    tarsk_test::TempTree tree;
    auto missing_file = set_file_times(tree.root() / "nope.mp4", 1, 0);
    ASSERT_FALSE(missing_file);
    EXPECT_EQ(missing_file.error(), os_error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(missing_file.error().ends_with(" (os error 2)")) << missing_file.error();
    auto missing_folder = set_file_times(tree.root() / "no" / "such.mp4", 1, 0);
    ASSERT_FALSE(missing_folder);
    EXPECT_TRUE(missing_folder.error().ends_with(" (os error 3)")) << missing_folder.error();
}

// The system's message, not the C runtime's ("No such file or directory").
TEST(OsErrorText, IsTheSystemsMessageWithTheWin32Code) {
    const std::string text = os_error_text(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
    EXPECT_NE(text, " (os error 5)");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(os_error_text(std::error_code(ERROR_ACCESS_DENIED, std::system_category())), text);
}

// ---------------------------------------------------------------------------------------------
// URL opener: wine hands the URL to the host's xdg-open, which the test run replaces with a
// stand-in that only logs its argument (TARSK_OPENED_URLS_LOG).

TEST(BrowserOpener, HandsTheUrlUnchangedToTheSchemesHandler) {
    const char* log = std::getenv("TARSK_OPENED_URLS_LOG");
    if (!log || !*log) GTEST_SKIP() << "needs the logging opener of scripts/run-tests-windows.sh";
    const std::string url = "https://example.invalid/authorize?a=1&state=x%20y&tag=" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto opened = open_in_default_browser(url);
    ASSERT_TRUE(opened) << opened.error();
    // The handler starts asynchronously.
    const std::string unix_log(log);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::ifstream in(unix_log);
        std::string line;
        while (std::getline(in, line)) seen = seen || line == url;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen) << url;
}

// Notes the COM initialisations and uninitialisations of the thread it is registered on.
class InitializeSpy final : public IInitializeSpy {
public:
    struct Event {
        bool initialise;
        DWORD model;      // for an initialise: the flags asked for
        HRESULT result;   // for an initialise: its result
        DWORD refs_after;  // the thread's COM count afterwards
    };
    std::vector<Event> events;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInitializeSpy)) {
            *out = static_cast<IInitializeSpy*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE PreInitialize(DWORD, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT hr, DWORD model, DWORD refs) override {
        events.push_back({true, model, hr, refs});
        return hr;
    }
    HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD refs) override {
        events.push_back({false, 0, S_OK, refs});
        return S_OK;
    }
};

// The shell's opener runs with COM, apartment-threaded, on a thread that had none (sign-in calls
// it on a job thread), and leaves the thread as it found it; a thread in the multithreaded
// apartment keeps it.
TEST(BrowserOpener, InitialisesComOnTheCallingThreadAndLeavesItAsItWas) {
    const char* log = std::getenv("TARSK_OPENED_URLS_LOG");
    if (!log || !*log) GTEST_SKIP() << "needs the logging opener of scripts/run-tests-windows.sh";
    for (const bool thread_has_mta : {false, true}) {
        SCOPED_TRACE(thread_has_mta ? "a thread with COM (multithreaded)" : "a thread without COM");
        std::thread([&] {
            if (thread_has_mta) {
                ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            }
            InitializeSpy spy;
            ULARGE_INTEGER cookie{};
            ASSERT_EQ(CoRegisterInitializeSpy(&spy, &cookie), S_OK);
            auto opened = open_in_default_browser("https://example.invalid/com-check");
            CoRevokeInitializeSpy(cookie);
            EXPECT_TRUE(opened) << opened.error();
            ASSERT_FALSE(spy.events.empty()) << "COM was never initialised";
            EXPECT_TRUE(spy.events.front().initialise);
            EXPECT_TRUE(spy.events.front().model & COINIT_APARTMENTTHREADED) << spy.events.front().model;
            int held = 0;  // initialisations that succeeded, less uninitialisations
            for (const auto& e : spy.events) held += e.initialise ? (SUCCEEDED(e.result) ? 1 : 0) : -1;
            EXPECT_EQ(held, 0);
            if (thread_has_mta) {
                EXPECT_EQ(spy.events.front().result, RPC_E_CHANGED_MODE);
                const HRESULT still = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                EXPECT_EQ(still, S_FALSE);  // the thread's own apartment is untouched
                if (SUCCEEDED(still)) CoUninitialize();
                CoUninitialize();
            } else {
                EXPECT_EQ(spy.events.front().result, S_OK);
                EXPECT_EQ(spy.events.back().refs_after, 0u);
            }
        }).join();
    }
}

// ---------------------------------------------------------------------------------------------
// Upload body reader and no-replace move

TEST(UploadBodyReader, ReadsAFileByItsUnicodeNameAndReportsSystemErrors) {
    tarsk_test::TempTree tree;
    const fs::path p = tree.root() / u8path(u8"\u00e9t\u00e9.bin");
    std::ofstream(p, std::ios::binary) << std::string(300000, 'z');
    auto file = upload::ReadFile::open(p);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file.value().size().value(), 300000u);
    std::vector<char> buf(upload::UPLOAD_READ_PIECE);
    std::uint64_t total = 0;
    for (;;) {
        auto n = file.value().read(buf);
        ASSERT_TRUE(n);
        if (n.value() == 0) break;
        total += n.value();
    }
    EXPECT_EQ(total, 300000u);

    auto missing = upload::ReadFile::open(tree.root() / "gone.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.error().text(), os_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(SafeMoveWindows, MovesAndNeverReplaces) {
    tarsk_test::TempTree tree;
    const auto a = tree.file(u8path(u8"a-\u00e9.mp4"), "take a");
    const auto b = tree.file("b.mp4", "take b");
    auto ec = move_file_no_replace(a, b);
    ASSERT_TRUE(ec);
    EXPECT_TRUE(ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS) << ec.value();
    EXPECT_EQ(read_all(a), "take a");
    EXPECT_EQ(read_all(b), "take b");
    EXPECT_FALSE(move_file_no_replace(a, tree.root() / "c.mp4"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read_all(tree.root() / "c.mp4"), "take a");
}
