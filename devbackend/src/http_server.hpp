// The emulator's HTTP server: cpp-httplib's request handling with a connection loop and a worker
// pool of the emulator's own, so that clients meet it the way they meet the hosted services:
//   - no client waits behind idle kept-alive connections: a worker is started for every connection
//     that finds none free (up to a bound), and the listen backlog takes bursts of connects;
//   - a pipelined request is answered: the bytes read ahead stay with the connection;
//   - the data API's `Range: 0-9` (items) reaches the handlers: the library reads every Range
//     header as a byte range and answers what it cannot parse with its own 416 before any handler
//     runs, so the connection hands the header over as kItemRangeHeader instead (the emulator
//     serves no byte ranges);
//   - a handler may ask for the connection to be closed after its answer (a refused body), and the
//     close then lets the client read that answer;
//   - a slow client holds a worker for a bounded time only: a request's head must arrive whole
//     within kHeadTimeout (counted from the connection's accept for its first request, from the
//     first byte for later ones), however it trickles in, and it is capped (kMaxHeadBytes,
//     kMaxHeaderFields: 431 beyond them); the body is read with the read timeout of its own;
//   - the body's framing is settled from the head before anything else (RFC 9112 section 6): no
//     Content-Length and no Transfer-Encoding is an empty body; a transfer coding other than
//     "chunked" is answered 501; a message with both is read by its chunks and the connection is
//     closed after the answer, so that nothing in its body is taken for a next request;
//   - answers leave at once (TCP_NODELAY): the library writes a head and its body apart, and
//     Nagle's algorithm would hold the body back for the client's delayed ACK;
//   - the listening socket is SO_REUSEADDR only (a restart right after a kill binds at once), never
//     SO_REUSEPORT, which would let a second instance on the same port take part of the traffic.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The backlog comes from the build (a compile definition of the emulator's targets). Debian's
// shared cpp-httplib was compiled with its own value of 5, so HttpServer::widen_backlog() applies
// this one to the bound socket.
#ifndef CPPHTTPLIB_LISTEN_BACKLOG
#error "CPPHTTPLIB_LISTEN_BACKLOG must be defined for every file of the emulator"
#endif

namespace devbackend {

// The name the Range request header arrives under in the handlers.
inline constexpr const char* kItemRangeHeader = "X-Devbackend-Range";

// How long a request's head may take to arrive, in all.
inline constexpr std::chrono::seconds kHeadTimeout{5};
// The largest request head (request line and header fields), and the most header fields in it.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;

// One worker per connection in flight: a new thread whenever every worker is busy, up to
// `max_workers`; past that, connections wait in line.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t max_workers) : max_workers_(max_workers) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // When the job running on the calling worker was queued: for a connection, when it was accepted.
  static std::chrono::steady_clock::time_point current_job_queued();

 private:
  struct Job {
    std::chrono::steady_clock::time_point queued;
    std::function<void()> fn;
  };
  void work();

  const size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class HttpServer : public httplib::Server {
 public:
  HttpServer();

  // Binds the listening socket to host:port (0: any free port); the port, or -1 with the reason
  // in bind_error().
  int bind_listener(const std::string& host, int port);
  const std::string& bind_error() const { return bind_error_; }

  // Applies CPPHTTPLIB_LISTEN_BACKLOG to the bound socket; call after binding.
  bool widen_backlog();

  // From a handler: close this request's connection once its answer is written.
  static void close_after_answer(httplib::Response& res);

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::string bind_error_;
};

}  // namespace devbackend
