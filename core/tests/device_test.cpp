// The connection sequence and the device reads against a scripted device library: exact error
// codes that no simulator can provoke, the release order, and the file-info number rules.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device.hpp"
#include "pull.hpp"

using namespace tessolvane_core::pull;
using tessolvane_core::LogFn;
using ::testing::ElementsAre;

namespace {

// The handles are small non-zero numbers cast to the opaque pointer types. They work only because
// the scripted calls ignore the handles they are given; passing one to the real library would
// dereference a meaningless address.
template <class T>
T fake_handle(std::uintptr_t n) {
    return reinterpret_cast<T>(n);
}

// Answers every call with the code set for it and records the calls in order.
class ScriptedApi : public DeviceApi {
public:
    // The key is the whole text that code() records, arguments included, such as "read_directory
    // /gone". A call with no entry here returns 0, which is success.
    std::map<std::string, int> codes;
    std::vector<std::string> calls;
    // Handed out by the first house_arrest_get_result and cleared there. Left null, it scripts a
    // phone that answers without a result.
    plist_t vend_result = nullptr;
    std::vector<std::string> dir_entries{".", ".."};
    std::vector<std::string> file_info;  // alternating keys and values
    // Makes both list calls return their scripted code, 0 unless set, while leaving the caller's
    // list pointer unwritten.
    bool null_list = false;

    // Records the call before looking up its code, so a failing step also appears in calls and a
    // test can check what came after it.
    int code(const std::string& name) {
        calls.push_back(name);
        auto it = codes.find(name);
        return it == codes.end() ? 0 : it->second;
    }
    // The extra slot stays null from calloc and ends the list: two items take three slots. The
    // strings come from strdup, so afc_dictionary_free can release both them and the array with
    // free.
    static char** make_list(const std::vector<std::string>& items) {
        char** list = static_cast<char**>(std::calloc(items.size() + 1, sizeof(char*)));
        for (std::size_t i = 0; i < items.size(); ++i) list[i] = strdup(items[i].c_str());
        return list;
    }

    void set_debug_level(int level) override { calls.push_back("debug " + std::to_string(level)); }
    // As in the other calls that make a handle, the output is written only on success, so a failed
    // step leaves the caller nothing to release.
    int device_new(idevice_t* d) override {
        int rc = code("idevice_new");
        if (rc == 0) *d = fake_handle<idevice_t>(1);
        return rc;
    }
    int lockdown_new_with_handshake(idevice_t, lockdownd_client_t* c, const char* label) override {
        int rc = code(std::string("handshake ") + label);
        if (rc == 0) *c = fake_handle<lockdownd_client_t>(2);
        return rc;
    }
    int lockdown_start_service(lockdownd_client_t, const char* s, lockdownd_service_descriptor_t* d) override {
        int rc = code(std::string("start_service ") + s);
        if (rc == 0) *d = fake_handle<lockdownd_service_descriptor_t>(3);
        return rc;
    }
    int house_arrest_new(idevice_t, lockdownd_service_descriptor_t, house_arrest_client_t* c) override {
        int rc = code("house_arrest_new");
        if (rc == 0) *c = fake_handle<house_arrest_client_t>(4);
        return rc;
    }
    int house_arrest_send_command(house_arrest_client_t, const char* cmd, const char* app) override {
        return code(std::string("send_command ") + cmd + " " + app);
    }
    // The result is written whatever the code is. Clearing the member afterwards means the plist
    // is handed over once and this object never frees it; a second call would give null.
    int house_arrest_get_result(house_arrest_client_t, plist_t* dict) override {
        *dict = vend_result;
        vend_result = nullptr;
        return code("get_result");
    }
    int afc_new_from_house_arrest(house_arrest_client_t, afc_client_t* afc) override {
        int rc = code("afc_new");
        if (rc == 0) *afc = fake_handle<afc_client_t>(5);
        return rc;
    }
    int afc_read_directory(afc_client_t, const char* path, char*** list) override {
        int rc = code(std::string("read_directory ") + path);
        if (rc == 0 && !null_list) *list = make_list(dir_entries);
        return rc;
    }
    // Serves the flat key and value list as it stands, so a test can script duplicate keys, odd
    // orders or missing entries.
    int afc_get_file_info(afc_client_t, const char* path, char*** list) override {
        int rc = code(std::string("get_file_info ") + path);
        if (rc == 0 && !null_list) *list = make_list(file_info);
        return rc;
    }
    // Walks to the null terminator that make_list leaves, so the list itself must not be null.
    void afc_dictionary_free(char** list) override {
        for (char** p = list; *p; ++p) std::free(*p);
        std::free(list);
    }
    int afc_file_open_read(afc_client_t, const char*, std::uint64_t* h) override {
        *h = 1;
        return code("file_open");
    }
    // With code 0 this is an empty read, which stands for the end of the file.
    int afc_file_read(afc_client_t, std::uint64_t, char*, std::uint32_t, std::uint32_t* got) override {
        *got = 0;
        return code("file_read");
    }
    // Recorded without the "free " prefix, so frees() leaves it out and lists handle releases
    // only.
    void afc_file_close(afc_client_t, std::uint64_t) override { calls.push_back("file_close"); }
    void afc_client_free(afc_client_t) override { calls.push_back("free afc"); }
    void house_arrest_client_free(house_arrest_client_t) override { calls.push_back("free house_arrest"); }
    void service_descriptor_free(lockdownd_service_descriptor_t) override { calls.push_back("free service"); }
    void lockdown_client_free(lockdownd_client_t) override { calls.push_back("free lockdown"); }
    void device_free(idevice_t) override { calls.push_back("free device"); }

    // Keeps the order of the calls, which lets tests compare release order as well as which
    // handles were released.
    std::vector<std::string> frees() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("free ", 0) == 0) out.push_back(c);
        return out;
    }
};

// The function from fn() captures this object by pointer, so the object must outlive every use of
// the function and stay where it is.
struct Lines {
    std::vector<std::string> lines;
    LogFn fn() {
        return [this](std::string l) { lines.push_back(std::move(l)); };
    }
};

}  // namespace

TEST(OpenAppContainer, EachFailingStepGivesItsTextAndReleasesWhatWasMade) {
    const std::string handshake = std::string("handshake ") + LOCKDOWN_LABEL;
    const std::string start = std::string("start_service ") + HOUSE_ARREST_SERVICE;
    const std::string send = std::string("send_command VendDocuments ") + PHONE_APP_ID;
    struct Case {
        std::string step;
        int code;
        std::string message;
        std::vector<std::string> frees;
    };
    // Each frees list holds the handles made before the failing step, newest first. When
    // start_service fails with -34, the device and lockdown handles exist, so lockdown is freed
    // and then the device. A failing idevice_new has made nothing, so its list is empty.
    const std::vector<Case> cases = {
        {"idevice_new", -3, "no device found (idevice error -3) — is an iPhone connected and unlocked?", {}},
        {handshake, -17,
         "lockdown handshake failed (lockdownd error -17). If the phone is unlocked and trusted, check the "
         "libimobiledevice debug lines printed to stderr just above this.",
         {"free device"}},
        {start, -34, "could not start the house_arrest service (error -34)", {"free lockdown", "free device"}},
        {"house_arrest_new", -3, "could not create the house_arrest client",
         {"free service", "free lockdown", "free device"}},
        {send, -1, "house_arrest VendDocuments command failed",
         {"free house_arrest", "free service", "free lockdown", "free device"}},
        {"afc_new", -2,
         "could not open an AFC session — is \"com.tessolvanetech.tarskcam\" installed, and built with "
         "UIFileSharingEnabled?",
         {"free house_arrest", "free service", "free lockdown", "free device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // A new object for each case keeps codes and recorded calls from carrying over into the
        // next one.
        ScriptedApi api;
        api.codes[c.step] = c.code;
        Lines log;
        auto opened = open_app_container(api, log.fn(), false);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, c.message);
        EXPECT_EQ(api.frees(), c.frees);
        // The last call must be a release, except where no handle was made and the failing call is
        // itself the last.
        EXPECT_EQ(api.calls.back().rfind("free", 0) == 0 || c.frees.empty(), true);
        // Nothing after the failing step is attempted.
        auto failed = std::find(api.calls.begin(), api.calls.end(), c.step);
        // Stops the test before failed + 1 could step past the end of the vector.
        ASSERT_NE(failed, api.calls.end());
        for (auto it = failed + 1; it != api.calls.end(); ++it) EXPECT_EQ(it->rfind("free ", 0), 0u) << *it;
    }
}

// With no codes set every step succeeds, and the null vend result is logged as "<null>" instead of
// being taken for a failure.
TEST(OpenAppContainer, NullVendResultGoesOnAndReleaseFreesAfcFirst) {
    ScriptedApi api;
    Lines log;
    auto opened = open_app_container(api, log.fn(), true);
    ASSERT_TRUE(opened.ok());
    EXPECT_THAT(log.lines, ElementsAre("Connecting to iPhone over USB…", "Lockdown handshake…",
                                       "Starting house_arrest service…",
                                       "Vending Documents for com.tessolvanetech.tarskcam…",
                                       "VendDocuments result: <null>", "Connected."));
    DeviceHandles h = std::move(opened).value();
    release_device_handles(h);
    EXPECT_THAT(api.frees(),
                ElementsAre("free afc", "free house_arrest", "free service", "free lockdown", "free device"));
    // Release also nulls the fields, so the handles cannot be taken for live ones afterwards.
    EXPECT_EQ(h.afc, nullptr);
    EXPECT_EQ(h.device, nullptr);
}

// The handles belong to an owner: an exception that passes through the pull (here from the local
// scan, after the container was opened) still releases each of them once, in the documented order.
TEST(PullFromPhone, HandlesAreReleasedWhenTheLocalScanThrows) {
    // Declared before any handle owner, so it is destroyed after them; their release still calls
    // into it.
    ScriptedApi api;
    api.dir_entries = {".", "..", "Recordings"};
    Lines log;
    auto throwing_scan = [](const std::filesystem::path&) -> std::vector<tessolvane_core::takes_local::LocalTake> {
        throw std::bad_alloc();
    };
    // The exception must reach the caller unchanged, not come back as an error result.
    EXPECT_THROW((void)pull_from_phone(api, "/nonexistent-library", log.fn(), nullptr, throwing_scan), std::bad_alloc);
    EXPECT_THAT(api.frees(),
                ElementsAre("free afc", "free house_arrest", "free service", "free lockdown", "free device"));
    // A moved-from owner has nothing left to release; release() twice frees once.
    api.calls.clear();
    auto opened = open_app_container(api, log.fn(), false);
    ASSERT_TRUE(opened.ok());
    DeviceHandles a = std::move(opened).value();
    DeviceHandles b = std::move(a);
    b.release();
    b.release();
    // One release for each of the five handles. The count is taken before the owners go out of
    // scope, so it covers the moves and both release() calls, not the destructors.
    EXPECT_EQ(api.frees().size(), 5u);
}

// get_result itself returns 0 here; the failure is found in the content of the result, through its
// Error key.
TEST(OpenAppContainer, VendResultWithErrorFailsWithTheXmlOnOneLine) {
    ScriptedApi api;
    api.vend_result = plist_new_dict();
    plist_dict_set_item(api.vend_result, "Error", plist_new_string("InstallationLookupFailed"));
    Lines log;
    auto opened = open_app_container(api, log.fn(), false);
    ASSERT_FALSE(opened.ok());
    const std::string& m = opened.error().message;
    // The line break after the XML declaration has become a single space, as have the breaks and
    // indentation between the tags checked below.
    EXPECT_EQ(m.rfind("house_arrest VendDocuments failed — result: <?xml version=\"1.0\" encoding=\"UTF-8\"?> ", 0), 0u)
        << m;
    EXPECT_NE(m.find("<dict> <key>Error</key> <string>InstallationLookupFailed</string> </dict> </plist>"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find('\n'), std::string::npos);
    // The failure comes before the AFC session is opened, so the release starts at house_arrest.
    EXPECT_EQ(api.frees().front(), "free house_arrest");
}

// Windows has no empty environment values: setting one removes the variable.
#ifndef _WIN32
TEST(PullFromPhone, DebugSwitchWithAnEmptyValueTurnsLibraryDebugOn) {
    ::setenv(IMD_DEBUG_ENV, "", 1);
    ScriptedApi api;
    // Failing the first step ends the pull early, so the log holds only the lines around the debug
    // switch.
    api.codes["idevice_new"] = -3;
    Lines log;
    // The variable is unset straight after this call because a failing ASSERT returns from the
    // test and would leave it set for later ones.
    auto pulled = pull_from_phone(api, "/nonexistent-library", log.fn(), nullptr);
    ::unsetenv(IMD_DEBUG_ENV);
    ASSERT_FALSE(pulled.ok());
    // The debug level has to be set before the first library call for that call to be logged too.
    EXPECT_EQ(api.calls.front(), "debug 1");
    EXPECT_THAT(log.lines,
                ElementsAre("Destination: /nonexistent-library",
                            "libimobiledevice debug logging enabled (see the console for stderr).",
                            "Connecting to iPhone over USB…",
                            "ERROR: no device found (idevice error -3) — is an iPhone connected and unlocked?"));
}
#endif

TEST(AfcReads, ListingKeepsDotsAndErrorsCarryTheCode) {
    ScriptedApi api;
    auto afc = fake_handle<afc_client_t>(5);
    auto dots = afc_list_dir(api, afc, "Documents/Recordings");
    ASSERT_TRUE(dots.ok());
    EXPECT_THAT(dots.value(), ElementsAre(".", ".."));
    // The dot entries survive the listing and are dropped only by collect_dir_names.
    EXPECT_TRUE(collect_dir_names(dots.value()).empty());

    api.codes["read_directory /gone"] = 8;
    auto gone = afc_list_dir(api, afc, "/gone");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "cannot read /gone (afc error 8)");

    // A success code without a list still counts as an error, which is why the text below shows
    // code 0.
    api.null_list = true;
    auto null_list = afc_list_dir(api, afc, "x");
    ASSERT_FALSE(null_list.ok());
    EXPECT_EQ(null_list.error(), "cannot read x (afc error 0)");
    auto null_info = afc_stat(api, afc, "x");
    ASSERT_FALSE(null_info.ok());
    EXPECT_EQ(null_info.error(), "cannot stat x");

    // The explicit length keeps the byte after the NUL. Passed on as a C string, this path would
    // be cut to "a", so it is refused instead.
    auto nul = afc_list_dir(api, afc, std::string("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "string unexpectedly contained a NUL byte");
}

TEST(AfcReads, StatNumberRulesAndTypes) {
    struct Case {
        std::vector<std::string> info;
        RemoteStat::Kind kind;
        std::uint64_t size, mtime, birth;
    };
    using K = RemoteStat::Kind;
    // One leading plus is accepted; a minus sign, a space, a letter, no digits or a value above
    // 18446744073709551615 gives 0 instead of failing the read. For a repeated key the last value
    // wins, so sizes 1 and 2 give 2. The type may come after the size, is matched with its case,
    // and anything but a file or directory is Other with size 0, even when st_size is 9.
    const std::vector<Case> cases = {
        {{"st_size", "+1234", "st_ifmt", "S_IFREG", "st_mtime", "-5", "st_birthtime", "1714979289123456789"},
         K::File, 1234, 0, 1714979289123456789ull},
        {{"st_ifmt", "S_IFREG", "st_size", "18446744073709551615"}, K::File, 18446744073709551615ull, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", "18446744073709551616"}, K::File, 0, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", "123456789012345678901"}, K::File, 0, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", "+"}, K::File, 0, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", ""}, K::File, 0, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", "12a"}, K::File, 0, 0, 0},
        {{"st_ifmt", "S_IFREG", "st_size", " 12"}, K::File, 0, 0, 0},
        {{"st_size", "1", "st_size", "2", "st_ifmt", "S_IFREG"}, K::File, 2, 0, 0},
        {{"st_ifmt", "S_IFDIR", "st_mtime", "7", "st_birthtime", "+8"}, K::Dir, 0, 7, 8},
        {{"st_ifmt", "S_IFLNK", "st_size", "9", "LinkTarget", "x"}, K::Other, 0, 0, 0},
        {{"st_size", "9"}, K::Other, 0, 0, 0},
        {{"st_ifmt", "s_ifreg"}, K::Other, 0, 0, 0},
    };
    ScriptedApi api;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.info));
        api.file_info = c.info;
        auto st = afc_stat(api, fake_handle<afc_client_t>(5), "p");
        ASSERT_TRUE(st.ok());
        EXPECT_EQ(st.value().kind, c.kind);
        EXPECT_EQ(st.value().size, c.size);
        EXPECT_EQ(st.value().mtime_ns, c.mtime);
        EXPECT_EQ(st.value().birthtime_ns, c.birth);
    }
}

TEST(DeviceText, PlistTextErrorSearchAndInvalidUtf8) {
    EXPECT_EQ(plist_xml_text(nullptr), "<null>");
    EXPECT_FALSE(vend_result_has_error("<null>"));
    // The search is for the key with its exact case, as the next line shows.
    EXPECT_TRUE(vend_result_has_error("<key>Error</key>"));
    EXPECT_FALSE(vend_result_has_error("<key>error</key>"));
    // The stray 0xff becomes one replacement character, and the cut-off sequence e2 82 becomes
    // one, not two. The literal is split because b is a hex digit and would otherwise join the
    // escape before it.
    EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xe2\x82\xac", 3), "\xe2\x82\xac");
}
