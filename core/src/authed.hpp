// Operations that run with the signed-in user's session, and their common result.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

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

}  // namespace tessolvane_core::authed

namespace tessolvane_core {
using authed::AuthedResult;
}
