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
//     close then lets the client read that answer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

// One worker per connection in flight: a new thread whenever every worker is busy, up to
// `max_workers`; past that, connections wait in line.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t max_workers) : max_workers_(max_workers) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();

  const size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class HttpServer : public httplib::Server {
 public:
  // Applies CPPHTTPLIB_LISTEN_BACKLOG to the bound socket; call after bind_to_port().
  bool widen_backlog();

  // From a handler: close this request's connection once its answer is written.
  static void close_after_answer(httplib::Response& res);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace devbackend
