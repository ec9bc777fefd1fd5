// The emulator's connections as clients meet them: idle kept-alive connections and bursts of
// connects hold nobody up, odd bodies are refused from their headers, pipelined requests are
// answered. Raw sockets, to send exactly what a test needs.
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace dbt;
using nlohmann::json;

namespace {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One kept-alive client connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port, bool blocking = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!blocking) ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && !(errno == EINPROGRESS && !blocking)) throw std::runtime_error("connect failed");
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void make_blocking() const { ::fcntl(fd_, F_SETFL, 0); }

  void send(const std::string& bytes) const {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += size_t(n);
    }
  }

  // The next answer on the connection (an interim "100 Continue" is an answer of its own), or
  // nullopt when none is complete within `wait`.
  std::optional<Answer> answer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!receive(deadline)) return std::nullopt;
    Answer a;
    a.status = std::stoi(buf_.substr(9, 3));
    size_t line = buf_.find("\r\n") + 2;
    while (line < head_end) {
      size_t eol = buf_.find("\r\n", line);
      std::string text = buf_.substr(line, eol - line);
      size_t colon = text.find(':');
      std::string name = devbackend::lower(text.substr(0, colon));
      a.headers[name] = devbackend::trim(text.substr(colon + 1));
      line = eol + 2;
    }
    size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    if (a.status == 100) length = 0;
    while (buf_.size() < head_end + 4 + length)
      if (!receive(deadline)) return std::nullopt;
    a.body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return a;
  }

  // True when the server closes the connection (after what it sent) within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t before = buf_.size();
      if (!receive(deadline)) return eof_;
      if (buf_.size() == before) return true;
    }
  }

 private:
  bool receive(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, size_t(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

std::string get(const std::string& target, const std::string& api_key = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (api_key.empty() ? "" : "apikey: " + api_key + "\r\n") +
         "\r\n";
}

TEST(Connections, IdleKeptAliveConnectionsHoldNobodyUp) {
  // Idle connections are kept far longer than the test waits for its answer.
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--keep-alive-timeout", "60"})};
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Connection>(backend.port()));
    idle.back()->send(get("/health"));
    auto a = idle.back()->answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
  }
  Connection next(backend.port());
  next.send(get("/health"));
  auto a = next.answer(std::chrono::seconds(5));
  ASSERT_TRUE(a) << "the 41st client was not served while 40 connections sat idle";
  EXPECT_EQ(a->body, "ok");
  // The idle ones are still open for their next request.
  idle.front()->send(get("/health"));
  auto again = idle.front()->answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Connections, ABurstOfConnectsWhileTheServerIsBusyAllGetThrough) {
  tarsk_test::DevBackend backend;
  // Stopped, the emulator accepts nothing: what the kernel completes meanwhile is what its
  // listen backlog holds.
  ASSERT_EQ(::kill(backend.pid(), SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{backend.pid()};
  constexpr size_t kBurst = 40;
  std::vector<std::unique_ptr<Connection>> burst;
  for (size_t i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<Connection>(backend.port(), false));
  size_t connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<bool> done(kBurst, false);
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < kBurst; ++i) {
      pollfd p{burst[i]->fd(), POLLOUT, 0};
      if (done[i] || ::poll(&p, 1, 0) <= 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(burst[i]->fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      ASSERT_EQ(err, 0) << "connect " << i;
      done[i] = true;
      ++connected;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(connected, kBurst);
  ::kill(backend.pid(), SIGCONT);
  for (auto& c : burst) {
    if (HasFailure()) break;
    c->make_blocking();
    c->send(get("/health"));
    auto a = c->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

TEST(Connections, BodiesThatWillBeRefusedAreRefusedFromTheirHeaders) {
  tarsk_test::DevBackend backend;
  const std::string key = "apikey: " + backend.api_key() + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;  // head, and perhaps the start of a body
    int status;
    std::string content;  // in the answer's body
  };
  for (const Case& c : std::vector<Case>{
           {"a JSON body over the limit", "POST /rest/v1/take_artifacts HTTP/1.1\r\nHost: x\r\n" + key +
                                              "Content-Length: 104857600\r\n\r\n" + std::string(65536, ' '),
            413, "Request Entity Too Large"},
           {"the same waiting for 100 Continue", "POST /rest/v1/take_artifacts HTTP/1.1\r\nHost: x\r\n" + key +
                                                     "Expect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n",
            413, "Request Entity Too Large"},
           {"an object over the store's limit", "PUT /r2/tarsk-artifacts/a/b.mp4 HTTP/1.1\r\nHost: x\r\n"
                                                "Expect: 100-continue\r\nContent-Length: 6000000000\r\n\r\n",
            400, "<Code>EntityTooLarge</Code>"},
           {"a negative length", "POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\n" + key +
                                     "Content-Length: -1\r\n\r\n{}",
            400, "Bad Request"},
           {"a length of 2^64", "POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\n" + key +
                                    "Content-Length: 18446744073709551616\r\n\r\n{}",
            400, "Bad Request"},
           {"two different lengths", "POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\n" + key +
                                         "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
            400, "Bad Request"},
       }) {
    SCOPED_TRACE(c.name);
    Connection conn(backend.port());
    conn.send(c.request);
    auto a = conn.answer();
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->status, c.status);
    EXPECT_NE(a->body.find(c.content), std::string::npos) << a->body;
    EXPECT_EQ(a->headers["connection"], "close");
    EXPECT_TRUE(conn.closed_by_server());
  }

  // A body within the limit still gets "100 Continue" first.
  const std::string body = R"({"p_take_ids":[]})";
  Connection conn(backend.port());
  conn.send("POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\n" + key +
            "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  auto interim = conn.answer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  conn.send(body);
  auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "[]");
}

TEST(Connections, PipelinedRequestsAreAllAnswered) {
  tarsk_test::DevBackend backend;
  Connection conn(backend.port());
  const std::string body = R"({"p_take_ids":[]})";
  conn.send(get("/health") +
            "POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\napikey: " + backend.api_key() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
            get("/rest/v1/takes?select=id", backend.api_key()));
  for (const std::string expected : {"ok", "[]", "[]"}) {
    auto a = conn.answer();
    ASSERT_TRUE(a) << "no answer where " << expected << " was due";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, expected);
  }
}

}  // namespace
