// The in-memory credential store: entries live in this process only. Tests install it with
// set_active_credential_store; it behaves like the platform stores, limits included.
#include <map>
#include <mutex>

#include "platform/credential_store.hpp"

namespace tessolvane_core::platform {

namespace {

class MemoryCredentialStore final : public CredentialStore {
public:
    ~MemoryCredentialStore() override {
        for (auto& [target, secret] : entries_) secure_zero(secret);
    }

    Result<std::string, CredentialError> get(const CredentialEntry& entry) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(entry.target());
        if (it == entries_.end()) return err(CredentialError::no_entry());
        return it->second;
    }

    Status<CredentialError> set(const CredentialEntry& entry, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        auto& slot = entries_[entry.target()];
        secure_zero(slot);
        slot = secret;
        return {};
    }

    Status<CredentialError> remove(const CredentialEntry& entry) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(entry.target());
        if (it == entries_.end()) return err(CredentialError::no_entry());
        secure_zero(it->second);
        entries_.erase(it);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;  // by target name
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store() {
    return std::make_shared<MemoryCredentialStore>();
}

}  // namespace tessolvane_core::platform
