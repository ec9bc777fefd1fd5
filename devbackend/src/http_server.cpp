#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <utility>
#include <vector>

namespace devbackend {

namespace {

// Set by a handler (same thread as its connection loop): close once the answer is out.
thread_local bool t_close_requested = false;
// When the job this worker runs was queued.
thread_local std::chrono::steady_clock::time_point t_job_queued{};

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
    if (head_left_ > 0) {
      // The head is in the buffer whole (read_head()); what follows it waits for the body.
      size = std::min(size, head_left_);
      head_left_ -= size;
    } else if (empty_body_) {
      return 0;  // the end of a body that is empty
    } else if (pending() == 0) {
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

  enum class Head {
    Complete,     // in the buffer, framing settled
    Gone,         // the client closed, the connection failed or the server stops
    TimedOut,     // not complete by the deadline
    TooLarge,     // over kMaxHeadBytes or kMaxHeaderFields
    Unsupported,  // a transfer coding other than "chunked"
  };

  // Reads the next request's head into the buffer, waiting until `deadline` at most in all (what
  // has arrived by then still counts), and settles its body's framing; see http_server.hpp.
  Head read_head(std::chrono::steady_clock::time_point deadline, const std::atomic<socket_t>& listening) {
    head_left_ = 0;
    empty_body_ = false;
    close_after_ = false;
    size_t line = 0;    // where the line being looked at starts, from off_
    size_t fields = 0;  // lines after the request line
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      for (size_t nl; (nl = buf_.find('\n', off_ + line)) != std::string::npos; line = nl + 1 - off_) {
        if (line > 0 && nl == off_ + line + 1 && buf_[nl - 1] == '\r') {
          end = nl + 1;  // the blank line that ends the head
          break;
        }
        if (line > 0 && ++fields > kMaxHeaderFields) return Head::TooLarge;
      }
      if (end != std::string::npos) break;
      if (pending() > kMaxHeadBytes) return Head::TooLarge;
      if (listening == INVALID_SOCKET) return Head::Gone;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int wait_ms = int(std::clamp<long long>(left.count(), 0, 100));
      int r = wait_for(sock_, POLLIN, wait_ms);
      if (r < 0) return Head::Gone;
      if (r == 0) {
        if (left.count() <= 0) return Head::TimedOut;
        continue;
      }
      if (append_received() <= 0) return Head::Gone;
    }
    if (end - off_ > kMaxHeadBytes) return Head::TooLarge;
    return settle_framing(end) ? Head::Complete : Head::Unsupported;
  }

  // Whether any byte of a request has arrived that was not answered yet.
  bool has_partial_request() const { return pending() > 0; }
  // Whether the connection must be closed after this request's answer (its framing is in doubt).
  bool close_after() const { return close_after_; }

 private:
  static constexpr size_t kChunk = 16 * 1024;

  size_t pending() const { return buf_.size() - off_; }

  // Looks at the header fields of the head in buf_[off_, end), renames the Range fields (see
  // http_server.hpp), and settles the body's framing (RFC 9112 section 6.3). False for a transfer
  // coding this server does not know.
  bool settle_framing(size_t end) {
    static const std::string kRange = "range", kLength = "content-length", kCoding = "transfer-encoding";
    std::string head;
    head.reserve(end - off_ + 64);
    size_t first_end = buf_.find('\n', off_) + 1;
    head.append(buf_, off_, first_end - off_);
    bool has_length = false;
    size_t codings = 0;
    std::string coding;
    std::vector<std::pair<size_t, size_t>> length_lines;  // in `head`: start, size
    for (size_t start = first_end; start < end;) {
      size_t next = buf_.find('\n', start) + 1;
      std::string_view text(buf_.data() + start, next - start);
      size_t colon = text.find(':');
      std::string name = colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon));
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name == kRange) {
        head += kItemRangeHeader;
        head.append(text.substr(colon));
      } else {
        if (name == kLength) {
          has_length = true;
          length_lines.emplace_back(head.size(), text.size());
        } else if (name == kCoding) {
          ++codings;
          coding = std::string(text.substr(colon + 1));
        }
        head.append(text);
      }
      start = next;
    }
    if (codings > 0) {
      auto first = coding.find_first_not_of(" \t\r\n"), last = coding.find_last_not_of(" \t\r\n");
      coding = first == std::string::npos ? std::string() : coding.substr(first, last - first + 1);
      for (char& c : coding) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (codings > 1 || coding != "chunked") return false;
      // Both framings: the chunks count, the length goes, and so does the connection after the
      // answer (RFC 9112 section 6.1).
      for (auto it = length_lines.rbegin(); it != length_lines.rend(); ++it) head.erase(it->first, it->second);
      close_after_ = has_length;
    } else {
      empty_body_ = !has_length;
    }
    buf_.replace(off_, end - off_, head);
    head_left_ = head.size();
    return true;
  }

  ssize_t receive(char* ptr, size_t size) {
    if (wait_for(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Appends what the socket has now; the result of the recv.
  ssize_t append_received() {
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    char chunk[kChunk];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) buf_.append(chunk, size_t(n));
    return n;
  }

  // Appends what the socket has (waiting up to the read timeout); the result of the read.
  ssize_t fill() {
    if (wait_for(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
    return append_received();
  }

  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string buf_;
  size_t off_ = 0;
  size_t head_left_ = 0;     // bytes of the current request's head not read yet
  bool empty_body_ = false;  // the current request has no body: reads past its head find its end
  bool close_after_ = false;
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

// An answer of the connection's own, for a request that never reaches the handlers.
void answer_plainly(httplib::Stream& strm, int status, const std::string& reason) {
  const std::string body = R"({"message":")" + reason + R"("})";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = strm.write(text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

// SO_REUSEADDR and nothing else (see http_server.hpp).
void listening_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back({std::chrono::steady_clock::now(), std::move(fn)});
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
    t_job_queued = job.queued;
    job.fn();
    lock.lock();
  }
}

std::chrono::steady_clock::time_point WorkerPool::current_job_queued() { return t_job_queued; }

HttpServer::HttpServer() { set_socket_options(listening_socket_options); }

int HttpServer::bind_listener(const std::string& host, int port) {
  errno = 0;
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) return bound;
  const int err = errno;
  bind_error_ = err == EADDRINUSE ? "the address is in use (another tarsk-devbackend or another program listens there)"
                : err != 0        ? std::strerror(err)
                                  : "cannot bind";
  return -1;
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
  int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ConnectionStream strm(sock, int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                        int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  bool ok = false;
  bool linger = false;
  t_close_requested = false;
  // The first request's head is due from the accept (a connection may wait in line for a worker).
  auto deadline = WorkerPool::current_job_queued() + kHeadTimeout;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (left != keep_alive_max_count_) {
      if (!strm.await_request(int(keep_alive_timeout_sec_ * 1000), svr_sock_)) break;
      deadline = std::chrono::steady_clock::now() + kHeadTimeout;
    }
    using Head = ConnectionStream::Head;
    const Head head = strm.read_head(deadline, svr_sock_);
    if (head != Head::Complete) {
      if (head == Head::TimedOut && strm.has_partial_request()) answer_plainly(strm, 408, "Request Timeout");
      if (head == Head::TooLarge) answer_plainly(strm, 431, "Request Header Fields Too Large");
      if (head == Head::Unsupported) answer_plainly(strm, 501, "Not Implemented");
      linger = head == Head::TooLarge || head == Head::Unsupported;
      break;
    }
    bool closed = false;
    ok = process_request(strm, left == 1 || strm.close_after(), closed, nullptr);
    if (strm.close_after()) linger = true;
    if (!ok || closed || t_close_requested || strm.close_after()) break;
  }
  if (t_close_requested || linger) {
    t_close_requested = false;
    linger_and_close(sock);
  } else {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  return ok;
}

}  // namespace devbackend
