// The TLS settings every request of the program's two HTTP clients (the token client and the
// REST/upload client) starts from.
#pragma once

#include <curl/curl.h>

namespace tessolvane_core::http_tls {

// CURLOPT_SSL_OPTIONS of every request. With Windows' TLS (Schannel) the certificate's revocation
// is checked on a best-effort basis: a revocation server that cannot be reached
// (CRYPT_E_REVOCATION_OFFLINE) or a chain without revocation information, as TLS-inspecting
// proxies give (CRYPT_E_NO_REVOCATION_CHECK), no longer fails every request, while a certificate
// known to be revoked is still refused. The Linux TLS libraries check no revocation lists here.
#ifdef _WIN32
inline constexpr long kSslOptions = CURLSSLOPT_REVOKE_BEST_EFFORT;
#else
inline constexpr long kSslOptions = 0;
#endif

// Applies the settings to a handle after every curl_easy_reset (a reset forgets them). A libcurl
// that refuses the option keeps its strict check.
inline void apply(CURL* handle) {
    if constexpr (kSslOptions != 0) curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, kSslOptions);
}

}  // namespace tessolvane_core::http_tls
