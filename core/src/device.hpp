// Contact with the phone: the connection sequence that opens the camera app's Documents container
// through libimobiledevice, the release of its handles, and the two reads of the container's file
// system (list a folder, examine a path).
//
// Every device-library call goes through `DeviceApi`, a thin seam over libimobiledevice and
// libusbmuxd. The program uses `real_device_api()`; tests can hand in their own implementation to
// produce exact error codes that no peer can provoke.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include "common.hpp"

namespace tessolvane_core::pull {

inline constexpr const char* PHONE_APP_ID = "com.tessolvanetech.tarskcam";
inline constexpr const char* LOCKDOWN_LABEL = "VozovarudiZova";
inline constexpr const char* HOUSE_ARREST_SERVICE = "com.apple.mobile.house_arrest";
inline constexpr const char* HOUSE_ARREST_COMMAND = "VendDocuments";
inline constexpr const char* IMD_DEBUG_ENV = "VOZOVARUDIZOVA_IMD_DEBUG";

// The failure of a pull: the text the user sees.
struct PullError {
    std::string message;
};

// The device-library functions the pull uses, one method each, with the library's own codes.
class DeviceApi {
public:
    virtual ~DeviceApi() = default;
    virtual void set_debug_level(int level) = 0;
    virtual int device_new(idevice_t* device) = 0;  // any attached device
    virtual int lockdown_new_with_handshake(idevice_t device, lockdownd_client_t* client, const char* label) = 0;
    virtual int lockdown_start_service(lockdownd_client_t client, const char* service,
                                       lockdownd_service_descriptor_t* descriptor) = 0;
    virtual int house_arrest_new(idevice_t device, lockdownd_service_descriptor_t descriptor,
                                 house_arrest_client_t* client) = 0;
    virtual int house_arrest_send_command(house_arrest_client_t client, const char* command, const char* app_id) = 0;
    virtual int house_arrest_get_result(house_arrest_client_t client, plist_t* dict) = 0;
    virtual int afc_new_from_house_arrest(house_arrest_client_t client, afc_client_t* afc) = 0;
    virtual int afc_read_directory(afc_client_t afc, const char* path, char*** list) = 0;
    virtual int afc_get_file_info(afc_client_t afc, const char* path, char*** list) = 0;
    virtual void afc_dictionary_free(char** list) = 0;
    virtual int afc_file_open_read(afc_client_t afc, const char* path, std::uint64_t* handle) = 0;
    virtual int afc_file_read(afc_client_t afc, std::uint64_t handle, char* buf, std::uint32_t len,
                              std::uint32_t* got) = 0;
    virtual void afc_file_close(afc_client_t afc, std::uint64_t handle) = 0;
    virtual void afc_client_free(afc_client_t afc) = 0;
    virtual void house_arrest_client_free(house_arrest_client_t client) = 0;
    virtual void service_descriptor_free(lockdownd_service_descriptor_t descriptor) = 0;
    virtual void lockdown_client_free(lockdownd_client_t client) = 0;
    virtual void device_free(idevice_t device) = 0;
};

// libimobiledevice itself.
DeviceApi& real_device_api();

// The five handles of one pull, each null until its step succeeded, in order of creation. The
// object owns them: they are released exactly once, AFC client first and device last, by
// release() or when the owner ends (also when an exception passes through the pull). Move-only.
struct DeviceHandles {
    DeviceApi* api = nullptr;
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    house_arrest_client_t house_arrest = nullptr;
    afc_client_t afc = nullptr;

    DeviceHandles() = default;
    explicit DeviceHandles(DeviceApi& device_api) : api(&device_api) {}
    ~DeviceHandles() { release(); }
    DeviceHandles(DeviceHandles&& other) noexcept;
    DeviceHandles& operator=(DeviceHandles&& other) noexcept;
    DeviceHandles(const DeviceHandles&) = delete;
    DeviceHandles& operator=(const DeviceHandles&) = delete;

    // Frees the set handles in the documented order and clears them; a second call does nothing.
    void release() noexcept;
};

// What a device path is. Times are nanoseconds since the Unix epoch, 0 when the device gives none.
struct RemoteStat {
    enum class Kind { Dir, File, Other };
    Kind kind = Kind::Other;
    std::uint64_t size = 0;  // File only
    std::uint64_t mtime_ns = 0;
    std::uint64_t birthtime_ns = 0;
};

// True when the platform's Apple device service cannot be reached (see platform/device_service.hpp).
bool device_service_missing();

// Device, lockdown handshake, house_arrest, VendDocuments, AFC. On failure the handles made so
// far are already released.
Result<DeviceHandles, PullError> open_app_container(DeviceApi& api, const LogFn& log, bool debug);
inline Result<DeviceHandles, PullError> open_app_container(const LogFn& log, bool debug) {
    return open_app_container(real_device_api(), log, debug);
}

// A second AFC session on the same app container, through the lockdown connection of `main`, with
// no log line: the pull looks at the phone's folders on it while the copy reads files on the first.
// Only its service, house_arrest and AFC handles are set, released by the owner before `main`'s;
// none are set when it could not be opened.
DeviceHandles open_second_session(DeviceApi& api, const DeviceHandles& main);

// Frees the set handles, AFC client first and device last, and clears them (handles.release()).
void release_device_handles(DeviceHandles& handles);

Result<std::vector<std::string>, std::string> afc_list_dir(DeviceApi& api, afc_client_t afc, const std::string& path);
std::vector<std::string> collect_dir_names(const std::vector<std::string>& names);
Result<RemoteStat, std::string> afc_stat(DeviceApi& api, afc_client_t afc, const std::string& path);

std::string plist_xml_text(plist_t plist);
bool vend_result_has_error(const std::string& text);
Result<std::string, std::string> to_c_string(const std::string& text);

// A decimal file-info number: optional "+", then digits only; anything else, or a value beyond
// 64 bits, reads as 0.
std::uint64_t parse_info_number(const std::string& text);

// Bytes as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const char* bytes, std::size_t len);

}  // namespace tessolvane_core::pull
