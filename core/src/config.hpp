// The backend client's build settings. The values are compiled in (CMake cache variables
// TARSK_BACKEND_URL, TARSK_STAGING_REF, TARSK_OAUTH_CLIENT_ID, TARSK_API_KEY); tests that talk
// to another backend replace the active configuration in code.
#pragma once

#include <string>

namespace tessolvane_core::config {

inline constexpr const char* LOOPBACK_REDIRECT = "http://127.0.0.1:53682/callback";
inline constexpr unsigned short LOOPBACK_PORT = 53682;
inline constexpr const char* OAUTH_SCOPE = "email";
inline constexpr int SIGN_IN_WAIT_SECS = 180;
inline constexpr const char* CREDENTIAL_SERVICE = "vozovarudizova";

struct BackendConfig {
    std::string base_url;
    std::string staging_ref;
    std::string oauth_client_id;
    std::string api_key;
};

// The compiled-in values.
BackendConfig compiled_config();

// The configuration every backend request is built from: the compiled-in one unless a test
// replaced it. Returns a copy.
BackendConfig active_config();
void set_active_config(BackendConfig config);
void reset_active_config();

// A new copy of the backend base URL.
std::string backend_url();
// A new copy of the OAuth client identifier.
std::string oauth_client_id();
// True when the base URL contains the staging project reference as a substring.
bool is_staging();
// The API key sent as the `apikey` header. Never log it.
std::string api_key();

}  // namespace tessolvane_core::config
