// Operations that run with the signed-in user's session, and their common result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cloud.hpp"
#include "common.hpp"
#include "session_store.hpp"

namespace tessolvane_core::authed {

// The result of an operation that runs with the user's session.
template <class T>
struct AuthedResult {
    struct Ok {
        std::optional<Session> refreshed;  // newest session from a successful refresh, if any
        T value;
    };
    struct NeedsSignIn {};
    struct ApiKeyRejected {};
    struct Failed {
        std::string message;
    };

    std::variant<Ok, NeedsSignIn, ApiKeyRejected, Failed> v;

    static AuthedResult ok(T value, std::optional<Session> refreshed = std::nullopt) {
        return {Ok{std::move(refreshed), std::move(value)}};
    }
    static AuthedResult needs_sign_in() { return {NeedsSignIn{}}; }
    static AuthedResult api_key_rejected() { return {ApiKeyRejected{}}; }
    static AuthedResult failed(std::string message) { return {Failed{std::move(message)}}; }
};

// ---------------------------------------------------------------------------------------------
// The authed wrapper: build the client, refresh a session about to expire, run the attempt, and
// after a 401 that is not about the API key refresh once and run the attempt once more.

// Sessions that expire sooner than this many seconds from now are refreshed before the attempt.
inline constexpr std::int64_t PRE_REFRESH_SECS = 300;

// Why a refresh failed: the refresh token was refused (the sign-in has expired), or another
// failure with its text.
struct RefreshFailure {
    bool sign_in_expired = false;
    std::string text;
};

// What the wrapper needs from outside. default_authed_deps() gives the real ones; tests replace
// them to run against scripted servers.
struct AuthedDeps {
    std::function<Result<cloud::HttpClient, std::string>()> make_client;
    // Exchanges a refresh token for a new session (already stored when it returns, unless the
    // deps were made to leave that to their caller).
    std::function<Result<Session, RefreshFailure>(const std::string& refresh_token)> refresh;
    // Whether the session expires sooner than `secs` seconds from now.
    std::function<bool(const Session& session, std::int64_t secs)> expires_within;
};

// Whether the default refresh stores the new session itself.
enum class RefreshStore { Stored, LeftToCaller };

// cloud_http_client, auth::refresh_session (its AuthError turned into a RefreshFailure; with
// LeftToCaller only its exchange, nothing stored) and session_store::session_expires_within.
AuthedDeps default_authed_deps(RefreshStore store = RefreshStore::Stored);

// The backend HTTP client (30-second request limit, no redirects), or "HTTP client setup failed: {}".
Result<cloud::HttpClient, std::string> cloud_http_client();

// `attempt` is called as attempt(cloud::HttpClient&, const Session&) and returns
// Result<T, cloud::CloudError>. It runs at most twice; the second run starts afresh.
// This form runs the attempts on a client the caller already has (a batch shares one).
template <class T, class Attempt>
AuthedResult<T> run_authed_on(cloud::HttpClient& client, Session session, Attempt&& attempt,
                              const AuthedDeps& deps = default_authed_deps()) {
    using cloud::AuthFailureKind;
    using R = AuthedResult<T>;

    std::optional<Session> refreshed;
    if (deps.expires_within(session, PRE_REFRESH_SECS)) {
        auto fresh = deps.refresh(session.refresh_token);
        if (fresh) {  // a failure here is dropped: the call goes on with the session it was given
            session = fresh.value();
            refreshed = std::move(fresh.value());
        }
    }

    Result<T, cloud::CloudError> first = attempt(client, static_cast<const Session&>(session));
    if (first) return R::ok(std::move(first.value()), std::move(refreshed));
    switch (cloud::classify_401(first.error())) {
        case AuthFailureKind::ApiKey: return R::api_key_rejected();
        case AuthFailureKind::NotAuth: return R::failed(cloud::fmt_cloud_error(first.error()));
        case AuthFailureKind::StaleToken: break;
    }

    auto fresh = deps.refresh(session.refresh_token);
    if (!fresh) {
        if (fresh.error().sign_in_expired) return R::needs_sign_in();
        return R::failed(
            fmt::format("session refresh failed ({}) — check your connection and retry", fresh.error().text));
    }
    session = std::move(fresh.value());

    Result<T, cloud::CloudError> second = attempt(client, static_cast<const Session&>(session));
    if (second) return R::ok(std::move(second.value()), std::move(session));
    switch (cloud::classify_401(second.error())) {
        case AuthFailureKind::StaleToken: return R::needs_sign_in();
        case AuthFailureKind::ApiKey: return R::api_key_rejected();
        case AuthFailureKind::NotAuth: break;
    }
    return R::failed(cloud::fmt_cloud_error(second.error()));
}

template <class T, class Attempt>
AuthedResult<T> run_authed(Session session, Attempt&& attempt, const AuthedDeps& deps = default_authed_deps()) {
    auto client = deps.make_client();
    if (!client) return AuthedResult<T>::failed(std::move(client.error()));
    return run_authed_on<T>(client.value(), std::move(session), std::forward<Attempt>(attempt), deps);
}

// ---------------------------------------------------------------------------------------------
// The cloud status check

// Take id → the take's local kinds that have an uploaded object. A take id is a key exactly when
// it was asked for and the backend knows the take. No order.
using CloudKindSets = std::unordered_map<std::string, std::unordered_set<std::string>>;
// Take id → the take's local kind names.
using LocalKindMap = std::unordered_map<std::string, std::vector<std::string>>;

// The local kinds that are among the uploaded ones.
std::unordered_set<std::string> uploaded_local_kinds(const std::vector<std::string>& local,
                                                     const std::unordered_set<std::string>& uploaded);

// One attempt of the check.
Result<CloudKindSets, cloud::CloudError> compute_cloud_status(cloud::HttpClient& client, const Session& session,
                                                              const std::vector<std::string>& take_ids,
                                                              const LocalKindMap& local);

// Which local artifacts of the given takes are in the cloud. Writes no line: `log` is never called.
AuthedResult<CloudKindSets> check_cloud_status(Session session, std::vector<std::string> take_ids, LocalKindMap local,
                                               const LogFn& log, const AuthedDeps& deps = default_authed_deps());

}  // namespace tessolvane_core::authed

namespace tessolvane_core {
using authed::AuthedResult;
}
