// tarsk-devbackend: a local emulator of the Tarsk backend for development and tests.
#include "server.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#ifndef TARSK_API_KEY
// Used only when the build defines no value of its own; --api-key overrides either.
#define TARSK_API_KEY "devbackend-local-api-key"
#endif
#ifndef TARSK_OAUTH_CLIENT_ID
#define TARSK_OAUTH_CLIENT_ID "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b"
#endif

namespace fs = std::filesystem;

namespace {
// A development value only: anyone can read it here, so tokens it signs prove nothing
// outside this emulator. Pass --jwt-secret to use another.
constexpr const char* kDevJwtSecret = "tarsk-devbackend-development-jwt-secret-not-for-production";

// Written by hand, so a new option needs a line here as well as a branch in main's chain.
const char* kUsage = R"(usage: tarsk-devbackend [options]

  --port N                 port on 127.0.0.1 (default 54321; 0 picks a free one)
  --db PATH                SQLite file, created on first start
                           (default $XDG_DATA_HOME/tarsk-devbackend/devbackend.sqlite3)
  --store DIR              object store folder (default: "objects" beside the database)
  --seed FILE              load users, organizations, memberships, takes, artifact rows
  --api-key KEY            the apikey the gateway accepts (default: the build's TARSK_API_KEY)
  --client-id UUID         the OAuth client id (default: the build's TARSK_OAUTH_CLIENT_ID)
  --jwt-secret TEXT        HS256 secret of access tokens (default: a development value)
  --redirect-uri URI       an allowed redirect URI (repeatable; default http://127.0.0.1:53682/callback)
  --token-lifetime SEC     access token lifetime (default 3600)
  --presign-lifetime SEC   upload URL lifetime (default 900)
  --refresh-reuse SEC      replay window of a rotated-out refresh token (default 10)
  --signin-as EMAIL        the user the development sign-in approves as (default: seed's "signin")
  --signin-refuse          the sign-in redirects back with error=access_denied instead
  --max-body BYTES         largest JSON body (default 1048576)
  --keep-alive-timeout SEC how long an idle connection is kept open (default 5)
  --enable-admin           serve /admin/* (fault injection, test sessions)
  --ready-file PATH        once listening, write {"port",...} there as JSON
  --quiet                  no request log on stderr
)";

// A variable that is set but empty counts as unset, which the second half of each test sees to.
// With neither variable the data goes under the working directory.
std::string default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/tarsk-devbackend";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/tarsk-devbackend";
  return "./tarsk-devbackend-data";
}

// Status 2 sets a bad command line apart from the 1 that main returns for later failures. Being
// noreturn, it lets number() end without a return.
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "tarsk-devbackend: %s\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

// Comparing pos with the length refuses trailing text: "80x" parses as 80 but stops at position 2
// of 3. Text without digits and values too large for long long make stoll throw, and the empty
// catch leads them to the same message.
int64_t number(const std::string& name, const std::string& v, int64_t lo, int64_t hi) {
  try {
    size_t pos = 0;
    long long n = std::stoll(v, &pos);
    if (pos == v.size() && n >= lo && n <= hi) return n;
  } catch (...) {
  }
  usage_error(name + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
}
}  // namespace

int main(int argc, char** argv) {
  devbackend::Config cfg;
  cfg.api_key = TARSK_API_KEY;
  cfg.client_id = TARSK_OAUTH_CLIENT_ID;
  cfg.jwt_secret = kDevJwtSecret;
  bool redirects_given = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_inline = false;
    // Splits at the first '=' only, so a value may contain more of them: --jwt-secret=a=b gives
    // "a=b".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    // Without an inline value this consumes the following argument by advancing i, so a branch may
    // call it only once per option.
    auto next = [&]() -> std::string {
      if (has_inline) return value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port") cfg.port = int(number(arg, next(), 0, 65535));
    else if (arg == "--db") cfg.db_path = next();
    else if (arg == "--store") cfg.store_dir = next();
    else if (arg == "--seed") cfg.seed_path = next();
    else if (arg == "--api-key") cfg.api_key = next();
    else if (arg == "--client-id") cfg.client_id = next();
    else if (arg == "--jwt-secret") cfg.jwt_secret = next();
    else if (arg == "--redirect-uri") {
      // The first --redirect-uri replaces the defaults and later ones add to the list.
      if (!redirects_given) cfg.redirect_uris.clear();
      redirects_given = true;
      cfg.redirect_uris.push_back(next());
    } else if (arg == "--token-lifetime") cfg.token_lifetime = number(arg, next(), 1, 86400 * 30);
    else if (arg == "--presign-lifetime") cfg.presign_lifetime = number(arg, next(), 1, 604800);
    else if (arg == "--refresh-reuse") cfg.refresh_reuse_interval = number(arg, next(), 0, 3600);
    else if (arg == "--signin-as") cfg.signin_email = next();
    else if (arg == "--signin-refuse") cfg.signin_refuse = true;
    else if (arg == "--max-body") cfg.max_body = size_t(number(arg, next(), 1024, int64_t(1) << 30));
    else if (arg == "--keep-alive-timeout") cfg.keep_alive_timeout = int(number(arg, next(), 1, 3600));
    else if (arg == "--enable-admin") cfg.enable_admin = true;
    else if (arg == "--ready-file") cfg.ready_file = next();
    else if (arg == "--quiet") cfg.quiet = true;
    else usage_error("unknown option " + arg);
  }
  // Tested after the loop so that the build's default is checked as well as a value from the
  // command line.
  if (cfg.api_key.empty()) usage_error("--api-key must not be empty");
  if (cfg.jwt_secret.size() < 16) usage_error("--jwt-secret needs at least 16 characters");

  if (cfg.db_path.empty()) cfg.db_path = default_data_dir() + "/devbackend.sqlite3";
  std::error_code ec;
  // Made absolute first because a bare "dev.sqlite3" has an empty parent path; the absolute form
  // yields the working directory. The error_code overload then keeps a failed mkdir from throwing.
  fs::path db_dir = fs::absolute(cfg.db_path).parent_path();
  fs::create_directories(db_dir, ec);
  if (cfg.store_dir.empty()) cfg.store_dir = (db_dir / "objects").string();

  // Signals are taken by one thread that stops the server; block them everywhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to run before a thread is started, since a thread inherits its creator's mask. One started
  // earlier could receive the signal, and its default action would end the process without stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; with the
  // signal ignored the write just fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<devbackend::Backend> backend;
  try {
    backend = std::make_unique<devbackend::Backend>(cfg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarsk-devbackend: %s\n", e.what());
    return 1;
  }
  // With --port 0 the real port is known only from this result, so the ready file reports it and
  // not cfg.port.
  int port = backend->bind();
  if (port <= 0) {
    std::fprintf(stderr, "tarsk-devbackend: cannot listen on %s:%d: %s\n", cfg.host.c_str(), cfg.port,
                 backend->bind_error().c_str());
    return 1;
  }

  // Detached because sigwait returns only when a signal comes; joining the thread would hang if
  // listen() ended for another reason.
  std::thread([&backend, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    backend->stop();
  }).detach();

  std::fprintf(stderr, "tarsk-devbackend listening on %s (database %s)\n", backend->base_url().c_str(),
               cfg.db_path.c_str());
  if (!cfg.ready_file.empty()) {
    nlohmann::json ready = {{"port", port},
                            {"baseUrl", backend->base_url()},
                            {"apiKey", cfg.api_key},
                            {"clientId", cfg.client_id},
                            {"db", cfg.db_path},
                            {"storeDir", cfg.store_dir},
                            {"bucket", cfg.bucket},
                            {"pid", int(getpid())}};
    // Written under a temporary name and then renamed, so a process polling for the ready file
    // never finds it half written. The inner scope closes and flushes the stream before the
    // rename.
    std::string tmp = cfg.ready_file + ".tmp";
    {
      std::ofstream f(tmp);
      f << ready.dump() << "\n";
    }
    fs::rename(tmp, cfg.ready_file, ec);
  }
  bool ok = backend->listen();
  return ok ? 0 : 1;
}
