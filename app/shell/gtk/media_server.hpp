// The loopback HTTP server through which the page loads local files (thumbnails, video).
// WebKitGTK's media player refuses custom URL schemes, so local media goes over
// http://127.0.0.1:<free port>/<per-run token>/<the file's absolute path, URL-encoded>.
// It runs on a thread of its own with its own GLib main context (libsoup 3), so file reads never
// hold up the window. The answers are media_answer.hpp's; this server adds its own refusals: 403
// for a wrong Host, 404 for a wrong token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "asset_scope.hpp"
#include "common.hpp"

namespace tarsk_shell {

class MediaServer {
public:
    explicit MediaServer(std::shared_ptr<const AssetScope> scope);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving; fails with the error text when it cannot.
    tessolvane_core::Status<std::string> start();
    void stop();

    // "http://127.0.0.1:<port>/<token>/"; the page appends encodeURIComponent(path).
    std::string base_url() const;
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    struct Impl;

private:
    std::shared_ptr<const AssetScope> scope_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Impl> impl_;
};

// A random token of 32 lowercase hex characters (from the system's secure random source).
std::string random_token();

}  // namespace tarsk_shell
