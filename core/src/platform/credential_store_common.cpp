/*
 * Checks the size limits of entries and secrets, then passes each read, write or delete to the
 * active store. An entry comes from credential_entry, and the front functions take it from there.
 * The active store is shared state behind one mutex, which is held while the pointer is picked or
 * swapped but not during the store's own call.
 */
#include "platform/credential_store.hpp"

#include <mutex>

#include <fmt/format.h>

namespace tessolvane_core::platform {

std::string CredentialError::text() const {
    switch (kind) {
        case Case::NoEntry: return "No matching entry found in secure storage";
        case Case::NoStorageAccess: return fmt::format("Couldn't access platform secure storage: {}", detail);
        case Case::PlatformFailure: return fmt::format("Platform secure storage failure: {}", detail);
        case Case::BadEncoding: return "Data is not UTF-8 encoded";
        case Case::TooLong:
            return fmt::format("Attribute '{}' is longer than platform limit of {} chars", detail, limit);
    }
    return detail;
}

// The target is built from the members because the parameters have already been moved from; this
// relies on target_ being declared last. User "bob" and service "mail" give "bob.mail".
CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)), target_(user_ + "." + service_) {}

namespace {

// The attribute limits, checked when an entry is opened and again before every write. The
// target name is never empty: it always holds the full stop.
Status<CredentialError> check_attributes(const CredentialEntry& e) {
    if (e.user().size() > CRED_USER_NAME_MAX) return err(CredentialError::too_long("user", CRED_USER_NAME_MAX));
    if (e.target().size() > CRED_TARGET_NAME_MAX) {
        return err(CredentialError::too_long("target", CRED_TARGET_NAME_MAX));
    }
    static_assert(std::char_traits<char>::length(CREDENTIAL_COMMENT) <= CRED_COMMENT_MAX);
    return {};
}

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;  // null: the platform store

}  // namespace

Result<CredentialEntry, CredentialError> credential_entry(std::string_view service, std::string_view user) {
    CredentialEntry e{std::string(service), std::string(user)};
    if (auto s = check_attributes(e); !s) return err(s.error());
    return e;
}

Result<std::string, CredentialError> credential_get(const CredentialEntry& entry) {
    return active_credential_store()->get(entry);
}

Status<CredentialError> credential_set(const CredentialEntry& entry, const std::string& secret) {
    if (auto s = check_attributes(entry); !s) return s;
    // Each unit takes two bytes, so 1280 ASCII letters just fit and 1281 are refused before the
    // store is reached.
    if (utf16_units(secret) * 2 > CRED_BLOB_MAX) {
        return err(CredentialError::too_long("password encoded as UTF-16", CRED_BLOB_MAX));
    }
    return active_credential_store()->set(entry, secret);
}

Status<CredentialError> credential_delete(const CredentialEntry& entry) {
    return active_credential_store()->remove(entry);
}

std::shared_ptr<CredentialStore> active_credential_store() {
    std::lock_guard lock(g_store_mutex);
    // Made on first use, and again looked up after a reset to null; the lock keeps two threads
    // from doing this at once.
    if (!g_store) g_store = platform_credential_store();
    // The caller shares ownership, so a store replaced by another thread lives until the call
    // using it ends.
    return g_store;
}

void set_active_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

void secure_zero(void* data, std::size_t size) {
    // Writes through a volatile pointer count as observable, so they stay even when the memory is
    // never read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size--) *p++ = 0;
}

void secure_zero(std::string& s) {
    if (s.capacity() > 0) secure_zero(s.data(), s.capacity());
    s.clear();
}

// For "a", a 3-byte "€" and a 4-byte emoji this gives 1 + 1 + 2 = 4.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;     // a lead byte starts a code point
        if ((c & 0xF8) == 0xF0) ++units;     // beyond the BMP: a surrogate pair
    }
    return units;
}

}  // namespace tessolvane_core::platform
