// A stand-in for the program whose "window" closes while a job runs: it starts like the program
// (the start-up steps of `run`, then end_process, exactly as main does), but its desktop shell
// starts one command (an upload or a pull) and ends its event loop as soon as the job reports its
// first moved bytes. A static object tells whether static destructors ran.
//
// `upload-all-sign-out` keeps the session in the system's credential store (the others in memory)
// and starts a batch upload; the user signs out at the batch's first moved bytes, and the window
// closes at the first moved bytes of a take that started after that.
//
//   tarsk_exit_probe upload <library> <take id> <base url> <api key> <client id> <access> <refresh> <email>
//   tarsk_exit_probe upload-all-sign-out <library> <base url> <api key> <client id> <access> <refresh> <email>
//   tarsk_exit_probe pull <library>
//
// `close-during-refresh` keeps the session (one about to expire) in the system's credential store,
// starts a cloud check of <library> unless it is empty, and closes the window as soon as the file
// <close file> exists (the test's token endpoint makes it when a refresh request reaches it).
//
//   tarsk_exit_probe close-during-refresh <close file> <library> <base url> <api key> <client id> <access> <refresh> <email> [option…]
//
// Its options: `sign-out` (the page sends sign_out right before the window closes),
// `answer-wait=<ms>` and `write-wait=<ms>` (the exit's two bounds instead of the program's), and
// `slow-store=<ms>` or `stuck-store=<ms>` (every write of the credential store after the stored
// session was set up waits that long after its change, as a slow keyring does, or before it, as
// one blocked on a prompt does).
#include <atomic>
#include <filesystem>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <ctime>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/credential_store.hpp"
#include "session_store.hpp"
#include "startup.hpp"

namespace {

struct Sentinel {
    ~Sentinel() { std::fputs("static destructors ran\n", stderr); }
} g_sentinel;

class ProbePort : public tarsk_app::ShellPort {
public:
    // Run on the job's thread at its first moved bytes, before the job goes on; the window then
    // closes only at the first moved bytes of a take that starts afterwards.
    std::function<void()> at_first_bytes;

    void emit(const std::string& event, const std::string& payload) override {
        if (event == "now-uploading") {
            std::lock_guard lock(mutex_);
            if (first_bytes_seen_) later_take_started_ = true;
            return;
        }
        if (event != "upload-progress" && event != "pull-progress") return;
        const auto p = nlohmann::json::parse(payload);
        if (p.at("bytesDone").get<std::uint64_t>() == 0) return;
        std::unique_lock lock(mutex_);
        if (at_first_bytes) {
            if (!first_bytes_seen_) {
                first_bytes_seen_ = true;
                lock.unlock();
                at_first_bytes();
                return;
            }
            if (!later_take_started_) return;
        }
        moved_ = true;
        cv_.notify_all();
    }
    tessolvane_core::Status<std::string> allow_directory(const std::string&) override { return {}; }
    bool wait_for_moved_bytes() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return moved_ || answered_; }) && moved_;
    }
    void answered() {
        std::lock_guard lock(mutex_);
        answered_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool moved_ = false, answered_ = false, first_bytes_seen_ = false, later_take_started_ = false;
};

// The system's credential store with every write (a set or a delete) slowed down: by `wait`
// after the change (`before` false) or before it (`before` true).
class SlowStore : public tessolvane_core::platform::CredentialStore {
public:
    SlowStore(std::chrono::milliseconds wait, bool before) : wait_(wait), before_(before) {}
    tessolvane_core::Result<std::string, tessolvane_core::platform::CredentialError> get(
        const tessolvane_core::platform::CredentialEntry& entry) override {
        return real_->get(entry);
    }
    tessolvane_core::Status<tessolvane_core::platform::CredentialError> set(
        const tessolvane_core::platform::CredentialEntry& entry, const std::string& secret) override {
        return slowly([&] { return real_->set(entry, secret); });
    }
    tessolvane_core::Status<tessolvane_core::platform::CredentialError> remove(
        const tessolvane_core::platform::CredentialEntry& entry) override {
        return slowly([&] { return real_->remove(entry); });
    }

private:
    template <class Write>
    tessolvane_core::Status<tessolvane_core::platform::CredentialError> slowly(const Write& write) {
        if (before_) std::this_thread::sleep_for(wait_);
        auto result = write();
        if (!before_) std::this_thread::sleep_for(wait_);
        return result;
    }
    std::shared_ptr<tessolvane_core::platform::CredentialStore> real_ =
        tessolvane_core::platform::platform_credential_store();
    std::chrono::milliseconds wait_;
    bool before_;
};

// The options of close-during-refresh.
struct RefreshOptions {
    bool sign_out = false;
    std::chrono::milliseconds answer_wait = tarsk_app::kExitStoreWait;
    std::chrono::milliseconds write_wait = tarsk_app::kExitWriteWait;
    std::chrono::milliseconds store_wait{0};
    bool store_wait_before = false;
};

class ProbeShell : public tarsk_app::DesktopShell {
public:
    ProbeShell(std::string command, nlohmann::json args, bool sign_out_at_first_bytes, RefreshOptions options = {})
        : command_(std::move(command)), args_(std::move(args)), options_(options) {
        if (sign_out_at_first_bytes) {
            port_->at_first_bytes = [this] {
                handler_("sign_out", nlohmann::json::object(), [](tarsk_app::Answer a) {
                    std::printf("signed out: %s\n", a.ok ? a.value_json.c_str() : a.error.c_str());
                });
            };
        }
    }
    std::shared_ptr<tarsk_app::ShellPort> port() override { return port_; }
    void install(std::shared_ptr<tarsk_app::AppState>, tarsk_app::CommandHandler handler) override {
        handler_ = std::move(handler);
    }
    void prepare_assets() override {}
    void build_context() override {}
    tessolvane_core::Status<std::string> run() override {
        if (args_.contains("closeFile")) {  // close-during-refresh
            if (!command_.empty()) {
                handler_(command_, args_, [](tarsk_app::Answer a) {
                    std::printf("answered: %s\n", a.ok ? a.value_json.c_str() : a.error.c_str());
                });
            }
            const std::filesystem::path close_file = args_.at("closeFile").get<std::string>();
            // A minute by the clock (counted sleeps grow long on a loaded machine); standard error
            // says so when it passes, as standard output is lost should the test kill this.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!std::filesystem::exists(close_file) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!std::filesystem::exists(close_file)) std::fputs("no refresh reached the endpoint in a minute\n", stderr);
            if (options_.sign_out) {
                handler_("sign_out", nlohmann::json::object(), [](tarsk_app::Answer a) {
                    std::printf("signed out: %s\n", a.ok ? a.value_json.c_str() : a.error.c_str());
                });
            }
            std::printf("window closed during the refresh\n");
            return {};
        }
        auto port = port_;
        handler_(command_, args_, [port](tarsk_app::Answer a) {
            std::printf("answered: %s\n", a.ok ? a.value_json.c_str() : a.error.c_str());
            port->answered();
        });
        if (port_->wait_for_moved_bytes()) std::printf("window closed during the job\n");
        return {};  // the window closed: the event loop ends
    }

private:
    std::shared_ptr<ProbePort> port_ = std::make_shared<ProbePort>();
    tarsk_app::CommandHandler handler_;
    std::string command_;
    nlohmann::json args_;
    RefreshOptions options_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    std::string command;
    nlohmann::json args = {{"dest", argv[2]}};
    namespace core = tessolvane_core;
    const bool sign_out = mode == "upload-all-sign-out" && argc == 9;
    const bool close_during_refresh = mode == "close-during-refresh" && argc >= 10;
    RefreshOptions options;
    for (int i = 10; close_during_refresh && i < argc; ++i) {
        const std::string option = argv[i];
        const auto ms = [&] { return std::chrono::milliseconds(std::stoll(option.substr(option.find('=') + 1))); };
        if (option == "sign-out") {
            options.sign_out = true;
        } else if (option.starts_with("answer-wait=")) {
            options.answer_wait = ms();
        } else if (option.starts_with("write-wait=")) {
            options.write_wait = ms();
        } else if (option.starts_with("slow-store=") || option.starts_with("stuck-store=")) {
            options.store_wait = ms();
            options.store_wait_before = option.starts_with("stuck-store=");
        } else {
            return 2;
        }
    }
    if (!sign_out && !close_during_refresh) {
        core::platform::set_active_credential_store(core::platform::make_memory_credential_store());
    }
    if ((mode == "upload" && argc == 10) || sign_out || close_during_refresh) {
        const int at = sign_out ? 3 : 4;  // the backend's settings and the session follow
        if (close_during_refresh) {
            args = {{"closeFile", argv[2]}, {"dest", argv[3]}};
            if (*argv[3]) command = "check_cloud";
        } else {
            command = sign_out ? "upload_all" : "upload_take";
        }
        if (mode == "upload") args["takeId"] = argv[3];
        auto cfg = core::config::compiled_config();
        cfg.base_url = argv[at];
        cfg.api_key = argv[at + 1];
        cfg.oauth_client_id = argv[at + 2];
        core::config::set_active_config(cfg);
        // The signed-in session the start-up restores; in the sign-out run one about to expire,
        // so that the start-up and the batch's takes refresh it.
        const std::int64_t lifetime = sign_out || close_during_refresh ? 60 : 3600;
        core::Session s{argv[at + 3], argv[at + 4], "user", argv[at + 5],
                        static_cast<std::int64_t>(std::time(nullptr)) + lifetime};
        if (!core::session_store::save_session(s)) return 3;
    } else if (mode == "pull") {
        command = "pull";
    } else {
        return 2;
    }
    char* run_argv[] = {argv[0], nullptr};
    const int code = tarsk_app::run(1, run_argv, [&](int, char**) {
        auto shell = std::make_unique<ProbeShell>(command, args, sign_out, options);
        if (options.store_wait.count() > 0) {
            // Only the writes are slowed: the start-up's load of the session stays fast.
            core::platform::set_active_credential_store(
                std::make_shared<SlowStore>(options.store_wait, options.store_wait_before));
        }
        return shell;
    });
    tarsk_app::end_process(code, options.answer_wait, options.write_wait);
}
