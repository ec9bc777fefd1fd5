// The loopback listener on 127.0.0.1:53682, driven by a raw HTTP client. Serial: binds the port.
#include <gtest/gtest.h>

#include "socket_compat.hpp"

#include <future>
#include <thread>

#include "loopback.hpp"

namespace lb = tessolvane_core::loopback;
using namespace std::chrono_literals;

namespace {

// Returns an open descriptor that the caller must close, or -1 when the connection fails. The
// tests also read -1 as proof that nothing listens on the port.
int connect_port(int port) {
    const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The retry loops call this every 5 ms until a listener is up, so a failed attempt must
        // give its descriptor back.
        tarsk_test::close_socket(fd);
        return -1;
    }
    return fd;
}

// Sends a raw request (retrying the connection while the listener starts) and returns the
// whole answer.
std::string exchange(const std::string& request, std::chrono::milliseconds patience = 5000ms) {
    // The patience limits only the connecting. Once connected, reading lasts until the peer closes
    // or an error occurs.
    const auto until = std::chrono::steady_clock::now() + patience;
    int fd = -1;
    while ((fd = connect_port(53682)) < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // This text has no status line and no blank line, so a refused connection fails the status
    // check and body_of gives an empty string for it.
    if (fd < 0) return "<refused>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Signed, because recv returns 0 when the peer closes and a negative value on error; both end
    // the loop, and what arrived before is still returned.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    tarsk_test::close_socket(fd);
    return out;
}

// The target goes out as written, with no escaping, so the listener sees the exact percent signs
// and plus signs of the test case.
std::string get(const std::string& target) {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:53682\r\nConnection: close\r\n\r\n");
}

// The body is everything after the first blank line, or empty when the answer has none.
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

int count_of(const std::string& answer, const std::string& needle) {
    int n = 0;
    for (auto pos = answer.find(needle); pos != std::string::npos; pos = answer.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(LoopbackListener, RedirectTable) {
    struct Case {
        std::string request;  // a target, or a whole raw request when it contains a space
        bool success_page;
        std::string result;   // "code|state" or the error text
    };
    // The page and the result are checked separately, as they can differ: a code without a state
    // still shows the success page, while the call returns an unexpected-request error. A code
    // also wins over an error beside it, the last of two codes counts, and names are
    // case-sensitive. In the bad UTF-8 row, %FF becomes one replacement character and %C3 another,
    // because the %28 after it is a plain parenthesis.
    const Case cases[] = {
        {"/callback?code=abc&state=xyz", true, "abc|xyz"},
        {"/callback?error=access_denied&error_description=User+denied", false,
         "OAuth provider returned an error: User denied"},
        {"/callback?error=access_denied", false, "OAuth provider returned an error: access_denied"},
        {"/callback?code=abc", true, "loopback received an unexpected request: /callback?code=abc"},
        {"/callback?code=a%2Bb%20c&state=100%", true, "a+b c|100%"},
        {"/callback?CODE=x&state=s", false, "loopback received an unexpected request: /callback?CODE=x&state=s"},
        {"/callback?code=1&code=2&state=s", true, "2|s"},
        {"/?code=abc&state=s", true, "abc|s"},
        {"/callback?code=abc&state=s&error=nope", true, "abc|s"},
        {"/callback?code=%FF%C3%28x&state=%E2%82", true, "\xEF\xBF\xBD\xEF\xBF\xBD(x|\xEF\xBF\xBD"},
        {"/favicon.ico", false, "loopback received an unexpected request: /favicon.ico"},
        {"POST /cb?code=p&state=q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", true, "p|q"},
    };
    for (const auto& c : cases) {
        // wait_for_callback blocks until a request or the timeout, so it runs on its own thread;
        // the client's connection retries cover the time until it has bound the port.
        auto waiting = std::async(std::launch::async, [] { return lb::wait_for_callback(10s); });
        // A target holds no literal space, while a full request line such as the POST row's must,
        // so the space tells the two forms apart.
        const std::string answer = c.request.find(' ') == std::string::npos ? get(c.request) : exchange(c.request);
        auto r = waiting.get();
        const std::string result = r ? r.value().code + "|" + r.value().state : r.error().text();
        EXPECT_EQ(result, c.result) << c.request;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.request << "\n" << answer;
        // The find below would also pass with two such headers, so the count is checked as well.
        EXPECT_EQ(count_of(answer, "Content-Type: "), 1) << answer;
        EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << answer;
        EXPECT_EQ(body_of(answer), c.success_page ? lb::SUCCESS_PAGE : lb::FAILURE_PAGE) << c.request;
        // The listener is closed before the call returns.
        EXPECT_EQ(connect_port(53682), -1) << c.request;
    }
}

// The idle connection is opened first and stays open until the listener has returned, so the real
// request has to be served as a second connection beside it.
TEST(LoopbackListener, OneRequestOnlyAndIdleConnectionsDoNotBlockIt) {
    auto waiting = std::async(std::launch::async, [] { return lb::wait_for_callback(10s); });
    // A browser may open a connection early and send nothing on it.
    int idle = -1;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((idle = connect_port(53682)) < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(idle, 0);
    const std::string answer = get("/callback?code=c&state=s");
    EXPECT_EQ(body_of(answer), lb::SUCCESS_PAGE);
    auto r = waiting.get();
    tarsk_test::close_socket(idle);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().code, "c");
    EXPECT_EQ(connect_port(53682), -1);  // a later request finds no listener
}

// The holder is bound and listening before the call, so the call runs on this thread and must
// report the port as taken.
TEST(LoopbackListener, PortInUse) {
    const int holder = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(53682);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto r = lb::wait_for_callback(2s);
    tarsk_test::close_socket(holder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "port 53682 is in use — close any other sign-in attempt and retry");
}

TEST(LoopbackListener, ASecondListenerCannotShareThePort) {
    auto first = std::async(std::launch::async, [] { return lb::wait_for_callback(5s); });
    // Any request uses up a listener, even one with no callback in it. The retry inside get makes
    // this wait until the first listener has answered, and its result is then dropped.
    ASSERT_NE(get("/nothing-yet").size(), 0u);  // the first one is up (and has now answered)
    (void)first.get();
    auto again = std::async(std::launch::async, [] { return lb::wait_for_callback(5s); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    int probe = -1;
    while ((probe = connect_port(53682)) < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // A successful connect proves that the listener holds the port, without using up the one
    // request it takes.
    ASSERT_GE(probe, 0);
    tarsk_test::close_socket(probe);  // an empty connection: not a request
    auto second = lb::wait_for_callback(1s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, lb::LoopbackError::Case::PortInUse);
    // The failed second call must leave the first listener working: it still gets this request and
    // returns its code.
    EXPECT_EQ(body_of(get("/callback?code=c&state=s")), lb::SUCCESS_PAGE);
    EXPECT_TRUE(again.get());
}

TEST(LoopbackListener, TimesOutAndFreesThePort) {
    const auto start = std::chrono::steady_clock::now();
    auto r = lb::wait_for_callback(300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timed out waiting for the OAuth callback");
    // Only an early return is caught here; no upper limit is set, so a slow machine does not fail
    // the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(connect_port(53682), -1);
    // A new listener can take the port at once.
    auto again = std::async(std::launch::async, [] { return lb::wait_for_callback(5s); });
    EXPECT_EQ(body_of(get("/callback?code=1&state=2")), lb::SUCCESS_PAGE);
    EXPECT_TRUE(again.get());
}
