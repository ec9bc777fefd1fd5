// The one-shot HTTP listener on 127.0.0.1 that receives the browser's OAuth redirect.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"

namespace tessolvane_core::loopback {

// What the redirect delivered.
struct OAuthCallback {
    std::string code;
    std::string state;
};

struct LoopbackError {
    enum class Case { PortInUse, Io, TimedOut, Provider, UnexpectedRequest };
    Case kind;
    std::string detail;  // the I/O error, the provider's text or the request target

    std::string text() const;
};

// The pages the listener answers with.
inline constexpr std::string_view SUCCESS_PAGE =
    "<!doctype html><html><body style=\"font-family:system-ui;text-align:center;padding:3rem\">"
    "<h2>Signed in</h2><p>You can close this window and return to Tessolvane Sync.</p></body></html>";
inline constexpr std::string_view FAILURE_PAGE =
    "<!doctype html><html><body style=\"font-family:system-ui;text-align:center;padding:3rem\">"
    "<h2>Sign-in failed</h2><p>Return to Tessolvane Sync for details.</p></body></html>";
static_assert(SUCCESS_PAGE.size() == 183 && FAILURE_PAGE.size() == 170);

// The one-shot listener on 127.0.0.1:53682. It accepts from the moment bind() returns, so the
// browser may be started only then: a backend that redirects at once finds it ready. The first
// request is answered with one of the pages whenever it comes; later ones get a 503 until close.
class CallbackListener {
public:
    // Binds the port and starts accepting; any failure to bind is PortInUse.
    static Result<CallbackListener, LoopbackError> bind();

    CallbackListener(CallbackListener&&) noexcept;
    CallbackListener& operator=(CallbackListener&&) noexcept;
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;
    ~CallbackListener();  // closes the listener if wait() did not

    // Waits at most `max_wait` for the first request (it may already have been answered), then
    // closes the listener and decides the result. Called once.
    Result<OAuthCallback, LoopbackError> wait(std::chrono::milliseconds max_wait);

private:
    struct Impl;
    explicit CallbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binds the listener, waits at most `max_wait` for one request, answers it with one of the pages
// and closes the listener before returning.
Result<OAuthCallback, LoopbackError> wait_for_callback(std::chrono::milliseconds max_wait);

// The members of a redirect's query that the callback reads (last value of a repeated name wins).
struct CallbackQuery {
    std::optional<std::string> code, state, error, error_description;
};
CallbackQuery parse_callback_target(std::string_view target);

// "+" as a space, "%XX" as that byte (other "%" kept), then the bytes as UTF-8 with every
// invalid sequence replaced by U+FFFD.
std::string decode_query_value(std::string_view value);
// Bytes as UTF-8, every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessolvane_core::loopback
