// A tiny HTTP/1.1 server on 127.0.0.1 (a free port) that answers each request with raw bytes
// chosen by the test: any status line, headers, a body cut short, a huge body. It records every
// request it received. Header-only, POSIX sockets; for tests of HTTP clients' error paths.
#pragma once

#include "socket_compat.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsk_test {

struct RawRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps the last
    std::vector<std::pair<std::string, std::string>> header_list;  // as received, names in lower case
    std::string body;
};

// The raw bytes of a whole answer with a body and a Content-Length.
inline std::string raw_response(int status, const std::string& reason, const std::string& body,
                                const std::string& extra_headers = "") {
    // `Content-Length` follows `extra_headers` directly, so each extra header must bring its own
    // `\r\n`. A body of "no" gives `Content-Length: 2`; a test that wants a wrong length has to
    // write its bytes by hand.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One background thread accepts and serves connections one after another, so a slow script holds
// up the next client. The script runs on that thread, so any state it shares with the test needs
// its own synchronization.
class ScriptedHttpServer {
public:
    using Script = std::function<std::string(const RawRequest&)>;

    explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
        fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
        if (fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        // The socket already listens when the constructor returns, so a client may connect at once
        // and waits in the queue until `loop` accepts it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("bind/listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last because the thread uses `mutex_` and `requests_`, which are declared after
        // `thread_` and would not exist yet if it were started in the initializer list.
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedHttpServer() {
        // The order matters: the thread must be gone before the descriptor it polls is closed. An
        // idle loop sees the flag within about 50 ms, but a connection being served is finished
        // first.
        stop_ = true;
        thread_.join();
        tarsk_test::close_socket(fd_);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock. A request is recorded before its answer is sent, so a
    // client that has its answer finds its request here.
    std::vector<RawRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            if (!tarsk_test::wait_readable(fd_, 50)) continue;
            const int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
            if (c < 0) continue;
            serve(c);
            tarsk_test::close_socket(c);
        }
    }

    static std::string lower(std::string s) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    void serve(int c) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        // The search covers all data so far, so a blank line split between two reads is still
        // found. A client that closes or stays silent for 5 seconds before it is neither recorded
        // nor answered.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!tarsk_test::wait_readable(c, 5000)) return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        RawRequest req;
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // For `GET /a HTTP/1.1` the spaces are at 3 and 6, so the target is the 2 characters from
        // 4: `/a`.
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            // The last header line has no `\r\n`, since `head` stops before the blank line; `pos`
            // then passes the end and the loop stops.
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers[lower(line.substr(0, colon))] = value;
                req.header_list.emplace_back(lower(line.substr(0, colon)), value);
            }
            pos = end + 2;
        }
        std::size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            length = std::strtoull(it->second.c_str(), nullptr, 10);
        }
        // The reads above may already have taken part or all of the body.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < length) {
            // Unlike in the header loop, a timeout here only ends the reading: the short body is
            // still recorded and answered.
            if (!tarsk_test::wait_readable(c, 5000)) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            // The lock is released before the script runs, so the script may call `requests()`
            // without deadlock.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        const std::string answer = script_(req);
        std::size_t sent = 0;
        // `send` may take only part of a large answer, so the rest is offered again from `sent`.
        while (sent < answer.size()) {
            const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the client hung up
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<RawRequest> requests_;
};

}  // namespace tarsk_test
