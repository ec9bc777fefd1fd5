// The real collaborators of the authed wrapper: kept apart from the wrapper so that code built
// against other ones does not pull in the token endpoint.
#include "auth.hpp"
#include "authed.hpp"

namespace tessolvane_core::authed {

AuthedDeps default_authed_deps(RefreshStore store) {
    AuthedDeps deps;
    deps.make_client = [] { return cloud_http_client(); };
    deps.refresh = [store](const std::string& refresh_token) -> Result<Session, RefreshFailure> {
        auto fresh = store == RefreshStore::Stored ? auth::refresh_session(refresh_token)
                                                   : auth::exchange_refresh_token(refresh_token);
        if (fresh) return std::move(fresh.value());
        return err(RefreshFailure{fresh.error().kind == auth::AuthError::Case::SignInExpired,
                                  auth::fmt_auth_error(fresh.error())});
    };
    deps.expires_within = [](const Session& s, std::int64_t secs) {
        return session_store::session_expires_within(s, secs);
    };
    return deps;
}

}  // namespace tessolvane_core::authed
