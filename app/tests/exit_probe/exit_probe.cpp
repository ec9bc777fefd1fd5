// A stand-in for the program whose "window" closes while a job runs: it starts like the program
// (the start-up steps of `run`, then end_process, exactly as main does), but its desktop shell
// starts one command (an upload or a pull) and ends its event loop as soon as the job reports its
// first moved bytes. A static object tells whether static destructors ran.
//
//   tarsk_exit_probe upload <library> <take id> <base url> <api key> <client id> <access> <refresh> <email>
//   tarsk_exit_probe pull <library>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
    void emit(const std::string& event, const std::string& payload) override {
        if (event != "upload-progress" && event != "pull-progress") return;
        const auto p = nlohmann::json::parse(payload);
        if (p.at("bytesDone").get<std::uint64_t>() == 0) return;
        std::lock_guard lock(mutex_);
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
    bool moved_ = false, answered_ = false;
};

class ProbeShell : public tarsk_app::DesktopShell {
public:
    ProbeShell(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}
    std::shared_ptr<tarsk_app::ShellPort> port() override { return port_; }
    void install(std::shared_ptr<tarsk_app::AppState>, tarsk_app::CommandHandler handler) override {
        handler_ = std::move(handler);
    }
    void prepare_assets() override {}
    void build_context() override {}
    std::optional<std::string> run() override {
        auto port = port_;
        handler_(command_, args_, [port](tarsk_app::Answer a) {
            std::printf("answered: %s\n", a.ok ? a.value_json.c_str() : a.error.c_str());
            port->answered();
        });
        if (port_->wait_for_moved_bytes()) std::printf("window closed during the job\n");
        return std::nullopt;  // the window closed: the event loop ends
    }

private:
    std::shared_ptr<ProbePort> port_ = std::make_shared<ProbePort>();
    tarsk_app::CommandHandler handler_;
    std::string command_;
    nlohmann::json args_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    std::string command;
    nlohmann::json args = {{"dest", argv[2]}};
    namespace core = tessolvane_core;
    core::platform::set_active_credential_store(core::platform::make_memory_credential_store());
    if (mode == "upload" && argc == 10) {
        command = "upload_take";
        args["takeId"] = argv[3];
        auto cfg = core::config::compiled_config();
        cfg.base_url = argv[4];
        cfg.api_key = argv[5];
        cfg.oauth_client_id = argv[6];
        core::config::set_active_config(cfg);
        // The signed-in session the start-up restores.
        core::Session s{argv[7], argv[8], "user", argv[9], static_cast<std::int64_t>(std::time(nullptr)) + 3600};
        if (!core::session_store::save_session(s)) return 3;
    } else if (mode == "pull") {
        command = "pull";
    } else {
        return 2;
    }
    char* run_argv[] = {argv[0], nullptr};
    tarsk_app::end_process(tarsk_app::run(1, run_argv, [&](int, char**) {
        return std::make_unique<ProbeShell>(command, args);
    }));
}
