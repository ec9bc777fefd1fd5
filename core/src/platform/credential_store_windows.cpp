// The credential store on Windows: generic credentials of the Credential Manager.
//
// Each entry is one generic credential (type 1, flags 0, no attributes) whose target name is
// "<user>.<service>", whose user name is the entry's user, with an empty target alias, a fixed
// comment, enterprise persistence, and the secret text as UTF-16LE code units without a
// terminating zero as its blob. Every buffer that held the secret is zeroed before release.
#include "platform/win32.hpp"  // <windows.h>, which <wincred.h> needs first

#include <wincred.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "utf8.hpp"

namespace tessolvane_core::platform {

namespace {

// UTF-8 to UTF-16 code units; our texts are always valid UTF-8 (they come from our own JSON).
// Invalid sequences become U+FFFD.
std::wstring widen(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned cp = 0xFFFD;
        std::size_t len = 1;
        const unsigned c = b[i];
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b[i + 1] & 0xC0) == 0x80) {
            cp = ((c & 0x1F) << 6) | (b[i + 1] & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b[i + 1] & 0xC0) == 0x80 && (b[i + 2] & 0xC0) == 0x80) {
            cp = ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size() && (b[i + 1] & 0xC0) == 0x80 &&
                   (b[i + 2] & 0xC0) == 0x80 && (b[i + 3] & 0xC0) == 0x80) {
            cp = ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
            len = 4;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += len;
    }
    return out;
}

// A blob of UTF-16LE code units to UTF-8; false when the units are not valid UTF-16.
bool blob_to_utf8(const BYTE* blob, DWORD size, std::string& out) {
    if (size % 2 != 0) return false;
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(blob[2 * i] | (static_cast<unsigned>(blob[2 * i + 1]) << 8));
    auto text = utf8::from_utf16(units);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

std::string windows_error_text(DWORD code) {
    switch (code) {
        case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
        case ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
        case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
        case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
        case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
        default: return fmt::format("Windows error code {}", code);
    }
}

using Call = CredentialCall;
CredentialError from_windows(DWORD code, Call call) { return credential_error_from_windows(code, call); }

class CredentialManagerStore final : public CredentialStore {
public:
    Result<std::string, CredentialError> get(const CredentialEntry& entry) override {
        const std::wstring target = widen(entry.target());
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            return err(from_windows(GetLastError(), Call::Read));
        }
        std::string text;
        const bool ok = blob_to_utf8(cred->CredentialBlob, cred->CredentialBlobSize, text);
        if (cred->CredentialBlob && cred->CredentialBlobSize > 0) {
            SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        }
        CredFree(cred);
        if (!ok) {
            secure_zero(text);
            return err(CredentialError{CredentialError::Case::BadEncoding, {}, 0});
        }
        return text;
    }

    Status<CredentialError> set(const CredentialEntry& entry, const std::string& secret) override {
        std::wstring target = widen(entry.target());
        std::wstring user = widen(entry.user());
        std::wstring comment = widen(CREDENTIAL_COMMENT);
        std::wstring alias;  // empty
        std::wstring wide = widen(secret);
        // The blob: UTF-16 code units, little-endian, no terminating zero.
        std::vector<BYTE> blob(wide.size() * 2);
        for (std::size_t i = 0; i < wide.size(); ++i) {
            const auto u = static_cast<unsigned>(static_cast<std::uint16_t>(wide[i]));
            blob[2 * i] = static_cast<BYTE>(u & 0xFF);
            blob[2 * i + 1] = static_cast<BYTE>(u >> 8);
        }
        if (!wide.empty()) SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));

        Status<CredentialError> result;
        if (blob.size() > CRED_BLOB_MAX) {
            result = err(CredentialError::too_long("password encoded as UTF-16", CRED_BLOB_MAX));
        } else {
            CREDENTIALW cred{};
            cred.Flags = 0;
            cred.Type = CRED_TYPE_GENERIC;
            cred.TargetName = target.data();
            cred.Comment = comment.data();
            cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
            cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
            cred.Persist = CRED_PERSIST_ENTERPRISE;
            cred.AttributeCount = 0;
            cred.Attributes = nullptr;
            cred.TargetAlias = alias.data();
            cred.UserName = user.data();
            if (!CredWriteW(&cred, 0)) result = err(from_windows(GetLastError(), Call::Write));
        }
        if (!blob.empty()) SecureZeroMemory(blob.data(), blob.size());
        return result;
    }

    Status<CredentialError> remove(const CredentialEntry& entry) override {
        const std::wstring target = widen(entry.target());
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
            return err(from_windows(GetLastError(), Call::Delete));
        }
        return {};
    }
};

}  // namespace

// A write that fails with ERROR_NOT_FOUND did not write: a failure like any other.
CredentialError credential_error_from_windows(unsigned long code, CredentialCall call) {
    if (code == ERROR_NOT_FOUND && call != CredentialCall::Write) return CredentialError::no_entry();
    if (code == ERROR_NO_SUCH_LOGON_SESSION) {
        return {CredentialError::Case::NoStorageAccess, windows_error_text(code), 0};
    }
    return {CredentialError::Case::PlatformFailure, windows_error_text(code), 0};
}

std::shared_ptr<CredentialStore> platform_credential_store() {
    static auto store = std::make_shared<CredentialManagerStore>();
    return store;
}

}  // namespace tessolvane_core::platform
