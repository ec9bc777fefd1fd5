/*
 * Each text from the page is turned into an answer, and native events are passed to the page.
 * handle_message checks the message in a fixed order (JSON object, id, command name, origin,
 * depth), then sends "plugin:" names through the allow-list to run_shell_command and other names
 * to the application's handler. Both receive a Responder, which may be kept and called after
 * handle_message has returned; it formats the Answer with reply_text. Events take a separate path:
 * emit consults EventListeners, which listen and unlisten commands fill, and writes to deliver_
 * only when the name has a subscription.
 */
#include "bridge.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

#include <fmt/format.h>

#include "log.hpp"
#include "strict_json.hpp"
#include "utf8.hpp"

namespace tarsk_shell {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return tessolvane_core::log::target("tarsk_shell"); }

// Compact JSON (UTF-8 kept as is; the backend escapes the whole text when it hands it to a script).
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Ids come from one counter shared by every event name: listening to "a" and then "b" on a new
// object gives 1 and 2.
std::int64_t EventListeners::listen(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::int64_t id = next_++;
    by_event_[event].insert(id);
    return id;
}

void EventListeners::unlisten(const std::string& event, std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    it->second.erase(id);
    // has() tests only whether the key exists, so an empty set left here would make an event look
    // subscribed.
    if (it->second.empty()) by_event_.erase(it);
}

bool EventListeners::has(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return by_event_.count(event) > 0;
}

// next_ is not reset, so an id held from before the clear cannot match a subscription made after
// it.
void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    by_event_.clear();
}

// value_json is inserted as it stands and must already be JSON, while error is plain text that
// dump quotes. Id 7 with ok set and an empty value_json gives {"id":7,"ok":true,"value":null}.
std::string reply_text(const json& id, const Answer& answer) {
    std::string out = "{\"id\":" + dump(id);
    if (answer.ok) {
        out += ",\"ok\":true,\"value\":";
        out += answer.value_json.empty() ? "null" : answer.value_json;
    } else {
        out += ",\"ok\":false,\"error\":" + dump(answer.error);
    }
    out += "}";
    return out;
}

// The payload must already be JSON text, since only the event name is quoted here; an empty
// payload becomes null.
std::string event_text(const std::string& event, const std::string& payload_json) {
    return "{\"event\":" + dump(event) + ",\"payload\":" + (payload_json.empty() ? "null" : payload_json) + "}";
}

FolderPick FolderPick::from_bytes(std::string_view path) {
    namespace utf8 = tessolvane_core::utf8;
    if (utf8::is_valid(path)) return {Kind::Chosen, std::string(path)};
    // The lossy text is for display only. The NotUnicode kind keeps callers from using it as a
    // path, which could name a different folder.
    return {Kind::NotUnicode, utf8::lossy(path)};
}

FolderPick FolderPick::from_utf16(std::u16string_view path) {
    namespace utf8 = tessolvane_core::utf8;
    if (auto text = utf8::from_utf16(path)) return {Kind::Chosen, std::move(*text)};
    return {Kind::NotUnicode, utf8::lossy_from_utf16(path)};
}

std::string not_unicode_folder_text(const std::string& shown) {
    return fmt::format("The folder {} cannot be used: its path is not valid Unicode. Rename it or choose another folder.",
                       shown);
}

// A nullptr argument gives the text "null", the usual answer of a command with nothing to return.
Answer ok_value(const json& value) { return Answer{true, dump(value), {}}; }
Answer failure(std::string text) { return Answer{false, {}, std::move(text)}; }

// context and desktop are kept as references, so both must outlive the bridge.
Bridge::Bridge(const AppContext& context, AppCommandHandler app_commands, DesktopServices& desktop,
               std::function<void(std::string)> deliver)
    : context_(context), app_commands_(std::move(app_commands)), desktop_(desktop), deliver_(std::move(deliver)) {}

// The listener lock is already released when deliver_ runs, so an event may still go out just
// after another thread has unsubscribed.
void Bridge::emit(const std::string& event, const std::string& payload_json) {
    if (listeners_.has(event)) deliver_(event_text(event, payload_json));
}

void Bridge::handle_message(const std::string& text, const std::string& window_label, bool local_origin,
                            std::function<void(std::string)> reply) {
    auto deliver = reply ? std::move(reply) : deliver_;
    // Nesting is bounded while the text is read: a message nested deeper than any command's
    // arguments comes back with its outer members only, so it can still be answered by its id.
    bool too_deep = false;
    auto doc = tessolvane_core::strict_json::parse_outline(text, too_deep);
    if (!doc || !doc.value().root().is_object()) {
        logger()->warn("bridge: a message that is not a JSON object was answered with an error");
        deliver(reply_text(nullptr, failure("invalid message: not a JSON object")));
        return;
    }
    const json& msg = doc.value().root();
    auto id_it = msg.find("id");
    // An id such as "7" or 1.5 is refused as well; the answer then carries a null id because there
    // is no usable one to echo.
    if (id_it == msg.end() || !id_it->is_number_integer()) {
        deliver(reply_text(nullptr, failure("invalid message: no integer id")));
        return;
    }
    // Copied because msg belongs to doc, which ends with this call, while respond may run later.
    json id = *id_it;
    // One answer per call, whichever thread gives it; a second one is dropped.
    auto once = std::make_shared<std::once_flag>();
    // Copies of the Responder share one flag through the shared_ptr; a flag per copy would let
    // each of them answer.
    Responder respond = [id, once, deliver](Answer answer) {
        std::call_once(*once, [&] { deliver(reply_text(id, answer)); });
    };

    auto cmd_it = msg.find("cmd");
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
        respond(failure("invalid message: no command name"));
        return;
    }
    const std::string cmd = cmd_it->get<std::string>();
    if (!local_origin) {
        // Only the application's own page may reach anything native; nothing else of its message
        // is looked at.
        respond(failure("Command " + cmd + " not allowed by ACL"));
        return;
    }
    if (!first_message_seen_.exchange(true)) logger()->debug("bridge: first command from the page: {}", cmd);
    // Tested only now so that the refusal can carry the id, and so that a foreign page has already
    // been turned away.
    if (too_deep) {
        logger()->warn("bridge: a message nested too deeply was answered with an error");
        respond(failure("invalid message: " + tessolvane_core::strict_json::too_deep_message()));
        return;
    }
    // Missing and null args both become {}. Other types, such as an array, pass through, so
    // commands must check for an object themselves.
    json args = msg.value("args", json::object());
    if (args.is_null()) args = json::object();

    try {
        if (cmd.rfind("plugin:", 0) == 0) {
            if (!context_.allow_list.allows(window_label, cmd, local_origin)) {
                respond(failure("Command " + cmd + " not allowed by ACL"));
                return;
            }
            run_shell_command(cmd, args, respond);
            return;
        }
        // False means the name is unknown. After true the handler owns the answer and may give it
        // later through its copy of respond.
        if (!app_commands_ || !app_commands_(cmd, args, respond)) {
            respond(failure("Command " + cmd + " not found"));
        }
    } catch (const std::exception& e) {
        // If the command had already answered before throwing, the once flag drops this failure.
        respond(failure(e.what()));
    } catch (...) {
        respond(failure("Command " + cmd + " failed"));
    }
}

void Bridge::run_shell_command(const std::string& cmd, const json& args, Responder respond) {
    // A missing key, a value of another type and a non-object source all give nullopt, so callers
    // cannot tell them apart.
    auto string_arg = [&](const json& obj, const char* key) -> std::optional<std::string> {
        if (!obj.is_object()) return std::nullopt;
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto bad_args = [&](const std::string& what) {
        respond(failure("invalid args for command " + cmd + ": " + what));
    };

    if (cmd == "plugin:app|version") return respond(ok_value(context_.package_info.version.text()));
    if (cmd == "plugin:app|name") return respond(ok_value(context_.package_info.name));
    if (cmd == "plugin:app|identifier") return respond(ok_value(context_.config.identifier));

    if (cmd == "plugin:event|listen") {
        auto event = string_arg(args, "event");
        if (!event || event->empty()) return bad_args("missing `event`");
        return respond(ok_value(listeners_.listen(*event)));
    }
    if (cmd == "plugin:event|unlisten") {
        auto event = string_arg(args, "event");
        // args.end() stands for "no id". `eventId` is preferred over `id`, and the test below must
        // compare with end() before it reads through the iterator.
        auto id = args.is_object() ? args.find("eventId") : args.end();
        if (args.is_object() && id == args.end()) id = args.find("id");
        if (!event || !args.is_object() || id == args.end() || !id->is_number_integer()) {
            return bad_args("missing `event` or `id`");
        }
        // An unknown event or id changes nothing and is still answered with null.
        listeners_.unlisten(*event, id->get<std::int64_t>());
        return respond(ok_value(nullptr));
    }
    if (cmd == "plugin:event|emit") {
        auto event = string_arg(args, "event");
        if (!event) return bad_args("missing `event`");
        // A non-object args has already been refused through string_arg, so value() cannot throw
        // for its type here; a missing payload is sent as null.
        emit(*event, dump(args.value("payload", json())));
        return respond(ok_value(nullptr));
    }
    if (cmd == "plugin:dialog|open") {
        json options = args.is_object() ? args.value("options", json::object()) : json::object();
        std::string title = string_arg(options, "title").value_or("");
        auto start = string_arg(options, "defaultPath");
        // One folder dialog at a time: while it is open a second request is refused.
        if (folder_dialog_open_.exchange(true)) return respond(failure("The folder dialog is already open"));
        desktop_.pick_folder(title, start, [this, respond](FolderPick pick) {
            // Cleared before answering, so the page can ask again as soon as it has the reply.
            folder_dialog_open_.store(false);
            switch (pick.kind) {
                // Cancelling counts as success with a null value, which lets the page tell it from
                // a failed dialog.
                case FolderPick::Kind::Cancelled: return respond(ok_value(nullptr));
                case FolderPick::Kind::Chosen: return respond(ok_value(pick.text));
                case FolderPick::Kind::Failed: return respond(failure(std::move(pick.text)));
                case FolderPick::Kind::NotUnicode: break;
            }
            // Refused, and told in the log as the application's own lines are: the page shows
            // nothing for a dialog that did not give a folder.
            const std::string text = not_unicode_folder_text(pick.text);
            std::fprintf(stderr, "%s\n", text.c_str());
            // emit expects JSON, so the plain text is dumped into a quoted string first.
            emit("log", dump(text));
            respond(failure(text));
        });
        return;
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
        std::vector<std::string> paths;
        // `path` and `paths` may be combined: "/a" with ["/b"] reveals /a, then /b. One entry that
        // is not a string refuses the whole request before the desktop is called.
        if (auto one = string_arg(args, "path")) paths.push_back(*one);
        if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
            for (const auto& p : args["paths"]) {
                if (!p.is_string()) return bad_args("`paths` must hold strings");
                paths.push_back(p.get<std::string>());
            }
        }
        if (paths.empty()) return bad_args("missing `paths`");
        desktop_.reveal_items(paths, respond);
        return;
    }
    if (cmd == "plugin:opener|open_url") {
        auto url = string_arg(args, "url");
        if (!url) return bad_args("missing `url`");
        if (!context_.opener_url_scope.allows(*url)) {
            return respond(failure("Not allowed to open url " + *url));
        }
        desktop_.open_url(*url, respond);
        return;
    }
    // Reached by a name that the allow-list admits but no branch above handles.
    respond(failure("Command " + cmd + " not found"));
}

}  // namespace tarsk_shell
