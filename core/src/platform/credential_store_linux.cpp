// The credential store on Linux: the freedesktop Secret Service through libsecret.
//
// Each entry is one item of the default collection with the attributes `service` and `user`,
// labelled with the target name "<user>.<service>", its secret the UTF-8 text. Lookups match on
// the two attributes only, so an entry stored by another tool with the same attributes
// (`secret-tool store --label=... service S user U`) is found too.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace tessolvane_core::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// A failure that means no store could be reached at all (no session bus, no Secret Service on
// it, no default collection, a locked collection that cannot be unlocked here) is told apart
// from a failure of a store that answered.
CredentialError from_gerror(GError* error) {
    const std::string message = error->message ? error->message : "unknown error";
    bool unreachable = false;
    if (error->domain == G_IO_ERROR) {
        // Connecting to the session bus failed (no address, no socket, no autolaunch).
        unreachable = error->code != G_IO_ERROR_CANCELLED;
    } else if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                unreachable = true;
                break;
            default:
                break;
        }
    } else if (error->domain == SECRET_ERROR) {
        unreachable = error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
    }
    g_error_free(error);
    return {unreachable ? CredentialError::Case::NoStorageAccess : CredentialError::Case::PlatformFailure,
            message, 0};
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::string, CredentialError> get(const CredentialEntry& entry) override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                                entry.service().c_str(), "user",
                                                                entry.user().c_str(), nullptr);
        if (error) return err(from_gerror(error));
        if (!value) return err(CredentialError::no_entry());
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        const bool text = g_utf8_validate(bytes, static_cast<gssize>(length), nullptr);
        std::string out;
        if (text) out.assign(bytes, length);
        // libsecret keeps secrets in its secure memory and clears it on release.
        secret_value_unref(value);
        if (!text) return err(CredentialError{CredentialError::Case::BadEncoding, {}, 0});
        return out;
    }

    Status<CredentialError> set(const CredentialEntry& entry, const std::string& secret) override {
        GError* error = nullptr;
        // Replaces an item with the same attributes in the default collection.
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, entry.target().c_str(), secret.c_str(), nullptr, &error,
            "service", entry.service().c_str(), "user", entry.user().c_str(), nullptr);
        if (error) return err(from_gerror(error));
        if (!ok) return err(CredentialError{CredentialError::Case::PlatformFailure, "the item was not stored", 0});
        return {};
    }

    Status<CredentialError> remove(const CredentialEntry& entry) override {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                            entry.service().c_str(), "user",
                                                            entry.user().c_str(), nullptr);
        if (error) return err(from_gerror(error));
        if (!removed) return err(CredentialError::no_entry());
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> platform_credential_store() {
    static auto store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace tessolvane_core::platform
