// The backend emulator: gateway, OAuth server, data API, presign function, object store.
#pragma once

#include "db.hpp"
#include "http_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

struct Config {
  std::string host = "127.0.0.1";
  int port = 54321;                    // 0: any free port
  std::string db_path;
  std::string store_dir;
  std::string seed_path;
  std::string ready_file;              // written once listening: port, base URL, API key, client id
  std::string api_key;
  std::string client_id;
  std::string jwt_secret;              // never logged
  std::string bucket = "tarsk-artifacts";
  std::vector<std::string> redirect_uris{"http://127.0.0.1:53682/callback"};
  int64_t token_lifetime = 3600;       // seconds
  int64_t presign_lifetime = 900;      // seconds
  int64_t refresh_reuse_interval = 10; // seconds a rotated-out refresh token may be replayed
  std::string signin_email;            // development sign-in approves as this user
  bool signin_refuse = false;          // ... or redirects back with an error
  std::string refuse_error = "access_denied";
  std::string refuse_description = "User denied the request";
  bool enable_admin = false;
  size_t max_body = 1024 * 1024;       // JSON bodies; object uploads are streamed
  int keep_alive_timeout = 5;          // seconds an idle connection is kept
  bool quiet = false;
};

// An exclusive lock on an object store folder (flock on its `.lock` file), held while the
// emulator runs: two emulators on one store would remove each other's uploads in flight.
// Throws std::runtime_error when another process holds it.
class StoreLock {
 public:
  explicit StoreLock(const std::string& store_dir);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

struct Caller {
  enum class Role { Anon, Authenticated, Service } role = Role::Anon;
  std::string user_id;
  std::string email;
};

class Backend {
 public:
  explicit Backend(Config cfg);
  ~Backend();

  int bind();      // returns the bound port, or -1
  bool listen();   // blocks until stop()
  void stop();
  int port() const { return port_; }
  const std::string& bind_error() const { return svr_.bind_error(); }
  std::string base_url() const;

 private:
  struct Fault {
    int64_t id;
    std::string method;  // empty or "*": any
    std::string path;    // exact, or a prefix when it ends with '*'
    int remaining;
    int status;          // 0: none (only a delay)
    std::string body;
    std::string content_type;
    int delay_ms;
    bool drop;
    std::chrono::steady_clock::time_point expires;
  };
  struct SignInMode {
    std::string email;
    bool refuse;
    std::string error;
    std::string description;
  };

  using Reader = const httplib::ContentReader*;

  void route();
  void dispatch(const httplib::Request& req, httplib::Response& res, Reader reader);
  void route_request(const httplib::Request& req, httplib::Response& res, Reader reader);
  bool apply_fault(const httplib::Request& req, httplib::Response& res);
  bool refuse_body_early(const httplib::Request& req, httplib::Response& res);
  void finish_unread_body(const httplib::Request& req, httplib::Response& res, Reader reader);
  void close_after_answer(const httplib::Request& req, httplib::Response& res);
  bool read_json_body(const httplib::Request& req, httplib::Response& res, Reader reader, std::string& body,
                      bool& too_large);
  void drop_connection(const httplib::Request& req);

  // gateway
  bool gateway_allows(const httplib::Request& req, httplib::Response& res);

  // OAuth server
  void oauth_authorize(const httplib::Request& req, httplib::Response& res);
  void oauth_token(const httplib::Request& req, httplib::Response& res, Reader reader);
  nlohmann::ordered_json issue_tokens(const std::string& user_id, const std::string& session_id,
                                      const std::string& refresh_token, int64_t lifetime);
  std::string access_token_for(const std::string& user_id, const std::string& session_id, int64_t lifetime);

  // data API
  std::optional<Caller> rest_caller(const httplib::Request& req, httplib::Response& res);
  void rest(const httplib::Request& req, httplib::Response& res, Reader reader);
  void rpc(const httplib::Request& req, httplib::Response& res, Reader reader, const std::string& fn,
           const Caller& caller);

  // presign function and object store
  void function(const httplib::Request& req, httplib::Response& res, Reader reader);
  void presign(const httplib::Request& req, httplib::Response& res, Reader reader, const Caller& caller);
  std::string sign_upload(const std::string& key, const std::string& content_type, int64_t issued,
                          int64_t lifetime);
  void object_put(const httplib::Request& req, httplib::Response& res, Reader reader);
  bool store_object(const std::filesystem::path& temp, const std::filesystem::path& target,
                    const std::vector<nlohmann::json>& record);
  void recover_store();

  // development controls
  void admin(const httplib::Request& req, httplib::Response& res, Reader reader);

  Config cfg_;
  StoreLock store_lock_;  // before anything else touches the store or the database
  std::string store_secret_;
  Db db_;
  HttpServer svr_;
  int port_ = -1;

  std::mutex objects_mutex_;  // an object's file and its row in `objects` change under it
  std::mutex control_mutex_;
  std::vector<Fault> faults_;
  int64_t next_fault_id_ = 1;
  SignInMode signin_;
};

}  // namespace devbackend
