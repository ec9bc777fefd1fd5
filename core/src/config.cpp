/*
 * Supplies the backend settings: the compiled-in values, or an override while one is set. One
 * mutex guards the override, and readers get whole copies. Two separate getter calls may straddle
 * a change, so fields that must match belong to one active_config() call.
 */
#include "config.hpp"

#include <mutex>
#include <optional>

namespace tessolvane_core::config {

namespace {
std::mutex g_mutex;
std::optional<BackendConfig> g_override;
}  // namespace

BackendConfig compiled_config() {
    return BackendConfig{TARSK_BACKEND_URL, TARSK_STAGING_REF, TARSK_OAUTH_CLIENT_ID, TARSK_API_KEY};
}

BackendConfig active_config() {
    std::lock_guard lock(g_mutex);
    return g_override ? *g_override : compiled_config();
}

void set_active_config(BackendConfig config) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(config);
}

void reset_active_config() {
    std::lock_guard lock(g_mutex);
    g_override.reset();
}

std::string backend_url() { return active_config().base_url; }
std::string oauth_client_id() { return active_config().oauth_client_id; }
std::string api_key() { return active_config().api_key; }

bool is_staging() {
    const auto c = active_config();
    // An empty reference would match every URL.
    return !c.staging_ref.empty() && c.base_url.find(c.staging_ref) != std::string::npos;
}

}  // namespace tessolvane_core::config
