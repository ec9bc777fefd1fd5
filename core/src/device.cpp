/*
 * Opens the app's Documents container on a connected iPhone and reads its folders and file facts.
 * A connection is a chain in which a step uses handles made earlier: device, lockdown, service,
 * house_arrest, AFC. DeviceHandles owns that chain and frees it in reverse, so an early return
 * leaks nothing. Library calls that talk to the phone go through DeviceApi, while plists are
 * handled with libplist directly. Text from the phone passes through utf8_lossy before it is used,
 * so callers see valid UTF-8.
 */
#include "device.hpp"

#include <cstring>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/device_service.hpp"

namespace tessolvane_core::pull {

namespace {

// Forwards to the C library and keeps no state. The library's error enums become plain int, with 0
// as success.
class LibimobiledeviceApi final : public DeviceApi {
public:
    void set_debug_level(int level) override { idevice_set_debug_level(level); }
    int device_new(idevice_t* device) override { return idevice_new(device, nullptr); }
    int lockdown_new_with_handshake(idevice_t device, lockdownd_client_t* client, const char* label) override {
        return lockdownd_client_new_with_handshake(device, client, label);
    }
    int lockdown_start_service(lockdownd_client_t client, const char* service,
                               lockdownd_service_descriptor_t* descriptor) override {
        return lockdownd_start_service(client, service, descriptor);
    }
    int house_arrest_new(idevice_t device, lockdownd_service_descriptor_t descriptor,
                         house_arrest_client_t* client) override {
        return house_arrest_client_new(device, descriptor, client);
    }
    int house_arrest_send_command(house_arrest_client_t client, const char* command, const char* app_id) override {
        // The leading :: selects the C function. Without it the name would find this method, which
        // would then call itself; the same holds for the other methods named like their library
        // function.
        return ::house_arrest_send_command(client, command, app_id);
    }
    int house_arrest_get_result(house_arrest_client_t client, plist_t* dict) override {
        return ::house_arrest_get_result(client, dict);
    }
    int afc_new_from_house_arrest(house_arrest_client_t client, afc_client_t* afc) override {
        return afc_client_new_from_house_arrest_client(client, afc);
    }
    int afc_read_directory(afc_client_t afc, const char* path, char*** list) override {
        return ::afc_read_directory(afc, path, list);
    }
    int afc_get_file_info(afc_client_t afc, const char* path, char*** list) override {
        return ::afc_get_file_info(afc, path, list);
    }
    void afc_dictionary_free(char** list) override { ::afc_dictionary_free(list); }
    int afc_file_open_read(afc_client_t afc, const char* path, std::uint64_t* handle) override {
        return ::afc_file_open(afc, path, AFC_FOPEN_RDONLY, handle);
    }
    int afc_file_read(afc_client_t afc, std::uint64_t handle, char* buf, std::uint32_t len,
                      std::uint32_t* got) override {
        return ::afc_file_read(afc, handle, buf, len, got);
    }
    void afc_file_close(afc_client_t afc, std::uint64_t handle) override { ::afc_file_close(afc, handle); }
    void afc_client_free(afc_client_t afc) override { ::afc_client_free(afc); }
    void house_arrest_client_free(house_arrest_client_t client) override { ::house_arrest_client_free(client); }
    void service_descriptor_free(lockdownd_service_descriptor_t descriptor) override {
        lockdownd_service_descriptor_free(descriptor);
    }
    void lockdown_client_free(lockdownd_client_t client) override { lockdownd_client_free(client); }
    void device_free(idevice_t device) override { idevice_free(device); }
};

// The XML text's whitespace-separated words joined by single spaces.
std::string collapse_whitespace(const std::string& text) {
    // Stream extraction skips runs of blanks, tabs and line breaks, so indented XML fits on one
    // log line: "a\n\t b" becomes "a b", and text of whitespace alone becomes empty.
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// Needs a non-null, NUL-terminated string, because the length comes from strlen.
std::string lossy(const char* s) { return utf8_lossy(s, std::strlen(s)); }

}  // namespace

DeviceApi& real_device_api() {
    // Built on the first call, which C++ makes thread-safe, and shared by all callers until the
    // program exits.
    static LibimobiledeviceApi api;
    return api;
}

bool device_service_missing() { return platform::device_service_missing(); }

std::string utf8_lossy(const char* bytes, std::size_t len) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes must follow. lo and hi bound only the
        // first of them; the later ones may span 0x80 to 0xBF.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // The narrowed bounds reject what plain ranges would let through: overlong forms after
            // 0xE0 and 0xF0, surrogates after 0xED, and values above U+10FFFF after 0xF4.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached by a stray continuation byte, 0xC0, 0xC1 and 0xF5 upward, none of which can
            // start a sequence.
            out += kReplacement;
            ++i;
            continue;
        }
        // A maximal valid prefix of a sequence becomes one replacement character.
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            // A sequence cut off by the end of the input counts as invalid, and the check also
            // keeps the read inside len.
            if (i + j >= len) { ok = false; break; }
            unsigned char b = s[i + j];
            unsigned char l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
            if (b < l || b > h) { ok = false; break; }
        }
        if (ok) {
            out.append(bytes + i, need + 1);
            i += need + 1;
        } else {
            out += kReplacement;
            // j is the offset of the byte that failed, which is not skipped but examined again as
            // a possible start. For E2 82 41, j stops at 2: one replacement is written and the 'A'
            // survives.
            i += j;
        }
    }
    return out;
}

Result<std::string, std::string> to_c_string(const std::string& text) {
    // A C function would stop at the embedded NUL and act on a shortened path, so such text is
    // refused instead.
    if (text.find('\0') != std::string::npos) return err(std::string("string unexpectedly contained a NUL byte"));
    return text;  // std::string keeps its terminating NUL for c_str()
}

// A case-sensitive substring search over the whole XML, so it matches a key as well as a value.
// The placeholders of plist_xml_text do not contain the word and therefore count as no error.
bool vend_result_has_error(const std::string& text) { return text.find("Error") != std::string::npos; }

std::string plist_xml_text(plist_t plist) {
    // The angle-bracket placeholders keep log lines and messages readable when there is no reply
    // or it cannot be converted. The plist stays the caller's to free.
    if (!plist) return "<null>";
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(plist, &xml, &len);
    if (!xml) return "<empty>";
    std::string text = lossy(xml);
    // The text is already copied, and the buffer belongs to libplist, so libplist's own function
    // frees it.
    plist_to_xml_free(xml);
    return text;
}

std::uint64_t parse_info_number(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    // Catches both an empty text and a lone "+".
    if (i == text.size()) return 0;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. At v = 1844674407370955161 a final
        // digit 5 passes and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160
        // and the result is 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

void DeviceHandles::release() noexcept {
    // A default-constructed object has no api pointer and falls back to the real library.
    DeviceApi& lib = api ? *api : real_device_api();
    // The AFC client borrows the house_arrest connection, so it goes first.
    if (afc) lib.afc_client_free(std::exchange(afc, nullptr));
    // std::exchange clears the member before the library call runs, which is why a repeated
    // release finds nothing to free. The device goes last because the connections above were made
    // through it.
    if (house_arrest) lib.house_arrest_client_free(std::exchange(house_arrest, nullptr));
    if (service) lib.service_descriptor_free(std::exchange(service, nullptr));
    if (lockdown) lib.lockdown_client_free(std::exchange(lockdown, nullptr));
    if (device) lib.device_free(std::exchange(device, nullptr));
}

// The source's handles become null, so its destructor frees nothing. Its api pointer stays set,
// leaving it usable for a new connection.
DeviceHandles::DeviceHandles(DeviceHandles&& other) noexcept
    : api(other.api),
      device(std::exchange(other.device, nullptr)),
      lockdown(std::exchange(other.lockdown, nullptr)),
      service(std::exchange(other.service, nullptr)),
      house_arrest(std::exchange(other.house_arrest, nullptr)),
      afc(std::exchange(other.afc, nullptr)) {}

DeviceHandles& DeviceHandles::operator=(DeviceHandles&& other) noexcept {
    if (this != &other) {
        // The old handles must be freed while api still names the library that made them, so this
        // comes before api is replaced. The self-assignment test above keeps an object from
        // freeing its own handles here.
        release();
        api = other.api;
        device = std::exchange(other.device, nullptr);
        lockdown = std::exchange(other.lockdown, nullptr);
        service = std::exchange(other.service, nullptr);
        house_arrest = std::exchange(other.house_arrest, nullptr);
        afc = std::exchange(other.afc, nullptr);
    }
    return *this;
}

void release_device_handles(DeviceHandles& h) { h.release(); }

Result<DeviceHandles, PullError> open_app_container(DeviceApi& api, const LogFn& log, bool debug) {
    DeviceHandles h(api);
    // Common exit for failed steps: frees the handles made so far, then wraps the message. The
    // destructor of h runs afterwards and finds them null.
    auto fail = [&](std::string message) -> Result<DeviceHandles, PullError> {
        release_device_handles(h);
        return err(PullError{std::move(message)});
    };

    log("Connecting to iPhone over USB…");
    int rc = api.device_new(&h.device);
    if (rc != 0 || !h.device) {
        h.device = nullptr;  // a handle counts only once its step has succeeded
        return fail(fmt::format("no device found (idevice error {}) — is an iPhone connected and unlocked?", rc));
    }

    log("Lockdown handshake…");
    auto label = to_c_string(LOCKDOWN_LABEL);
    if (!label) return fail(label.error());
    rc = api.lockdown_new_with_handshake(h.device, &h.lockdown, label.value().c_str());
    if (rc != 0) {
        // Drops whatever the failed call may have left behind, so that release() does not pass it
        // to the library. The later steps do the same with their own handle.
        h.lockdown = nullptr;
        return fail(fmt::format(
            "lockdown handshake failed (lockdownd error {}). If the phone is unlocked and trusted, check the "
            "libimobiledevice debug lines printed to stderr just above this.",
            rc));
    }

    log("Starting house_arrest service…");
    auto service_name = to_c_string(HOUSE_ARREST_SERVICE);
    if (!service_name) return fail(service_name.error());
    rc = api.lockdown_start_service(h.lockdown, service_name.value().c_str(), &h.service);
    if (rc != 0 || !h.service) {
        h.service = nullptr;
        return fail(fmt::format("could not start the house_arrest service (error {})", rc));
    }

    rc = api.house_arrest_new(h.device, h.service, &h.house_arrest);
    if (rc != 0 || !h.house_arrest) {
        h.house_arrest = nullptr;
        return fail("could not create the house_arrest client");
    }

    log(fmt::format("Vending Documents for {}…", PHONE_APP_ID));
    auto command = to_c_string(HOUSE_ARREST_COMMAND);
    if (!command) return fail(command.error());
    auto app_id = to_c_string(PHONE_APP_ID);
    if (!app_id) return fail(app_id.error());
    rc = api.house_arrest_send_command(h.house_arrest, command.value().c_str(), app_id.value().c_str());
    if (rc != 0) return fail("house_arrest VendDocuments command failed");

    // The reply has to be read before AFC takes over the same connection. The return code is
    // ignored because the reply's text decides; with no reply, dict stays null and the AFC step
    // below shows whether the container is open.
    plist_t dict = nullptr;
    (void)api.house_arrest_get_result(h.house_arrest, &dict);
    std::string xml = plist_xml_text(dict);
    if (dict) plist_free(dict);
    std::string collapsed = collapse_whitespace(xml);
    if (debug) log(fmt::format("VendDocuments result: {}", collapsed));
    // The check runs on the raw XML, and the message shows the collapsed form so that it stays on
    // one line.
    if (vend_result_has_error(xml)) return fail(fmt::format("house_arrest VendDocuments failed — result: {}", collapsed));

    rc = api.afc_new_from_house_arrest(h.house_arrest, &h.afc);
    if (rc != 0 || !h.afc) {
        h.afc = nullptr;
        return fail(fmt::format(
            "could not open an AFC session — is \"{}\" installed, and built with UIFileSharingEnabled?", PHONE_APP_ID));
    }

    log("Connected.");
    // DeviceHandles cannot be copied, so this moves the handles into the Result and leaves h empty
    // for its destructor.
    return h;
}

DeviceHandles open_second_session(DeviceApi& api, const DeviceHandles& main) {
    // The device and lockdown members of h stay null on purpose: they are borrowed from main, and
    // storing them here would free them twice. main must therefore outlive the returned object.
    DeviceHandles h(api);
    auto service_name = to_c_string(HOUSE_ARREST_SERVICE);
    auto command = to_c_string(HOUSE_ARREST_COMMAND);
    auto app_id = to_c_string(PHONE_APP_ID);
    // Failure is reported by an object without handles, so callers test afc rather than an error
    // text.
    if (!main.device || !main.lockdown || !service_name || !command || !app_id) return h;
    if (api.lockdown_start_service(main.lockdown, service_name.value().c_str(), &h.service) != 0 || !h.service) {
        h.service = nullptr;
        return h;
    }
    if (api.house_arrest_new(main.device, h.service, &h.house_arrest) != 0 || !h.house_arrest) {
        h.house_arrest = nullptr;
        // Frees the service descriptor obtained above, so the caller never receives a half-open
        // session.
        h.release();
        return h;
    }
    bool vended = api.house_arrest_send_command(h.house_arrest, command.value().c_str(), app_id.value().c_str()) == 0;
    if (vended) {
        plist_t dict = nullptr;
        (void)api.house_arrest_get_result(h.house_arrest, &dict);
        vended = !vend_result_has_error(plist_xml_text(dict));
        if (dict) plist_free(dict);
    }
    // Short-circuit evaluation opens AFC only after a successful vend. Clearing afc first keeps
    // release() from freeing a handle left by a failed call.
    if (!vended || api.afc_new_from_house_arrest(h.house_arrest, &h.afc) != 0 || !h.afc) {
        h.afc = nullptr;
        h.release();
    }
    return h;
}

Result<std::vector<std::string>, std::string> afc_list_dir(DeviceApi& api, afc_client_t afc, const std::string& path) {
    auto c_path = to_c_string(path);
    if (!c_path) return err(c_path.error());
    char** list = nullptr;
    int rc = api.afc_read_directory(afc, c_path.value().c_str(), &list);
    if (rc != 0 || !list) {
        // A list can be present even when the code reports an error, and it still has to be freed.
        if (list) api.afc_dictionary_free(list);
        return err(fmt::format("cannot read {} (afc error {})", path, rc));
    }
    std::vector<std::string> names;
    // The array ends with a null pointer. Names are copied here because the list is freed right
    // after, and "." and ".." are kept if the device sends them.
    for (char** p = list; *p; ++p) names.push_back(lossy(*p));
    api.afc_dictionary_free(list);
    return names;
}

std::vector<std::string> collect_dir_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        // Only these two exact names are dropped; a hidden file such as ".cache" stays.
        if (n != "." && n != "..") out.push_back(n);
    }
    return out;
}

Result<RemoteStat, std::string> afc_stat(DeviceApi& api, afc_client_t afc, const std::string& path) {
    auto c_path = to_c_string(path);
    if (!c_path) return err(c_path.error());
    char** list = nullptr;
    int rc = api.afc_get_file_info(afc, c_path.value().c_str(), &list);
    if (rc != 0 || !list) {
        if (list) api.afc_dictionary_free(list);
        return err(fmt::format("cannot stat {}", path));
    }
    std::string type;
    bool have_type = false;
    RemoteStat st;
    // The list alternates keys and values and ends with a null pointer. Testing p[0] before p[1]
    // ends the loop at the terminator, and also at a key without a value. Unknown keys are
    // skipped, and the order of the pairs does not matter.
    for (char** p = list; p[0] && p[1]; p += 2) {
        std::string key = lossy(p[0]);
        std::string value = lossy(p[1]);
        if (key == "st_ifmt") {
            type = value;
            have_type = true;
        } else if (key == "st_size") {
            st.size = parse_info_number(value);
        } else if (key == "st_mtime") {
            st.mtime_ns = parse_info_number(value);
        } else if (key == "st_birthtime") {
            st.birthtime_ns = parse_info_number(value);
        }
    }
    api.afc_dictionary_free(list);
    if (have_type && type == "S_IFDIR") {
        st.kind = RemoteStat::Kind::Dir;
        // Discards the size reported for the folder itself and keeps its times.
        st.size = 0;
    } else if (have_type && type == "S_IFREG") {
        st.kind = RemoteStat::Kind::File;
    } else {
        // Other types, and a reply without st_ifmt, return to the defaults, so sizes and times
        // parsed above are dropped too. The call still succeeds, with kind Other.
        st = RemoteStat{};
    }
    return st;
}

}  // namespace tessolvane_core::pull
