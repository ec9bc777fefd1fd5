// What start-up asks of a window backend, the same for every platform: the managed state, the
// command handler, the embedded page and the application context, then the backend's own run.
// `Window` is the backend's shell: a tarsk_app::ShellPort with set_handler(AppCommandHandler)
// and run(AppContext) -> Status<std::string>, failing with the error text when it cannot start;
// and, when its toolkit's start allows no other thread beside it, while_page_loads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_context.hpp"
#include "startup.hpp"

namespace tarsk_shell {

template <class Window>
class PageDesktopShell : public tarsk_app::DesktopShell {
public:
    explicit PageDesktopShell(std::shared_ptr<Window> window) : window_(std::move(window)) {}

    std::shared_ptr<tarsk_app::ShellPort> port() override { return window_; }
    void install(std::shared_ptr<tarsk_app::AppState> state, tarsk_app::CommandHandler handler) override {
        state_ = std::move(state);
        window_->set_handler(std::move(handler));
    }
    void while_page_loads(std::function<void()> start) override {
        if constexpr (requires { window_->while_page_loads(std::move(start)); }) {
            window_->while_page_loads(std::move(start));
        } else {
            start();
        }
    }
    void prepare_assets() override { assets_ = embedded_page_assets(); }
    void build_context() override { context_ = build_app_context(assets_); }
    tessolvane_core::Status<std::string> run() override {
        if (!context_) return tessolvane_core::err(std::string("the application context was not built"));
        return window_->run(std::move(*context_));
    }

private:
    std::shared_ptr<Window> window_;
    std::shared_ptr<tarsk_app::AppState> state_;  // the managed state
    EmbeddedAssetTable assets_;
    std::optional<AppContext> context_;
};

}  // namespace tarsk_shell
