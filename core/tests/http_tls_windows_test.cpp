// Both HTTP clients ask Schannel for best-effort revocation on every request. libcurl has no way
// to read an option back, so this program is linked with curl_easy_setopt, curl_easy_reset and
// curl_easy_perform wrapped (-Wl,--wrap, see core/CMakeLists.txt): the wrappers note the SSL
// options each handle holds since its last reset, and a perform records them and fails at once
// as an unreachable server would, so that no request leaves the machine.
#define CURL_DISABLE_TYPECHECK  // the plain declarations, for the wrappers' own definitions
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "auth.hpp"
#include "cloud.hpp"
#include "config.hpp"
#include "temp_tree.hpp"

using namespace tessolvane_core;

namespace {

std::mutex seen_mutex;
std::map<CURL*, std::optional<long>> ssl_options_now;  // per handle, since its last reset
std::vector<std::optional<long>> performed;             // the SSL options of each perform

std::vector<std::optional<long>> take_performed() {
    std::lock_guard lock(seen_mutex);
    return std::exchange(performed, {});
}

}  // namespace

extern "C" {

CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
void __real_curl_easy_reset(CURL* handle);

// Every option takes one argument, whose type the option's number range names.
CURLcode __wrap_curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        const long value = va_arg(args, long);
        if (option == CURLOPT_SSL_OPTIONS) {
            std::lock_guard lock(seen_mutex);
            ssl_options_now[handle] = value;
        }
        rc = __real_curl_easy_setopt(handle, option, value);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = __real_curl_easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

void __wrap_curl_easy_reset(CURL* handle) {
    {
        std::lock_guard lock(seen_mutex);
        ssl_options_now.erase(handle);
    }
    __real_curl_easy_reset(handle);
}

CURLcode __wrap_curl_easy_perform(CURL* handle) {
    std::lock_guard lock(seen_mutex);
    auto it = ssl_options_now.find(handle);
    performed.push_back(it == ssl_options_now.end() ? std::nullopt : it->second);
    return CURLE_COULDNT_CONNECT;
}

}  // extern "C"

namespace {

void expect_best_effort_revocation(const std::vector<std::optional<long>>& requests) {
    ASSERT_FALSE(requests.empty()) << "no request was made";
    for (const auto& options : requests) {
        ASSERT_TRUE(options.has_value()) << "a request left the SSL options at libcurl's default";
        EXPECT_NE(*options & CURLSSLOPT_REVOKE_BEST_EFFORT, 0) << *options;
        EXPECT_EQ(*options & CURLSSLOPT_NO_REVOKE, 0) << "revocation must still be checked: " << *options;
    }
}

TEST(HttpTls, TheTokenClientRevokesOnABestEffortBasisOnEveryRequest) {
    auto client = auth::auth_http_client();
    ASSERT_TRUE(client) << auth::fmt_auth_error(client.error());
    take_performed();
    // Twice on one handle: the second request comes after a reset of the first's options.
    for (int i = 0; i < 2; ++i) {
        auto answer = auth::request_token(client.value(), "https://backend.invalid", {{"grant_type", "refresh_token"}});
        EXPECT_FALSE(answer);
    }
    auto requests = take_performed();
    EXPECT_EQ(requests.size(), 2u);
    expect_best_effort_revocation(requests);
}

TEST(HttpTls, TheRestAndUploadClientRevokesOnABestEffortBasisOnEveryRequest) {
    config::set_active_config({"https://backend.invalid", "ref", "client", "key"});
    auto client = cloud::HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    take_performed();
    EXPECT_FALSE(cloud::take_naming(client.value(), "token", {"take-1"}));
    tarsk_test::TempTree tree;
    const auto file = tree.root() / "clip.mov";
    std::ofstream(file, std::ios::binary) << "0123456789";
    EXPECT_FALSE(cloud::put_file(client.value(), "https://bucket.invalid/clip.mov?sig=x", file, "video/quicktime", 0, 10,
                                 nullptr, CancelFlag()));
    auto requests = take_performed();
    EXPECT_EQ(requests.size(), 2u);
    expect_best_effort_revocation(requests);
}

}  // namespace
