#include "server.hpp"

#include "respond.hpp"
#include "util.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace devbackend {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool under(const std::string& path, std::string_view root) {
  return path == root || starts_with(path, std::string(root) + "/");
}

// Workers at most: one per connection in flight.
constexpr size_t kMaxWorkers = 256;
// The object store's largest single upload (S3 and R2: 5 GiB).
constexpr uint64_t kMaxObjectSize = uint64_t(5) << 30;
// The OAuth server's routes that the gateway passes without an API key (it accepts them with one).
const std::set<std::string> kOpenOAuthRoutes{"/auth/v1/oauth/authorize", "/auth/v1/oauth/token",
                                             "/auth/v1/oauth/userinfo", "/auth/v1/oauth/clients/register"};
}  // namespace

Backend::Backend(Config cfg)
    : cfg_(std::move(cfg)),
      store_lock_(cfg_.store_dir),
      store_secret_(hmac_sha256(cfg_.jwt_secret, "object-store signing")),
      db_(cfg_.db_path) {
  fs::create_directories(fs::path(cfg_.store_dir) / cfg_.bucket);

  if (!cfg_.seed_path.empty()) {
    std::ifstream f(cfg_.seed_path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read seed file " + cfg_.seed_path);
    std::stringstream text;
    text << f.rdbuf();
    json doc = parse_json(text.str());
    if (doc.is_discarded())
      throw std::runtime_error("seed file " + cfg_.seed_path + " is not valid JSON (or nests deeper than " +
                               std::to_string(kMaxJsonDepth) + " levels)");
    db_.seed(doc);
    if (cfg_.signin_email.empty() && doc.contains("signin") && doc["signin"].is_string())
      cfg_.signin_email = doc["signin"].get<std::string>();
  }
  if (cfg_.signin_email.empty()) {
    auto first = db_.query("SELECT email FROM users ORDER BY email LIMIT 1");
    cfg_.signin_email = first.empty() ? "dev@tarsk.local" : first[0]["email"].get<std::string>();
  }
  if (db_.query("SELECT id FROM users WHERE email = ?1", {cfg_.signin_email}).empty())
    db_.exec("INSERT INTO users(id, email) VALUES(?1, ?2)", {new_uuid(), cfg_.signin_email});
  signin_ = {cfg_.signin_email, cfg_.signin_refuse, cfg_.refuse_error, cfg_.refuse_description};
  recover_store();

  route();
}

Backend::~Backend() { stop(); }

std::string Backend::base_url() const { return "http://" + cfg_.host + ":" + std::to_string(port_); }

int Backend::bind() {
  port_ = svr_.bind_listener(cfg_.host, cfg_.port);
  if (port_ > 0 && !svr_.widen_backlog()) std::fprintf(stderr, "[devbackend] could not widen the listen backlog\n");
  return port_;
}

bool Backend::listen() { return svr_.listen_after_bind(); }

void Backend::stop() { svr_.stop(); }

void Backend::route() {
  // A worker for every connection in flight (idle kept-alive ones included), so that no client
  // waits behind others; idle connections are closed after a few seconds.
  svr_.new_task_queue = [] { return new WorkerPool(kMaxWorkers); };
  svr_.set_read_timeout(60);
  svr_.set_write_timeout(60);
  svr_.set_keep_alive_timeout(cfg_.keep_alive_timeout);
  svr_.set_keep_alive_max_count(100);
  // Bodies that will be refused are refused from their headers, before anything is read (and
  // before "100 Continue" is sent to a client that waits for it).
  svr_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!refuse_body_early(req, res)) return 100;
    // The library writes this answer as it stands, without adding the body's length.
    res.set_header("Content-Length", std::to_string(res.body.size()));
    return res.status;
  });
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refuse_body_early(req, res) ? httplib::Server::HandlerResponse::Handled
                                       : httplib::Server::HandlerResponse::Unhandled;
  });

  svr_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "[devbackend] internal error: %s\n", what.c_str());
    res.status = 500;
    res.set_content(R"({"message":"An unexpected error occurred in the emulator"})", "application/json");
  });
  if (!cfg_.quiet) {
    svr_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Paths only: queries may carry authorization codes or upload signatures.
      std::fprintf(stderr, "[devbackend] %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }

  auto plain = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    dispatch(req, res, &r);
  };
  svr_.Get(".*", plain);
  svr_.Options(".*", plain);
  svr_.Post(".*", plain);
  svr_.Post(".*", with_body);
  svr_.Put(".*", plain);
  svr_.Put(".*", with_body);
  svr_.Patch(".*", plain);
  svr_.Patch(".*", with_body);
  svr_.Delete(".*", plain);
  svr_.Delete(".*", with_body);
}

// Injected faults stand for the infrastructure in front of everything else. Returns true when
// the fault answered (or dropped) the request.
bool Backend::apply_fault(const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> hit;
  {
    std::lock_guard lock(control_mutex_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(faults_, [&](const Fault& f) { return f.remaining <= 0 || f.expires <= now; });
    for (auto& f : faults_) {
      bool method_ok = f.method.empty() || f.method == "*" || f.method == req.method;
      bool path_ok = (!f.path.empty() && f.path.back() == '*')
                         ? starts_with(req.path, std::string_view(f.path).substr(0, f.path.size() - 1))
                         : req.path == f.path;
      if (method_ok && path_ok) {
        --f.remaining;
        hit = f;
        break;
      }
    }
  }
  if (!hit) return false;
  if (hit->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit->delay_ms));
  if (hit->drop) {
    drop_connection(req);
    res.status = 500;
    return true;
  }
  if (hit->status > 0) {
    res.status = hit->status;
    if (!hit->body.empty() || !hit->content_type.empty())
      res.set_content(hit->body, hit->content_type.empty() ? "text/plain" : hit->content_type.c_str());
    return true;
  }
  return false;  // only a delay
}

bool Backend::gateway_allows(const httplib::Request& req, httplib::Response& res) {
  bool gated = under(req.path, "/auth/v1") || under(req.path, "/rest/v1") || under(req.path, "/functions/v1");
  if (!gated || kOpenOAuthRoutes.count(req.path)) return true;
  if (req.method == "OPTIONS") return true;  // CORS preflights carry no credentials

  bool present = req.has_header("apikey");
  std::string key = req.get_header_value("apikey");
  if (!present) {
    for (auto& [k, v] : target_query(req.target)) {
      if (k == "apikey") {
        present = true;
        key = v;
        break;
      }
    }
  }
  if (!present || key.empty()) {
    res.set_header("sb-error-code", "UNAUTHORIZED_MISSING_API_KEY");
    send_json(res, 401,
              std::string(R"({"message":"No API key found in request","hint":"No `apikey` request header or url param was found."})"),
              "application/json");
    return false;
  }
  if (!constant_time_equal(key, cfg_.api_key)) {
    res.set_header("sb-error-code", "UNAUTHORIZED_INVALID_API_KEY");
    send_json(res, 401,
              std::string(R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})"),
              "application/json");
    return false;
  }
  return true;
}

void Backend::dispatch(const httplib::Request& req, httplib::Response& res, Reader reader) {
  const std::string& p = req.path;
  if (p == "/health") {
    res.set_content("ok", "text/plain");
    return;
  }

  // Note whether the handler reads the body: one that answers without reading it must still
  // take it off the connection, or the next request on a kept-alive connection reads garbage.
  // Note too whether a read failed on the body itself (a malformed chunk, a client that went
  // away) rather than on the handler's refusal: that is the client's fault, 400.
  bool consumed = false;
  bool malformed = false;
  std::optional<httplib::ContentReader> tracked;
  if (reader) {
    tracked.emplace(
        [&](httplib::ContentReceiver r) {
          consumed = true;
          bool refused = false;
          bool ok = (*reader)([&](const char* data, size_t n) {
            refused = !r(data, n);
            return !refused;
          });
          malformed = malformed || (!ok && !refused);
          return ok;
        },
        [&](httplib::MultipartContentHeader h, httplib::ContentReceiver r) {
          consumed = true;
          return (*reader)(std::move(h), std::move(r));
        });
  }
  Reader body = reader ? &*tracked : nullptr;
  route_request(req, res, body);
  if (reader && !consumed) finish_unread_body(req, res, body);
  if (malformed && res.status != 400) {
    res.headers.clear();
    send_json(res, 400, std::string(R"({"message":"Bad Request"})"), "application/json");
    close_after_answer(req, res);
  }
}

void Backend::route_request(const httplib::Request& req, httplib::Response& res, Reader reader) {
  const std::string& p = req.path;
  if (under(p, "/admin")) {
    if (!cfg_.enable_admin) {
      send_json(res, 404, std::string(R"({"message":"no Route matched with those values"})"), "application/json");
      return;
    }
    admin(req, res, reader);
    return;
  }
  if (apply_fault(req, res)) return;
  if (!gateway_allows(req, res)) return;

  if (under(p, "/auth/v1")) {
    if (p == "/auth/v1/oauth/authorize") {
      if (req.method == "GET") return oauth_authorize(req, res);
      return auth_error(req, res, 405, "method_not_allowed", "Method Not Allowed");
    }
    if (p == "/auth/v1/oauth/token") {
      if (req.method == "POST") return oauth_token(req, res, reader);
      return auth_error(req, res, 405, "method_not_allowed", "Method Not Allowed");
    }
    return auth_error(req, res, 404, "not_found", "Not Found");
  }
  if (under(p, "/rest/v1")) return rest(req, res, reader);
  if (under(p, "/functions/v1")) return function(req, res, reader);
  if (under(p, "/r2")) return object_put(req, res, reader);
  send_json(res, 404, std::string(R"({"message":"no Route matched with those values"})"), "application/json");
}

// What the front refuses from a request's headers alone, before any of its body is read:
//  - a Content-Length that is not a plain decimal number of at most 63 bits, or two different
//    ones: 400 (RFC 9112 section 6.3: invalid framing is answered 400 and the connection closed);
//  - a JSON body (everything but object uploads) over --max-body: 413;
//  - an object over the store's single-upload limit of 5 GiB: 400 EntityTooLarge.
// Returns true when it answered; the connection is then closed after the answer.
bool Backend::refuse_body_early(const httplib::Request& req, httplib::Response& res) {
  const size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return false;
  uint64_t length = 0;
  bool valid = true;
  for (size_t i = 0; i < count && valid; ++i) {
    const std::string v = req.get_header_value("Content-Length", i);
    uint64_t n = 0;
    valid = !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (valid) n = std::stoull(v);
    valid = valid && n <= uint64_t(INT64_MAX) && (i == 0 || n == length);
    length = n;
  }
  if (!valid) {
    send_json(res, 400, std::string(R"({"message":"Bad Request"})"), "application/json");
  } else if (under(req.path, "/r2")) {
    if (length <= kMaxObjectSize) return false;
    s3_error(res, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size", req.path);
  } else if (length > cfg_.max_body) {
    send_json(res, 413, std::string(R"({"message":"Request Entity Too Large"})"), "application/json");
  } else {
    return false;
  }
  HttpServer::close_after_answer(res);
  return true;
}

// Takes a body the answer did not need off the connection, so that the connection can carry the
// next request; a large one (or one that turns out large) is not read: the connection is closed
// after the answer instead.
void Backend::finish_unread_body(const httplib::Request& req, httplib::Response& res, Reader reader) {
  constexpr size_t kDrainLimit = 1u << 20;
  if (req.has_header("Content-Length") &&
      std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kDrainLimit)
    return close_after_answer(req, res);
  size_t seen = 0;
  bool ok = (*reader)([&](const char*, size_t n) {
    seen += n;
    return seen <= kDrainLimit;
  });
  if (!ok) close_after_answer(req, res);
}

void Backend::close_after_answer(const httplib::Request&, httplib::Response& res) {
  HttpServer::close_after_answer(res);
}

bool Backend::read_json_body(const httplib::Request& req, httplib::Response& res, Reader reader, std::string& body,
                             bool& too_large) {
  too_large = false;
  body.clear();
  if (!reader) {
    body = req.body;
    return true;
  }
  bool ok = (*reader)([&](const char* data, size_t n) {
    if (body.size() + n > cfg_.max_body) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (!ok) close_after_answer(req, res);
  return ok && !too_large;
}

// Closes the client's connection without an answer, as a network fault would: finds the
// socket of this request among our descriptors and shuts it down; the server then drops it.
void Backend::drop_connection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    struct stat st{};
    if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (peer.ss_family != AF_INET || local.ss_family != AF_INET) continue;
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    if (ntohs(p4->sin_port) == req.remote_port && ntohs(l4->sin_port) == port_) {
      ::shutdown(int(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

void Backend::admin(const httplib::Request& req, httplib::Response& res, Reader reader) {
  std::string raw;
  bool too_large = false;
  if (!read_json_body(req, res, reader, raw, too_large)) {
    send_json(res, 413, std::string(R"({"message":"Request Entity Too Large"})"));
    return;
  }
  json body = raw.empty() ? json::object() : parse_json(raw);
  if (!body.is_object()) {
    send_json(res, 400, std::string(R"({"message":"body must be a JSON object"})"));
    return;
  }
  auto bad = [&](const std::string& msg) { send_json(res, 400, json{{"message", msg}}); };
  const std::string& p = req.path;

  try {
    if (p == "/admin/faults" && req.method == "POST") {
      Fault f{};
      f.method = body.value("method", std::string());
      f.path = body.value("path", std::string());
      f.remaining = body.value("count", 1);
      f.status = body.value("status", 0);
      f.body = body.value("body", std::string());
      f.content_type = body.value("contentType", std::string());
      f.delay_ms = body.value("delayMs", 0);
      f.drop = body.value("drop", false);
      int ttl = body.value("ttlSeconds", 300);
      if (f.path.empty() || f.path[0] != '/') return bad("path must start with /");
      if (f.remaining < 1 || f.remaining > 1000) return bad("count must be 1 to 1000");
      if (f.delay_ms < 0 || f.delay_ms > 60000) return bad("delayMs must be 0 to 60000");
      if (ttl < 1 || ttl > 3600) return bad("ttlSeconds must be 1 to 3600");
      if (f.status != 0 && (f.status < 200 || f.status > 599)) return bad("status must be 200 to 599");
      if (f.status == 0 && !f.drop && f.delay_ms == 0) return bad("give a status, a delay or drop");
      f.expires = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
      std::lock_guard lock(control_mutex_);
      if (faults_.size() >= 100) return bad("too many faults queued");
      f.id = next_fault_id_++;
      faults_.push_back(f);
      send_json(res, 201, json{{"id", f.id}});
      return;
    }
    if (p == "/admin/faults" && req.method == "DELETE") {
      std::lock_guard lock(control_mutex_);
      faults_.clear();
      res.status = 204;
      return;
    }
    if (p == "/admin/faults" && req.method == "GET") {
      std::lock_guard lock(control_mutex_);
      json list = json::array();
      for (auto& f : faults_)
        list.push_back({{"id", f.id}, {"method", f.method}, {"path", f.path}, {"remaining", f.remaining}});
      send_json(res, 200, list);
      return;
    }
    if (p == "/admin/signin" && req.method == "POST") {
      std::lock_guard lock(control_mutex_);
      if (body.value("refuse", false)) {
        signin_.refuse = true;
        signin_.error = body.value("error", std::string("access_denied"));
        signin_.description = body.value("error_description", std::string("User denied the request"));
      } else {
        std::string email = body.value("email", signin_.email);
        if (db_.query("SELECT id FROM users WHERE email = ?1", {email}).empty()) return bad("unknown user " + email);
        signin_.email = email;
        signin_.refuse = false;
      }
      res.status = 204;
      return;
    }
    if (p == "/admin/session" && req.method == "POST") {
      // A signed-in session without the browser; expiresIn may be negative for expired tokens.
      std::string email = body.value("email", std::string());
      int64_t lifetime = body.value("expiresIn", cfg_.token_lifetime);
      auto user = db_.query("SELECT id FROM users WHERE email = ?1", {email});
      if (user.empty()) return bad("unknown user " + email);
      std::string sid = new_uuid(), token = random_token(24);
      db_.exec("INSERT INTO sessions(id, user_id, client_id, scope, created_at) VALUES(?1, ?2, ?3, 'email', ?4)",
               {sid, user[0]["id"], cfg_.client_id, now_seconds()});
      db_.exec("INSERT INTO refresh_tokens(token, session_id, created_at) VALUES(?1, ?2, ?3)",
               {token, sid, now_seconds()});
      send_json(res, 200, issue_tokens(user[0]["id"].get<std::string>(), sid, token, lifetime), "application/json");
      return;
    }
    if (p == "/admin/revoke" && req.method == "POST") {
      std::string email = body.value("email", std::string());
      int64_t n = db_.exec("UPDATE sessions SET revoked = 1 WHERE user_id IN (SELECT id FROM users WHERE email = ?1)",
                           {email});
      send_json(res, 200, json{{"revoked", n}});
      return;
    }
    if (p == "/admin/seed" && req.method == "POST") {
      db_.seed(body);
      res.status = 204;
      return;
    }
    if (p == "/admin/objects" && req.method == "GET") {
      json list = json::array();
      for (auto& row : db_.query("SELECT key, size, etag, content_type FROM objects ORDER BY key"))
        list.push_back(json(row));
      send_json(res, 200, list);
      return;
    }
  } catch (const json::exception& e) {
    return bad(std::string("bad value: ") + e.what());
  } catch (const std::runtime_error& e) {
    return bad(e.what());
  }
  send_json(res, 404, std::string(R"({"message":"no such admin route"})"));
}

}  // namespace devbackend
