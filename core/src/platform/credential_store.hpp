// The credential-store layer: secret texts kept by the operating system, each entry addressed by
// a service name and a user name. Linux keeps them in the Secret Service (libsecret), Windows in
// the Credential Manager as generic credentials; tests install an in-memory store.
//
// Every entry has the same shape on every platform: service, user name, and the target name
// "<user>.<service>"; the secret is a UTF-8 text. The limits of the Windows Credential Manager
// are enforced here for every store, so a secret that Windows would refuse fails everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"

namespace tessolvane_core::platform {

// Limits of a generic credential, in bytes (the blob as UTF-16LE).
inline constexpr std::size_t CRED_USER_NAME_MAX = 513;
inline constexpr std::size_t CRED_TARGET_NAME_MAX = 32767;
inline constexpr std::size_t CRED_COMMENT_MAX = 256;
inline constexpr std::size_t CRED_TARGET_ALIAS_MAX = 256;
inline constexpr std::size_t CRED_BLOB_MAX = 2560;

// The comment written with every entry; nothing reads it.
inline constexpr const char* CREDENTIAL_COMMENT = "tessolvane_core credential store v1";

struct CredentialError {
    enum class Case {
        NoEntry,          // "No matching entry found in secure storage"
        NoStorageAccess,  // "Couldn't access platform secure storage: {}"
        PlatformFailure,  // "Platform secure storage failure: {}"
        BadEncoding,      // "Data is not UTF-8 encoded"
        TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
    };
    Case kind;
    std::string detail;  // the platform's text, or the attribute's label for TooLong
    std::size_t limit = 0;  // TooLong only

    std::string text() const;

    static CredentialError no_entry() { return {Case::NoEntry, {}, 0}; }
    static CredentialError too_long(std::string label, std::size_t limit) {
        return {Case::TooLong, std::move(label), limit};
    }
};

// One entry, named by (service, user name). Made only by `credential_entry`.
class CredentialEntry {
public:
    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }
    // "<user>.<service>"
    const std::string& target() const { return target_; }

private:
    friend Result<CredentialEntry, CredentialError> credential_entry(std::string_view, std::string_view);
    CredentialEntry(std::string service, std::string user);
    std::string service_, user_, target_;
};

// What a platform store does; the front functions below check the limits first.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret text, or NoEntry, or another error.
    virtual Result<std::string, CredentialError> get(const CredentialEntry& entry) = 0;
    // Creates or replaces the entry.
    virtual Status<CredentialError> set(const CredentialEntry& entry, const std::string& secret) = 0;
    // Success, NoEntry, or another error.
    virtual Status<CredentialError> remove(const CredentialEntry& entry) = 0;
};

// Opens an entry; fails only when an attribute breaks a limit.
Result<CredentialEntry, CredentialError> credential_entry(std::string_view service, std::string_view user);
Result<std::string, CredentialError> credential_get(const CredentialEntry& entry);
Status<CredentialError> credential_set(const CredentialEntry& entry, const std::string& secret);
Status<CredentialError> credential_delete(const CredentialEntry& entry);

// The store of this platform (Secret Service on Linux, Credential Manager on Windows).
std::shared_ptr<CredentialStore> platform_credential_store();
// A store that keeps its entries in this process only (for tests).
std::shared_ptr<CredentialStore> make_memory_credential_store();

// The store the front functions use: the platform one unless replaced. Passing nullptr restores
// the platform store.
std::shared_ptr<CredentialStore> active_credential_store();
void set_active_credential_store(std::shared_ptr<CredentialStore> store);

// Overwrites memory that held a secret; the compiler may not drop the writes.
void secure_zero(void* data, std::size_t size);
void secure_zero(std::string& s);  // zeroes the whole capacity, then clears

#ifdef _WIN32
// The error of a failed Credential Manager call from its Win32 code. ERROR_NOT_FOUND is the
// no-entry result of a read or a delete, and a failure of a write.
enum class CredentialCall { Read, Write, Delete };
CredentialError credential_error_from_windows(unsigned long code, CredentialCall call);
#endif

// Number of UTF-16 code units of a UTF-8 text (4-byte sequences count two); no validation.
std::size_t utf16_units(std::string_view utf8);

}  // namespace tessolvane_core::platform
