// Scripted HTTP servers on 127.0.0.1 for tests of HTTP clients.
//   LocalHttpServer: a cpp-httplib server on a free port, running on its own thread; add handlers
//   through server() before the first request.
//   RawHttpServer: answers every connection with fixed bytes after reading the request, for
//   answers no well-behaved server library would send (cut bodies, wrong lengths).
#pragma once

#include "socket_compat.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

class LocalHttpServer {
public:
    LocalHttpServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a local port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is running: wait for it.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalHttpServer() {
        server_.stop();
        thread_.join();
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class RawHttpServer {
public:
    // `reply` gets the whole request (head and the body its Content-Length announces) and returns
    // the bytes to send; the connection is closed after them.
    explicit RawHttpServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
        fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot bind a local port");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        tarsk_test::close_socket(fd_);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run() {
        while (!stop_) {
            const int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
            if (c < 0) return;
            std::string req;
            char buf[4096];
            std::size_t need = std::string::npos;
            while (true) {
                const auto head_end = req.find("\r\n\r\n");
                if (head_end != std::string::npos && need == std::string::npos) {
                    std::size_t body = 0;
                    std::string head = req.substr(0, head_end);
                    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    const auto cl = head.find("content-length:");
                    if (cl != std::string::npos) body = std::stoul(head.substr(cl + 15));
                    need = head_end + 4 + body;
                }
                if (need != std::string::npos && req.size() >= need) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            const std::string out = reply_(req);
            std::size_t off = 0;
            while (off < out.size()) {
                const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            tarsk_test::close_socket(c);
        }
    }

    std::function<std::string(const std::string&)> reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testsupport
