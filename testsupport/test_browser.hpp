// A stand-in for the user's web browser in sign-in tests: installed as the browser opener, it
// fetches the authorize URL on a thread of its own (returning at once, like a browser that has
// been started) and follows redirects (http on 127.0.0.1 only). Like a real browser it tries each
// page once: a refused connection is a page with status 0. Header-only, POSIX sockets.
#pragma once

#include "socket_compat.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.hpp"

namespace tarsk_test {

struct BrowserPage {
    std::string url;
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

class TestBrowser {
public:
    TestBrowser() = default;
    ~TestBrowser() { join(); }
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    // The opener to install with tessolvane_core::platform::set_browser_opener.
    tessolvane_core::platform::BrowserOpener opener() {
        return [this](const std::string& url) -> tessolvane_core::Status<std::string> {
            {
                std::lock_guard lock(mutex_);
                opened_.push_back(url);
            }
            if (!follow_) return {};
            join();
            if (at_once_) {
                // Follow the whole chain before "starting" returns. Should a page be refused,
                // keep knocking on a thread, so the sign-in ends soon and the test can report it.
                const std::string refused = browse(url, std::chrono::milliseconds(0));
                if (!refused.empty()) {
                    thread_ = std::thread([this, refused] { browse(refused, std::chrono::seconds(5)); });
                }
                return {};
            }
            thread_ = std::thread([this, url] { browse(url, std::chrono::milliseconds(0)); });
            return {};
        };
    }
    // Only record the URL, visit nothing (a browser the user closes).
    void stay_idle() { follow_ = false; }
    // Visit the URL and follow its redirects inside the opener, before it returns: the backend
    // that redirects at once, met by the quickest browser.
    void follow_at_once() { at_once_ = true; }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // Every page fetched, in order (redirects included).
    std::vector<BrowserPage> pages() {
        join();
        std::lock_guard lock(mutex_);
        return pages_;
    }

    // One GET of an http://127.0.0.1:<port>/... URL; status 0 when it could not connect.
    static BrowserPage fetch(const std::string& url, std::chrono::milliseconds patience) {
        BrowserPage page{url, 0, {}, {}};
        const std::string prefix = "http://127.0.0.1:";
        if (url.rfind(prefix, 0) != 0) return page;
        const auto slash = url.find('/', prefix.size());
        const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
        const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
        const auto until = std::chrono::steady_clock::now() + patience;
        int fd = -1;
        while (true) {
            fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            tarsk_test::close_socket(fd);
            fd = -1;
            if (std::chrono::steady_clock::now() >= until) return page;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUser-Agent: tarsk-test-browser\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        tarsk_test::close_socket(fd);
        const auto end = out.find("\r\n\r\n");
        page.head = out.substr(0, end);
        page.body = end == std::string::npos ? "" : out.substr(end + 4);
        if (out.size() > 12) page.status = std::atoi(out.substr(9, 3).c_str());
        return page;
    }

    // The Location header of a page, made absolute against its URL.
    static std::string location(const BrowserPage& page) {
        std::string lower = page.head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\nlocation:");
        if (at == std::string::npos) return {};
        auto value_start = at + 11;
        while (value_start < page.head.size() && page.head[value_start] == ' ') ++value_start;
        const auto value_end = page.head.find("\r\n", value_start);
        std::string value = page.head.substr(value_start, value_end - value_start);
        if (!value.empty() && value[0] == '/') {
            const auto slash = page.url.find('/', std::string("http://").size());
            value = page.url.substr(0, slash) + value;
        }
        return value;
    }

private:
    // Follows `url` and its redirects; returns the URL of a page that could not be reached, if any.
    std::string browse(std::string url, std::chrono::milliseconds patience) {
        for (int hop = 0; hop < 10 && !url.empty(); ++hop) {
            BrowserPage page = fetch(url, patience);
            const bool refused = page.status == 0;
            std::string next = page.status >= 300 && page.status < 400 ? location(page) : std::string();
            {
                std::lock_guard lock(mutex_);
                pages_.push_back(std::move(page));
            }
            if (refused) return url;
            url = next;
        }
        return {};
    }

    bool follow_ = true;
    bool at_once_ = false;
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<BrowserPage> pages_;
    std::thread thread_;
};

}  // namespace tarsk_test
