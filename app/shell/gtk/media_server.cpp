#include "gtk/media_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include "log.hpp"
#include "media_answer.hpp"

namespace tarsk_shell {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// The state of one streamed answer, freed when libsoup says the message is finished.
struct Transfer {
    int fd = -1;
    std::uint64_t next = 0;
    std::uint64_t remaining = 0;
    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }
};

void append_next_chunk(SoupServerMessage* msg, Transfer* t) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (t->remaining == 0) {
        soup_message_body_complete(body);
        return;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, t->remaining));
    auto* buf = static_cast<char*>(g_malloc(want));
    ssize_t got;
    do {
        got = ::pread(t->fd, buf, want, static_cast<off_t>(t->next));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // The file shrank or failed under us: end the body early; the client sees a short answer.
        g_free(buf);
        t->remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    t->next += static_cast<std::uint64_t>(got);
    t->remaining -= static_cast<std::uint64_t>(got);
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(got));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) {
    append_next_chunk(msg, static_cast<Transfer*>(data));
}

void on_finished(SoupServerMessage*, gpointer data) { delete static_cast<Transfer*>(data); }

// The local file's size, when it is a regular file.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Hands the shell-independent answer to libsoup: status, headers, and the file's span streamed
// in pieces (the next piece is read when the previous one is written).
void send_answer(SoupServerMessage* msg, const MediaAnswer& answer) {
    soup_server_message_set_status(msg, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    const char* content_type = "text/plain";
    const std::string* content_length = nullptr;  // libsoup's own, set from the body below
    for (const auto& [name, value] : answer.headers) {
        if (name == "Content-Type") content_type = value.c_str();
        else if (name == "Content-Length") content_length = &value;
        else soup_message_headers_replace(h, name.c_str(), value.c_str());
    }
    if (answer.status != 200 && answer.status != 206) {
        soup_server_message_set_response(msg, content_type, SOUP_MEMORY_STATIC, "", 0);
        return;
    }
    soup_message_headers_set_content_type(h, content_type, nullptr);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CONTENT_LENGTH);
    if (content_length) soup_message_headers_set_content_length(h, std::stoll(*content_length));
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (answer.file.empty()) return;  // HEAD
    if (answer.length == 0) return soup_message_body_complete(body);
    int fd = ::open(answer.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return soup_message_body_complete(body);  // gone since: a short answer
    auto* t = new Transfer{fd, answer.start, answer.length};
    soup_message_body_set_accumulate(body, FALSE);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), t);
    g_signal_connect(msg, "finished", G_CALLBACK(on_finished), t);
    append_next_chunk(msg, t);
}

}  // namespace

struct MediaServer::Impl {
    MediaServer* owner = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;
    std::string expected_host;

    // libsoup refuses some paths itself (encoded dot-segments, encoded NULs, broken escapes) with
    // 400 before any handler runs. Those are paths we cannot accept either: answer them 403 like
    // every other refused path, with the CORS headers the page needs to see the status.
    static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
        g_signal_connect_after(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                                   if (soup_server_message_get_status(m) == SOUP_STATUS_BAD_REQUEST) {
                                       send_answer(m, media_status_answer(403));
                                   }
                               }),
                               nullptr);
    }

    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->serve(msg, path);
    }

    void serve(SoupServerMessage* msg, const char* path_c) {
        const char* method = soup_server_message_get_method(msg);
        serve_inner(msg, path_c, method);
        tessolvane_core::log::target("tarsk_shell")
            ->debug("media {} → {}", method, soup_server_message_get_status(msg));
    }

    void serve_inner(SoupServerMessage* msg, const char* path_c, const char* method) {
        MediaRequest request{method, std::nullopt, std::nullopt};
        if (request.method == "GET" || request.method == "HEAD") {
            SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
            // Only this server's own address (no DNS rebinding), and only the run's token.
            const char* host = soup_message_headers_get_one(req, "Host");
            if (!host || expected_host != host) return send_answer(msg, media_status_answer(403));
            // libsoup hands the path over decoded once: "/<token>/<absolute path>".
            std::string_view path = path_c ? path_c : "";
            std::string prefix = "/" + owner->token_ + "/";
            if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) {
                return send_answer(msg, media_status_answer(404));
            }
            request.path = std::string(path.substr(prefix.size()));
            if (const char* range = soup_message_headers_get_one(req, "Range")) request.range = range;
        }
        // No slice limit: libsoup reads the next piece only when the client has taken the last,
        // so an open-ended range costs no more than what the player reads.
        send_answer(msg, answer_media_request(request, *owner->scope_, &regular_file_size));
    }
};

MediaServer::MediaServer(std::shared_ptr<const AssetScope> scope)
    : scope_(std::move(scope)), token_(random_token()), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

MediaServer::~MediaServer() { stop(); }

tessolvane_core::Status<std::string> MediaServer::start() {
    if (impl_->thread.joinable()) return {};
    std::promise<tessolvane_core::Status<std::string>> ready;
    auto ready_future = ready.get_future();
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([this, &ready] {
        Impl* im = impl_.get();
        g_main_context_push_thread_default(im->context);
        im->server = soup_server_new("server-header", "", nullptr);
        soup_server_add_handler(im->server, nullptr, &Impl::handle, im, nullptr);
        g_signal_connect(im->server, "request-started", G_CALLBACK(&Impl::on_request_started), im);
        GError* error = nullptr;
        if (!soup_server_listen_local(im->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            std::string text = error ? error->message : "cannot listen";
            g_clear_error(&error);
            g_object_unref(im->server);
            im->server = nullptr;
            g_main_context_pop_thread_default(im->context);
            ready.set_value(tessolvane_core::err("the media server cannot listen on 127.0.0.1: " + text));
            return;
        }
        GSList* uris = soup_server_get_uris(im->server);
        port_ = uris ? static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        im->expected_host = "127.0.0.1:" + std::to_string(port_);
        ready.set_value({});
        g_main_loop_run(im->loop);
        soup_server_disconnect(im->server);
        g_object_unref(im->server);
        im->server = nullptr;
        // Let pending finish notifications run so that open files are closed.
        while (g_main_context_iteration(im->context, FALSE)) {
        }
        g_main_context_pop_thread_default(im->context);
    });
    auto result = ready_future.get();
    if (!result) {
        impl_->thread.join();
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
        impl_->loop = nullptr;
        impl_->context = nullptr;
    }
    return result;
}

void MediaServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    GMainLoop* loop = impl_->loop;
    g_main_context_invoke(
        impl_->context, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    impl_->loop = nullptr;
    impl_->context = nullptr;
}

std::string MediaServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/";
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no secure random source: nothing sensible can be served
        }
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace tarsk_shell
