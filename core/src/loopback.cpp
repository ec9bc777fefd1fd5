#include "loopback.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "config.hpp"
#include "url_encoding.hpp"

namespace tessolvane_core::loopback {

std::string LoopbackError::text() const {
    switch (kind) {
        case Case::PortInUse:
            return fmt::format("port {} is in use — close any other sign-in attempt and retry", config::LOOPBACK_PORT);
        case Case::Io: return fmt::format("loopback I/O error: {}", detail);
        case Case::TimedOut: return "timed out waiting for the OAuth callback";
        case Case::Provider: return fmt::format("OAuth provider returned an error: {}", detail);
        case Case::UnexpectedRequest: return fmt::format("loopback received an unexpected request: {}", detail);
    }
    return detail;
}

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2, lower = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2, upper = 0x9F;
        } else if (b == 0xF0) {
            need = 3, lower = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3, upper = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; on a bad byte, one replacement for the
        // prefix, and the bad byte starts over.
        std::size_t j = i + 1;
        bool whole = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= s.size() || byte(j) < lower || byte(j) > upper) {
                whole = false;
                break;
            }
            lower = 0x80, upper = 0xBF;
        }
        if (whole) {
            out.append(s.substr(i, j - i));
        } else {
            out += REPLACEMENT;
        }
        i = j;
    }
    return out;
}

std::string decode_query_value(std::string_view value) { return utf8_lossy(url::form_decode(value)); }

CallbackQuery parse_callback_target(std::string_view target) {
    CallbackQuery q;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return q;
    std::string_view query = target.substr(mark + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        std::optional<std::string>* slot = nullptr;
        if (name == "code") slot = &q.code;
        else if (name == "state") slot = &q.state;
        else if (name == "error") slot = &q.error;
        else if (name == "error_description") slot = &q.error_description;
        if (slot) *slot = decode_query_value(raw);
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return q;
}

struct CallbackListener::Impl {
    httplib::Server server;
    std::thread accept_loop;

    std::mutex mutex;
    std::condition_variable cv;
    bool claimed = false;   // the first request has been taken
    bool answered = false;  // and its answer has been written (or failed to be)
    bool ended = false;     // the accept loop ended (on its own, or stopped)
    const httplib::Response* first = nullptr;
    std::string target;
    CallbackQuery query;

    Impl();
    // Decides one request: the first one gets a page, any later one a 503.
    httplib::Server::HandlerResponse decide(const httplib::Request& req, httplib::Response& res);
    // Stops accepting and waits for the server's threads; idempotent.
    void close();
};

CallbackListener::Impl::Impl() {
    server.set_keep_alive_max_count(1);  // one request per connection
    // A connection must bring its request within a second: a browser's idle early connection would
    // otherwise hold up closing the listener (its worker is joined before we return).
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(1, 0);
    server.set_write_timeout(5, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(2); };
    // The library's default shares the port (SO_REUSEPORT), which would let a second sign-in, or
    // any other program of the user, listen on it too and take the redirect. Bind exclusively;
    // SO_REUSEADDR only lets us take the port over connections still in TIME_WAIT.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    });

    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return decide(req, res); });
    // The HTTP library refuses some requests itself before any handler sees them (a method it
    // does not know, a target holding a second "?", a request line it cannot read) and would
    // answer a bare 400, leaving this listener waiting. Its error handler sees those requests with
    // the target as the library read it from the request line; decide them like any other. The
    // 503 of a later request also passes here and stays as it is.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                if (&res == first) return httplib::Server::HandlerResponse::Handled;
                if (claimed && res.status == 503) return httplib::Server::HandlerResponse::Handled;
            }
            return decide(req, res);
        }));
    // Called once the answer has been written out (whether or not writing succeeded).
    server.set_logger([this](const httplib::Request&, const httplib::Response& res) {
        std::lock_guard lock(mutex);
        if (&res == first) {
            answered = true;
            cv.notify_all();
        }
    });
}

httplib::Server::HandlerResponse CallbackListener::Impl::decide(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.headers.clear();
    res.body.clear();
    if (claimed) {
        // Only the first request is served; the listener is about to close.
        res.status = 503;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    }
    claimed = true;
    first = &res;
    target = req.target;
    query = parse_callback_target(req.target);
    res.status = 200;
    const std::string_view page = query.code ? SUCCESS_PAGE : FAILURE_PAGE;
    res.set_content(std::string(page), "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
}

void CallbackListener::Impl::close() {
    if (!accept_loop.joinable()) return;
    server.stop();
    accept_loop.join();
}

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
CallbackListener::~CallbackListener() {
    if (impl_) impl_->close();
}

Result<CallbackListener, LoopbackError> CallbackListener::bind() {
    auto impl = std::make_unique<Impl>();
    if (!impl->server.bind_to_port("127.0.0.1", config::LOOPBACK_PORT)) {
        return err(LoopbackError{LoopbackError::Case::PortInUse, {}});
    }
    Impl& l = *impl;
    l.accept_loop = std::thread([&l] {
        l.server.listen_after_bind();
        std::lock_guard lock(l.mutex);
        l.ended = true;
        l.cv.notify_all();
    });
    // Return only once the accept loop runs: a browser started next is then served at once, and
    // the library's stop() does nothing before the loop runs (closing earlier would leave the
    // loop running and the join waiting for ever).
    {
        std::unique_lock lock(l.mutex);
        while (!l.server.is_running() && !l.ended) l.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return CallbackListener(std::move(impl));
}

Result<OAuthCallback, LoopbackError> CallbackListener::wait(std::chrono::milliseconds max_wait) {
    Impl& l = *impl_;
    bool ended = false;
    {
        std::unique_lock lock(l.mutex);
        const auto deadline = std::chrono::steady_clock::now() + max_wait;
        l.cv.wait_until(lock, deadline, [&] { return l.answered || l.ended; });
        if (l.claimed && !l.answered && !l.ended) {
            // A request arrived just in time: let its answer go out (bounded by the write limit).
            l.cv.wait_for(lock, std::chrono::seconds(10), [&] { return l.answered || l.ended; });
        }
        ended = l.ended;
    }
    l.close();

    if (!l.claimed) {
        // The accept loop ending on its own means the listening socket failed.
        if (ended) return err(LoopbackError{LoopbackError::Case::Io, "the listener stopped accepting connections"});
        return err(LoopbackError{LoopbackError::Case::TimedOut, {}});
    }
    auto& q = l.query;
    if (q.code && q.state) return OAuthCallback{std::move(*q.code), std::move(*q.state)};
    if (q.error_description) return err(LoopbackError{LoopbackError::Case::Provider, *q.error_description});
    if (q.error) return err(LoopbackError{LoopbackError::Case::Provider, *q.error});
    return err(LoopbackError{LoopbackError::Case::UnexpectedRequest, l.target});
}

Result<OAuthCallback, LoopbackError> wait_for_callback(std::chrono::milliseconds max_wait) {
    auto listener = CallbackListener::bind();
    if (!listener) return err(std::move(listener).error());
    return listener.value().wait(max_wait);
}

}  // namespace tessolvane_core::loopback
