// A running tarsk-devbackend for a test: started on a free loopback port with its own temporary
// database and object store, the demo seed (or another), and the admin routes on; stopped and
// cleaned up on destruction. Header-only.
//
// On Windows (the tests run under wine) the Linux emulator cannot be started from the test: the
// Windows stage runs testsupport/devbackend_launcher.py on the host, named by the environment
// variable TARSK_DEVBACKEND_LAUNCHER ("127.0.0.1:port"), and each fixture asks it for an emulator
// of its own with the same options.
//
//   tarsk_test::DevBackend backend;                       // demo seed, admin on
//   auto tokens = backend.session("demo@tarsk.local");    // a signed-in session, no browser
//   backend.inject_fault({{"path", "/rest/v1/take_artifacts"}, {"status", 503}});
//   auto answer = backend.request("GET", "/rest/v1/takes?select=id",
//                                 "", {{"apikey", backend.api_key()}});
#pragma once

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarsk_test {

struct DevBackendOptions {
  std::string seed;                // seed file; empty: devbackend/seed/demo.json; "none": no seed
  std::vector<std::string> args;   // further command-line options (e.g. "--token-lifetime", "5")
  bool admin = true;               // serve /admin/* (the helpers below need it)
  std::string api_key;             // empty: the build's TARSK_API_KEY
  std::string client_id;           // empty: the build's TARSK_OAUTH_CLIENT_ID
  int start_timeout_ms = 15000;

  static DevBackendOptions with_args(std::vector<std::string> a) {
    DevBackendOptions o;
    o.args = std::move(a);
    return o;
  }
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name) const {
    std::string n;
    for (char c : name) n += char(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class DevBackend {
 public:
  explicit DevBackend(DevBackendOptions opts = {}) {
    std::vector<std::string> options;
    std::string seed = opts.seed.empty() ? demo_seed_path() : opts.seed;
    if (seed != "none") options.insert(options.end(), {"--seed", seed});
    if (opts.admin) options.push_back("--enable-admin");
    if (!opts.api_key.empty()) options.insert(options.end(), {"--api-key", opts.api_key});
    if (!opts.client_id.empty()) options.insert(options.end(), {"--client-id", opts.client_id});
    options.insert(options.end(), opts.args.begin(), opts.args.end());
#ifdef _WIN32
    nlohmann::json info = launch(options);
#else
    nlohmann::json info = start_here(options, opts.start_timeout_ms);
#endif
    read_ready(info);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.start_timeout_ms);

    while (true) {
      try {
        if (request("GET", "/health").status == 200) break;
      } catch (const std::exception&) {
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("devbackend fixture: the emulator does not answer:\n" + log_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }


 private:
  void read_ready(const nlohmann::json& info) {
    port_ = info.at("port").get<int>();
    base_url_ = info.at("baseUrl").get<std::string>();
    api_key_ = info.at("apiKey").get<std::string>();
    client_id_ = info.at("clientId").get<std::string>();
    store_dir_ = info.at("storeDir").get<std::string>();
    bucket_ = info.at("bucket").get<std::string>();
  }

#ifdef _WIN32
  // The launcher's address, "127.0.0.1:port".
  static int launcher_port() {
    const char* v = std::getenv("TARSK_DEVBACKEND_LAUNCHER");
    if (!v || !*v)
      throw std::runtime_error("devbackend fixture: TARSK_DEVBACKEND_LAUNCHER is not set "
                               "(run the Windows tests through scripts/run-tests-windows.sh)");
    std::string text(v);
    return std::stoi(text.substr(text.rfind(':') + 1));
  }
  nlohmann::json launcher(const std::string& route, const nlohmann::json& doc) const {
    HttpAnswer a = http(launcher_port(), "POST", route, doc.dump(), {{"Content-Type", "application/json"}});
    if (a.status != 200)
      throw std::runtime_error("devbackend fixture: the launcher answered " + std::to_string(a.status) + ": " +
                               a.body);
    return a.json();
  }
  nlohmann::json launch(const std::vector<std::string>& options) {
    nlohmann::json started = launcher("/start", {{"args", options}});
    pid_ = started.at("id").get<int>();
    dir_ = started.at("dir").get<std::string>();
    return started.at("ready");
  }
#else
  nlohmann::json start_here(const std::vector<std::string>& options, int start_timeout_ms) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarsk-devbackend-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("devbackend fixture: mkdtemp failed");
    dir_ = buf.data();

    std::string binary = binary_path();
    std::vector<std::string> argv{binary, "--port", "0", "--db", (dir_ / "devbackend.sqlite3").string(),
                                  "--store", (dir_ / "objects").string(), "--ready-file",
                                  (dir_ / "ready.json").string()};
    argv.insert(argv.end(), options.begin(), options.end());

    const std::string log = (dir_ / "devbackend.log").string();
    // Everything the child needs is prepared before fork: it may only make system calls.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("devbackend fixture: fork failed");
    if (pid_ == 0) {
      // Never outlive a crashed test (tied to the forking thread: start it from the test's thread).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execv(cargv[0], cargv.data());
      _exit(127);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms);
    const auto ready = dir_ / "ready.json";
    while (!std::filesystem::exists(ready)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("devbackend fixture: the emulator exited at start:\n" + log_text());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("devbackend fixture: the emulator did not start:\n" + log_text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(ready);
    return nlohmann::json::parse(in);
  }
#endif

 public:
  ~DevBackend() {
    stop();
    if (!std::getenv("TARSK_KEEP_DEVBACKEND_DATA")) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& client_id() const { return client_id_; }
  const std::filesystem::path& data_dir() const { return dir_; }
  std::filesystem::path db_path() const { return dir_ / "devbackend.sqlite3"; }
  // Uploaded objects live at store_dir()/<bucket>/<key>.
  std::filesystem::path object_path(const std::string& key) const { return store_dir_ / bucket_ / key; }
  // The emulator's process id (on Windows the launcher's number of the instance).
  int pid() const { return pid_; }

  std::string log_text() const {
    std::ifstream in(dir_ / "devbackend.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // One HTTP/1.1 request on a fresh loopback connection (Connection: close). Throws on a
  // transport failure; any status is returned.
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return http(port_, method, target, body, headers);
  }

  static HttpAnswer http(int port, const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
#ifdef _WIN32
    struct Wsa {
      Wsa() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
      }
      ~Wsa() { WSACleanup(); }
    } wsa;
    SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) throw std::runtime_error("devbackend fixture: socket failed");
    DWORD tv = 30000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    const auto close = [](SOCKET s) { closesocket(s); };
    const auto strcasecmp = [](const char* a, const char* b) { return _stricmp(a, b); };
    constexpr int MSG_NOSIGNAL = 0;
#else
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("devbackend fixture: socket failed");
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      throw std::runtime_error("devbackend fixture: connect failed");
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    bool has_length = false;
    for (auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    }
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      const auto n = ::send(fd, req.data() + sent, int(req.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd);
        throw std::runtime_error("devbackend fixture: send failed");
      }
      sent += size_t(n);
    }
    std::string raw;
    char chunk[16384];
    for (;;) {
      const auto n = ::recv(fd, chunk, int(sizeof chunk), 0);
      if (n < 0) {
        close(fd);
        throw std::runtime_error("devbackend fixture: receive failed");
      }
      if (n == 0) break;
      raw.append(chunk, size_t(n));
    }
    close(fd);
    // Skip interim 100 Continue answers.
    while (raw.rfind("HTTP/1.1 100", 0) == 0) {
      size_t end = raw.find("\r\n\r\n");
      raw = end == std::string::npos ? std::string() : raw.substr(end + 4);
    }
    size_t head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos)
      throw std::runtime_error("devbackend fixture: no HTTP answer (connection dropped)");
    HttpAnswer a;
    a.status = std::stoi(raw.substr(9, 3));
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name;
      for (char c : line.substr(0, colon)) name += char(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      a.headers[name] = line.substr(v);
    }
    a.body = raw.substr(head_end + 4);
    return a;
  }

  // --- development controls (need admin, on by default) ---

  // A signed-in session without the browser: the token endpoint's answer (access_token,
  // token_type, expires_in, refresh_token). A negative lifetime gives an expired access token.
  nlohmann::json session(const std::string& email, long long expires_in = 3600) const {
    return admin("POST", "/admin/session", {{"email", email}, {"expiresIn", expires_in}}).json();
  }
  std::string access_token(const std::string& email, long long expires_in = 3600) const {
    return session(email, expires_in).at("access_token").get<std::string>();
  }
  // Makes the next `count` requests matching path (exact, or a prefix ending in '*') and method
  // (empty: any) answer with status/body, wait delayMs, or drop the connection. Keys: method,
  // path, count, status, body, contentType, delayMs, drop, ttlSeconds.
  void inject_fault(const nlohmann::json& spec) const { admin("POST", "/admin/faults", spec); }
  void clear_faults() const { admin("DELETE", "/admin/faults", nlohmann::json::object()); }
  // Whom the authorize page signs in as, or that it refuses.
  void sign_in_as(const std::string& email) const { admin("POST", "/admin/signin", {{"email", email}}); }
  void refuse_sign_in(const std::string& error = "access_denied",
                      const std::string& description = "User denied the request") const {
    admin("POST", "/admin/signin", {{"refuse", true}, {"error", error}, {"error_description", description}});
  }
  void revoke_sessions(const std::string& email) const { admin("POST", "/admin/revoke", {{"email", email}}); }
  void seed(const nlohmann::json& doc) const { admin("POST", "/admin/seed", doc); }
  // Uploaded objects: [{key, size, etag, content_type}].
  nlohmann::json objects() const { return admin("GET", "/admin/objects", nlohmann::json::object()).json(); }

  // Stops the emulator now (SIGTERM, then SIGKILL after 5 s).
  void stop() {
    if (pid_ <= 0) return;
#ifdef _WIN32
    const int id = pid_;
    pid_ = -1;
    launcher("/stop", {{"id", id}, {"keep", std::getenv("TARSK_KEEP_DEVBACKEND_DATA") != nullptr}});
#else
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
#endif
  }

  static std::string binary_path() {
#ifdef TARSK_BINARY_DIR
    return std::string(TARSK_BINARY_DIR) + "/devbackend/tarsk-devbackend";
#else
    return "tarsk-devbackend";
#endif
  }
  static std::string demo_seed_path() {
#ifdef TARSK_SOURCE_DIR
    return std::string(TARSK_SOURCE_DIR) + "/devbackend/seed/demo.json";
#else
    return "devbackend/seed/demo.json";
#endif
  }

 private:
  HttpAnswer admin(const std::string& method, const std::string& path, const nlohmann::json& body) const {
    HttpAnswer a = request(method, path, method == "GET" ? std::string() : body.dump(),
                           {{"Content-Type", "application/json"}});
    if (a.status >= 300)
      throw std::runtime_error("devbackend fixture: " + method + " " + path + " answered " +
                               std::to_string(a.status) + ": " + a.body);
    return a;
  }

  std::filesystem::path dir_;
  std::filesystem::path store_dir_;
  std::string bucket_;
  int pid_ = -1;
  int port_ = 0;
  std::string base_url_, api_key_, client_id_;
};

}  // namespace tarsk_test
