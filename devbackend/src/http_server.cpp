#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace devbackend {

namespace {

// Set by a handler (same thread as its connection loop): close once the answer is out.
thread_local bool t_close_requested = false;

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A connection's byte stream with a read-ahead buffer that lives as long as the connection, so
// bytes of the next (pipelined) request read together with this one's stay for it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return pending() > 0 || wait_for(sock_, POLLIN, read_timeout_ms_) > 0; }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pending() == 0) {
      if (size >= kChunk) return receive(ptr, size);  // large reads skip the buffer
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, pending());
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

  // Waits up to `timeout_ms` for the next request's first bytes; false when none come, the
  // server stops meanwhile, or the connection fails.
  bool await_request(int timeout_ms, const std::atomic<socket_t>& listening) const {
    if (pending() > 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (listening == INVALID_SOCKET) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int r = wait_for(sock_, POLLIN, int(std::min<long long>(left.count(), 100)));
      if (r != 0) return r > 0;
    }
  }

  // Reads the request's head into the buffer and renames its Range header lines to
  // kItemRangeHeader (see http_server.hpp). A head larger than the bound is left as it is.
  void hand_over_range_header() {
    constexpr size_t kMaxHead = 64 * 1024;
    size_t end;
    while ((end = buf_.find("\r\n\r\n", off_)) == std::string::npos) {
      if (pending() > kMaxHead || fill() <= 0) return;
    }
    static const std::string kName = "range:";
    for (size_t line = buf_.find("\r\n", off_); line != std::string::npos && line < end;
         line = buf_.find("\r\n", line + 2)) {
      size_t start = line + 2;
      if (end - start < kName.size()) continue;
      bool match = std::equal(kName.begin(), kName.end(), buf_.begin() + long(start),
                              [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
      if (!match) continue;
      const std::string_view renamed(kItemRangeHeader);
      buf_.replace(start, kName.size() - 1, renamed);
      end += renamed.size() - (kName.size() - 1);
    }
  }

 private:
  static constexpr size_t kChunk = 16 * 1024;

  size_t pending() const { return buf_.size() - off_; }

  ssize_t receive(char* ptr, size_t size) {
    if (wait_for(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Appends what the socket has (waiting up to the read timeout); the result of the read.
  ssize_t fill() {
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    char chunk[kChunk];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n > 0) buf_.append(chunk, size_t(n));
    return n;
  }

  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string buf_;
  size_t off_ = 0;
};

// Ends a connection whose client may still be sending a body nobody reads: stop writing, take in
// (and drop) what still arrives for a little while, then close. Closing at once with unread
// bytes would reset the connection, and a reset may cost the client the answer it was sent.
void linger_and_close(int sock) {
  ::shutdown(sock, SHUT_WR);
  constexpr size_t kMaxBytes = 16u << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t seen = 0;
  char scratch[64 * 1024];
  while (seen < kMaxBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || wait_for(sock, POLLIN, int(left.count())) <= 0) break;
    ssize_t n = ::recv(sock, scratch, sizeof scratch, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) seen += size_t(n);
  }
  ::close(sock);
}

}  // namespace

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the connection waits for one of the workers there are.
    }
  }
  wake_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

bool HttpServer::widen_backlog() {
  socket_t s = svr_sock_;
  return s != INVALID_SOCKET && ::listen(s, CPPHTTPLIB_LISTEN_BACKLOG) == 0;
}

void HttpServer::close_after_answer(httplib::Response& res) {
  res.set_header("Connection", "close");
  t_close_requested = true;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  ConnectionStream strm(sock, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                        int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  bool ok = false;
  t_close_requested = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!strm.await_request(int(keep_alive_timeout_sec_ * 1000), svr_sock_)) break;
    strm.hand_over_range_header();
    bool closed = false;
    ok = process_request(strm, left == 1, closed, nullptr);
    if (!ok || closed || t_close_requested) break;
  }
  if (t_close_requested) {
    t_close_requested = false;
    linger_and_close(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ok;
}

}  // namespace devbackend
