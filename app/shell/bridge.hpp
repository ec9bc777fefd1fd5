// The page <-> native message protocol, without any window toolkit.
//
// Page to native, one JSON text per call:  {"id": <integer>, "cmd": "<name>", "args": {...}}
// Native to page, a reply:                 {"id": <integer>, "ok": true, "value": <JSON>}
//                                          {"id": <integer>, "ok": false, "error": "<text>"}
//                 an event:                {"event": "<name>", "payload": <JSON>}
// Shell commands ("plugin:<module>|<command>") are checked against the window's allow-list and
// run here or in the window backend; every other name goes to the application's dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "shell_port.hpp"

namespace tarsk_shell {

using tarsk_app::Answer;
using tarsk_app::Responder;

// The application's commands: returns false when it does not know the name.
using AppCommandHandler = std::function<bool(const std::string& name, const nlohmann::json& args, Responder)>;

// What the folder dialog gave: nothing (cancelled), a folder, or the dialog's failure. A folder
// is kept as text only when its path is valid Unicode; any other path would reach the page (and
// every command after it) as the name of a different folder.
struct FolderPick {
    enum class Kind { Cancelled, Chosen, NotUnicode, Failed };
    Kind kind = Kind::Cancelled;
    // Chosen: the path; NotUnicode: the path to show, each invalid part as U+FFFD; Failed: the
    // failure text.
    std::string text;

    static FolderPick cancelled() { return {}; }
    static FolderPick failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    // A path as the system names it: bytes (POSIX), or UTF-16 units (Windows).
    static FolderPick from_bytes(std::string_view path);
    static FolderPick from_utf16(std::u16string_view path);
};

// The refusal of a folder whose path is not valid Unicode, naming it as shown.
std::string not_unicode_folder_text(const std::string& shown);

// What the window backend does for the shell commands that need the desktop.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // A folder picker, modal to the window; gives what the user chose. The bridge asks for one
    // at a time.
    virtual void pick_folder(const std::string& title, const std::optional<std::string>& start,
                             std::function<void(FolderPick)> done) = 0;
    // Shows the items in the file manager; answers null or the failure text.
    virtual void reveal_items(const std::vector<std::string>& paths, Responder) = 0;
    // Opens an address with the system's handler; answers null or the failure text.
    virtual void open_url(const std::string& url, Responder) = 0;
};

// The page's event subscriptions (plugin:event|listen). Thread-safe.
class EventListeners {
public:
    std::int64_t listen(const std::string& event);
    void unlisten(const std::string& event, std::int64_t id);
    bool has(const std::string& event) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::int64_t next_ = 1;
    std::map<std::string, std::set<std::int64_t>> by_event_;
};

std::string reply_text(const nlohmann::json& id, const Answer& answer);
std::string event_text(const std::string& event, const std::string& payload_json);

Answer ok_value(const nlohmann::json& value);
Answer failure(std::string text);

class Bridge {
public:
    // `deliver` hands one text to the page (from any thread; the backend marshals it to the
    // window's thread and drops it if the page has been reloaded since).
    Bridge(const AppContext& context, AppCommandHandler app_commands, DesktopServices& desktop,
           std::function<void(std::string)> deliver);

    // One message from the page of window `window_label`; `local_origin` is whether the page is
    // the application's own. Every message gets one defined answer, through `reply` when given
    // (the backend binds it to the page that sent the message), else through `deliver`.
    void handle_message(const std::string& text, const std::string& window_label, bool local_origin,
                        std::function<void(std::string)> reply = nullptr);

    // Sends an event to the page, when it listens to it.
    void emit(const std::string& event, const std::string& payload_json);

    // A new page was loaded: its subscriptions start empty.
    void page_reset() { listeners_.clear(); }

    EventListeners& listeners() { return listeners_; }

private:
    void run_shell_command(const std::string& cmd, const nlohmann::json& args, Responder respond);

    const AppContext& context_;
    AppCommandHandler app_commands_;
    DesktopServices& desktop_;
    std::function<void(std::string)> deliver_;
    EventListeners listeners_;
    std::atomic<bool> first_message_seen_{false};
    std::atomic<bool> folder_dialog_open_{false};
};

}  // namespace tarsk_shell
