// The emulator's connections as clients meet them: idle kept-alive connections, bursts of
// connects and slow clients hold nobody up, odd bodies are refused from their headers and framed
// by the rules of HTTP/1.1, pipelined requests are answered, a port in use is not shared. Raw
// sockets, to send exactly what a test needs.
#include "helpers.hpp"
#include "http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

// Handed to posix_spawn, so that a second emulator inherits the environment of the test.
extern char** environ;

using namespace dbt;
using nlohmann::json;

namespace {

// One parsed answer. A header that comes twice keeps its last value, since the names are map keys.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One kept-alive client connection to 127.0.0.1.
class Connection {
 public:
  // Throws when the connection cannot be made. With blocking false the connect may still be under
  // way on return (EINPROGRESS), and the caller has to wait for POLLOUT and check SO_ERROR before
  // using the socket.
  explicit Connection(int port, bool blocking = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Has to come before connect, which would otherwise wait for the handshake.
    if (!blocking) ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && !(errno == EINPROGRESS && !blocking)) throw std::runtime_error("connect failed");
  }
  ~Connection() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number had gone to another socket.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Clears all status flags, which is enough because O_NONBLOCK is the one the constructor sets.
  void make_blocking() const { ::fcntl(fd_, F_SETFL, 0); }

  // Repeats until everything is handed over, as the kernel may take just a part. MSG_NOSIGNAL
  // turns a write to a closed connection into an error here; the default SIGPIPE would end the
  // test process.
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
    // One deadline covers head and body together, so a server that trickles bytes cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t head_end;
    // Looks in the buffer before reading: with pipelining, an earlier read may already have
    // brought this answer.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!receive(deadline)) return std::nullopt;
    Answer a;
    // The code follows "HTTP/1.1 ", which is 9 characters long.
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
    // The body is measured by Content-Length alone; an answer without that header counts as having
    // no body.
    size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    if (a.status == 100) length = 0;
    while (buf_.size() < head_end + 4 + length)
      if (!receive(deadline)) return std::nullopt;
    a.body = buf_.substr(head_end + 4, length);
    // Removes just this answer, leaving the start of the next one for the next call.
    buf_.erase(0, head_end + 4 + length);
    return a;
  }

  // True when the server closes the connection (after what it sent) within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t before = buf_.size();
      // A false from receive means either time ran out or the connection ended, and eof_ tells
      // which. Bytes that arrive before the end stay in buf_, where answer can still find them.
      if (!receive(deadline)) return eof_;
      if (buf_.size() == before) return true;
    }
  }

 private:
  // Appends what one read brings. False means the deadline passed or the connection ended; eof_ is
  // set in the second case alone.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A spent deadline returns before poll, to which a negative timeout would mean waiting without
    // end. A wait of zero therefore looks at buffered bytes only.
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An error such as a reset counts as closed, just like an orderly end.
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

// Builds a complete request without a body; an empty api_key leaves the apikey header out.
std::string get(const std::string& target, const std::string& api_key = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (api_key.empty() ? "" : "apikey: " + api_key + "\r\n") +
         "\r\n";
}

TEST(Connections, IdleKeptAliveConnectionsHoldNobodyUp) {
  // Idle connections are kept far longer than the test waits for its answer.
  tarsk_test::DevBackend backend{tarsk_test::DevBackendOptions::with_args({"--keep-alive-timeout", "60"})};
  std::vector<std::unique_ptr<Connection>> idle;
  // Each connection completes one request first, so it sits idle between requests and is not
  // merely waiting for a first head.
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
  // Uses the oldest connection, which has been idle the longest, to show that serving the newcomer
  // did not cost it its place.
  auto again = idle.front()->answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Connections, ABurstOfConnectsWhileTheServerIsBusyAllGetThrough) {
  tarsk_test::DevBackend backend;
  // Stopped, the emulator accepts nothing: what the kernel completes meanwhile is what its
  // listen backlog holds.
  ASSERT_EQ(::kill(backend.pid(), SIGSTOP), 0);
  // Wakes the emulator on every way out of the test, since a failed ASSERT returns at once.
  // Declared after backend, it is destroyed first, so the process is running again when backend is
  // torn down. A second SIGCONT to a running process does nothing.
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{backend.pid()};
  constexpr size_t kBurst = 40;
  std::vector<std::unique_ptr<Connection>> burst;
  // Non-blocking, so all 40 connects are started without one waiting for another.
  for (size_t i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<Connection>(backend.port(), false));
  size_t connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Marks the connections already counted; a connected socket stays writable and would be counted
  // again in each round.
  std::vector<bool> done(kBurst, false);
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < kBurst; ++i) {
      pollfd p{burst[i]->fd(), POLLOUT, 0};
      // POLLOUT reports that a connect has ended, well or badly; SO_ERROR below tells the two
      // apart.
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
  // An EXPECT, so that a shortfall still lets the test go on to the SIGCONT.
  EXPECT_EQ(connected, kBurst);
  ::kill(backend.pid(), SIGCONT);
  for (auto& c : burst) {
    // After a failure some connects may be unfinished, and talking over them would add errors that
    // hide the first one.
    if (HasFailure()) break;
    // answer and send are written for a blocking socket: send treats a full buffer (EAGAIN) as a
    // failure.
    c->make_blocking();
    c->send(get("/health"));
    auto a = c->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

// A head with `fields` header fields (Host among them), each value `value_size` bytes long.
std::string head_with(size_t fields, size_t value_size) {
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Starts at 1 because Host is the first field: with fields = 3 this adds X-Field-1 and
  // X-Field-2.
  for (size_t i = 1; i < fields; ++i)
    head += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return head + "\r\n";
}

// The refused requests announce bodies that are not sent in full, or have faulty lengths or
// oversized heads. An answer within the wait shows that the emulator decided from the head alone.
TEST(Connections, RequestsThatWillBeRefusedAreRefusedFromTheirHeads) {
  tarsk_test::DevBackend backend;
  // Gives the data requests the backend's own API key and a JSON content type, so that the length
  // is what they are refused for.
  const std::string key = "apikey: " + backend.api_key() + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;  // head, and perhaps the start of a body
    int status;
    std::string content;  // in the answer's body
  };
  // The first case announces 100 MiB (104857600) and sends 64 KiB of it. 18446744073709551616 is
  // one more than 64 bits can hold, so a parser that wraps would read it as 0. The last case stays
  // 10 fields under the field limit while its values of 800 bytes push up the size, so the size
  // cap has to be what refuses it.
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
           {"a head with too many fields", head_with(devbackend::kMaxHeaderFields + 1, 8), 431,
            "Request Header Fields Too Large"},
           {"a head over the size cap", head_with(devbackend::kMaxHeaderFields - 10, 800), 431,
            "Request Header Fields Too Large"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, because a refusal ends the one it came on.
    Connection conn(backend.port());
    conn.send(c.request);
    auto a = conn.answer();
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->status, c.status);
    EXPECT_NE(a->body.find(c.content), std::string::npos) << a->body;
    // The close is both announced and carried out: with the body unread, its bytes would otherwise
    // be taken for the next request.
    EXPECT_EQ(a->headers["connection"], "close");
    EXPECT_TRUE(conn.closed_by_server());
  }

  // The other side of the limit: one field more was refused above, exactly kMaxHeaderFields is
  // served.
  Connection full(backend.port());
  full.send(head_with(devbackend::kMaxHeaderFields, 8));
  auto answered = full.answer();
  ASSERT_TRUE(answered) << "a head with as many fields as allowed was not answered";
  EXPECT_EQ(answered->status, 200);

  // A body within the limit still gets "100 Continue" first.
  const std::string body = R"({"p_take_ids":[]})";
  Connection conn(backend.port());
  conn.send("POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\n" + key +
            "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // The body is held back until the interim answer has come, as a client sending Expect does. The
  // final answer is then a second one on the same connection.
  auto interim = conn.answer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  conn.send(body);
  auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "[]");
}

// Three requests go out in one write before any answer is read, so the later ones may already lie
// in the emulator's read buffer when it finishes the first. The POST in the middle checks that its
// body ends exactly where the next request begins.
TEST(Connections, PipelinedRequestsAreAllAnswered) {
  tarsk_test::DevBackend backend;
  Connection conn(backend.port());
  const std::string body = R"({"p_take_ids":[]})";
  conn.send(get("/health") +
            "POST /rest/v1/rpc/take_naming HTTP/1.1\r\nHost: x\r\napikey: " + backend.api_key() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
            get("/rest/v1/takes?select=id", backend.api_key()));
  // Answers must come in the order of the requests. The first body differs from the others, which
  // shows up a swap with the health check.
  for (const std::string expected : {"ok", "[]", "[]"}) {
    auto a = conn.answer();
    ASSERT_TRUE(a) << "no answer where " << expected << " was due";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, expected);
  }
}

// The emulator's resident memory, in KiB.
long resident_kib(int pid) {
  // Reads the VmRSS line of Linux's /proc, whose number is in kB; std::stol skips the blanks
  // before it and stops at the unit.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  // The process is gone or the line is missing; the caller checks for a positive number before
  // using it as a baseline.
  return -1;
}

// Runs a second emulator with `args` (besides a database and store of its own) until it exits or
// `wait` passes (it is then killed): its exit status, or nullopt; `output` gets what it printed.
std::optional<int> run_emulator(std::vector<std::string> args, std::chrono::seconds wait, std::string& output) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("devbackend-second-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "log").string();
  // The program path has to be first, as it serves as argv[0] and as the path to start. The
  // caller's arguments follow the fixed ones.
  args.insert(args.begin(), {tarsk_test::DevBackend::binary_path(), "--db", (dir / "db.sqlite3").string(), "--store",
                             (dir / "objects").string(), "--quiet"});
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the process has been
  // started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends descriptor 2, standard error, to the log file; standard output is left as the test has
  // it.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int raw = 0;
  while (!status && std::chrono::steady_clock::now() < deadline) {
    // Polls without blocking so that the deadline holds. A death by signal is reported as 128 plus
    // its number, as shells do: SIGKILL (9) gives 137.
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  // Read after the process has ended, by itself or by SIGKILL, so nothing more is being written to
  // the log.
  std::ifstream in(log);
  output.assign(std::istreambuf_iterator<char>(in), {});
  // The error_code form does not throw, so a failed clean-up leaves the result intact.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

TEST(Connections, SlowHeadsHoldNoWorkerPastTheHeadDeadline) {
  tarsk_test::DevBackend backend;
  // More clients than the emulator has workers (256) send the start of a head: half of them stop
  // there, half send a byte now and then; some send nothing at all.
  constexpr size_t kPartial = 300, kDribbling = 150, kSilent = 20;
  std::vector<std::unique_ptr<Connection>> slow;
  // Gives 320 connections: 0 to 149 will dribble, 150 to 299 stop after a partial head, and 300 to
  // 319 send nothing.
  for (size_t i = 0; i < kPartial + kSilent; ++i) {
    slow.push_back(std::make_unique<Connection>(backend.port()));
    // Stops in the middle of a header value, without the blank line that would end the head.
    if (i < kPartial) slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop) {
      // MSG_DONTWAIT keeps one full socket from holding up the round. The result is ignored, since
      // the emulator is expected to close these connections while the thread still writes to them.
      for (size_t i = 0; i < kDribbling; ++i) ::send(slow[i]->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Half a second between rounds, cut into 50 ms steps so that the thread notices stop soon
      // and join returns quickly.
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Lets the slow connections reach the workers first; otherwise the normal request might be
  // served before they are taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Without a deadline for the whole head these hold their workers for a minute at least (the
  // read timeout, met anew by every byte): far longer than this waits.
  const auto start = std::chrono::steady_clock::now();
  Connection normal(backend.port());
  normal.send(get("/health"));
  auto a = normal.answer(std::chrono::seconds(40));
  const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The thread has to be joined before the first ASSERT, which may leave the function: destroying
  // a std::thread that is still joinable ends the whole process. It also uses slow and stop by
  // reference.
  stop = true;
  dribble.join();
  ASSERT_TRUE(a) << "a normal request was not answered while slow clients held the workers";
  EXPECT_EQ(a->body, "ok");
  std::printf("answered after %.2f s (the head deadline is %lld s)\n", waited,
              static_cast<long long>(devbackend::kHeadTimeout.count()));
  // The slow ones were told why they were dropped, and closed.
  for (size_t i : {size_t(0), kDribbling, kPartial - 1}) {
    // The three picks are one that dribbled (0), the first that fell silent after a partial head
    // (150) and the last of those (299).
    SCOPED_TRACE(i);
    auto dropped = slow[i]->answer(std::chrono::seconds(20));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 408);
    EXPECT_TRUE(slow[i]->closed_by_server());
  }
  // The last connection is one that sent nothing. Here just the close is checked, not whether an
  // answer came before it.
  EXPECT_TRUE(slow.back()->closed_by_server(std::chrono::seconds(20)));
}

TEST(Connections, AFloodOfHeaderLinesIsRefusedAndLeavesMemoryAsItWas) {
  tarsk_test::DevBackend backend;
  // The baseline is taken before the flood starts, so the growth measured at the end includes
  // everything the flood caused.
  const long before = resident_kib(backend.pid());
  ASSERT_GT(before, 0);

  // 64 MB of short header lines, sent for as long as the emulator takes them; whatever it answers
  // meanwhile is read.
  Connection conn(backend.port());
  // Opens a head that is never finished: the lines sent below contain no blank line.
  conn.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ::fcntl(conn.fd(), F_SETFL, O_NONBLOCK);
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-A: b\r\n";
  // 64 MiB, or 67108864 bytes, sent from one 64 KiB block of whole lines that is used over and
  // over.
  constexpr size_t kFlood = size_t(64) << 20;
  size_t sent = 0;
  std::string received;
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open && std::chrono::steady_clock::now() < deadline) {
    // POLLOUT is requested just while something is left to send; an idle socket is nearly always
    // writable, and poll would then return at once each time.
    pollfd p{conn.fd(), short(POLLIN | (sent < kFlood ? POLLOUT : 0)), 0};
    // While sending, a timeout merely leads to another try. Once all is sent, 3 seconds of silence
    // end the loop.
    if (::poll(&p, 1, sent < kFlood ? 100 : 3000) <= 0) {
      if (sent >= kFlood) break;
      continue;
    }
    // Reading goes before writing, so an answer is picked up even while the emulator's side still
    // accepts lines.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      ssize_t n = ::recv(conn.fd(), chunk, sizeof chunk, 0);
      if (n > 0) received.append(chunk, size_t(n));
      // EAGAIN means there was nothing to read after all; zero bytes or another error ends the
      // loop.
      open = n > 0 || (n < 0 && errno == EAGAIN);
    } else if (p.revents & POLLOUT) {
      // Resumes where the last partial write stopped, which keeps the lines whole across writes:
      // with 70000 bytes sent and a block of 65536, the next write starts at offset 4464.
      ssize_t n = ::send(conn.fd(), lines.data() + sent % lines.size(), lines.size() - sent % lines.size(), MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      open = n > 0 || (n < 0 && errno == EAGAIN);
    }
  }
  EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 431") << received.substr(0, 200) << " (" << sent << " bytes sent)";
  const long after = resident_kib(backend.pid());
  // The margin of 32 MiB is half of the flood, so an emulator that stored all the lines would
  // exceed it.
  EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_EQ(backend.request("GET", "/health").status, 200);
}

// Each case sends one request and then looks at what becomes of the connection. Where the end of
// the body is certain, the next request must be served; where it is in doubt, the connection must
// close without answering what follows.
TEST(Connections, BodiesAreFramedByTheRulesOfHttp11) {
  tarsk_test::DevBackend backend;
  const std::string token = backend.access_token(kDemo);
  // Asks the emulator itself for an upload URL, so the store requests below carry a query that it
  // issued.
  auto presigned = backend.request("POST", "/functions/v1/take_artifacts_upload-presign",
                                   json{{"kinds", {"thumb"}}, {"takeId", kSunset}}.dump(),
                                   authed(backend, token, {{"Content-Type", "application/json"}}));
  ASSERT_EQ(presigned.status, 200) << presigned.body;
  const json entry = presigned.json()["urls"]["thumb"];
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n";
  const std::string store_put = "PUT " + path_and_query(entry["uploadUrl"]) + " HTTP/1.1\r\n" + host +
                                "Content-Type: " + entry["contentType"].get<std::string>() + "\r\n";
  const std::string data_post = "POST /rest/v1/take_artifacts HTTP/1.1\r\n" + host + "apikey: " + backend.api_key() +
                                "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
  // Has two readings. As chunks, the 0 ends an empty body and the GET is a request of its own; by
  // Content-Length, the GET belongs to the body.
  const std::string smuggled = "0\r\n\r\n" + get("/health");
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string content;  // in the answer's body
    bool closes;          // the connection is closed after the answer
    // Runs just before the request is sent and does nothing by default. The last case uses it to
    // put a folder where the object's file would go.
    std::function<void()> prepare = [] {};
  };
  for (const Case& c : std::vector<Case>{
           {"no length and no coding: an empty body", data_post + "\r\n", 400, "PGRST102", false},
           {"a store PUT without a length", store_put + "\r\n", 411, "<Code>MissingContentLength</Code>", false},
           {"a chunked store PUT", store_put + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 501,
            "<Code>NotImplemented</Code>", false},
           {"both a length and chunks, a request in the body", data_post + "Transfer-Encoding: chunked\r\nContent-Length: " +
                std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
            400, "PGRST102", true},
           {"an unknown transfer coding", data_post + "Transfer-Encoding: xchunked\r\n\r\n", 501, "Not Implemented", true},
           {"a malformed chunk size", data_post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
            "Bad Request", true},
           {"a key that names a folder of other objects", store_put + "Content-Length: 2\r\n\r\nab", 409,
            "<Code>KeyConflict</Code>", false,
            [&] { std::filesystem::create_directories(backend.object_path(entry["key"]) / "other.jpg"); }},
       }) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Connection conn(backend.port());
    conn.send(c.request);
    auto a = conn.answer();
    // Records the failure and moves on, so that the remaining cases still run; an ASSERT would end
    // the test here.
    if (!a) {
      ADD_FAILURE() << "no answer at once";
      continue;
    }
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_NE(a->body.find(c.content), std::string::npos) << a->body;
    if (c.closes) {
      EXPECT_EQ(a->headers["connection"], "close");
      EXPECT_TRUE(conn.closed_by_server()) << "the connection stayed open";
      // closed_by_server has read up to the end, so a second answer would already be buffered, and
      // a wait of zero is enough to find it.
      EXPECT_FALSE(conn.answer(std::chrono::milliseconds(0))) << "what followed the body was answered";
    } else {
      // Any body bytes left unread would stand in front of this request and spoil it, so "ok"
      // shows that the body was consumed to its end.
      conn.send(get("/health"));
      auto next = conn.answer();
      ASSERT_TRUE(next) << "the connection did not carry the next request";
      EXPECT_EQ(next->body, "ok");
    }
  }
}

TEST(Connections, ASecondEmulatorOnAPortInUseExitsWithAMessage) {
  tarsk_test::DevBackend first;
  std::string output;
  // No status after 15 seconds means that the second emulator is still running, which is the port
  // sharing this test rules out.
  auto status = run_emulator({"--port", std::to_string(first.port())}, std::chrono::seconds(15), output);
  ASSERT_TRUE(status) << "a second emulator runs on the port in use:\n" << output;
  EXPECT_NE(*status, 0);
  EXPECT_NE(output.find("cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": the address is in use"),
            std::string::npos)
      << output;
  // The first emulator must still be serving on its port after the failed start.
  EXPECT_EQ(first.request("GET", "/health").status, 200);
}

TEST(Connections, ARestartRightAfterAKillBindsTheSamePortAtOnce) {
  tarsk_test::DevBackend first;
  const int port = first.port();
  {
    // A connection the killed emulator's side closes first: its port stays in TIME_WAIT.
    Connection conn(port);
    conn.send(get("/health"));
    ASSERT_TRUE(conn.answer());
    // SIGKILL gives the emulator no chance to shut down; the kernel closes its sockets.
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    // Waiting for the close before conn is destroyed fixes the order: the emulator's end closes
    // first, and TIME_WAIT falls on the side that does so.
    EXPECT_TRUE(conn.closed_by_server());
  }
  first.stop();
  tarsk_test::DevBackend second{tarsk_test::DevBackendOptions::with_args({"--port", std::to_string(port)})};
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(second.request("GET", "/health").status, 200);
}

}  // namespace
