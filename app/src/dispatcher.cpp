/*
 * Finds a page call's command by name, decodes its arguments into strings and sees that the call
 * is answered. A quick command runs in the caller's thread, or is handed to the state's
 * after_restore when it needs the session; a long-running one gets a task, where its body is given
 * a JobRunner. Decoding failures and exceptions from a body both become failed answers, so the
 * page is not left waiting.
 */
#include "dispatcher.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands_cloud.hpp"
#include "commands_library.hpp"
#include "commands_organize.hpp"
#include "commands_pull.hpp"
#include "commands_session.hpp"
#include "commands_upload.hpp"
#include "session_store.hpp"

namespace tarsk_app {

// The text goes into the answer as it is, so it must already be valid JSON; a plain string has to
// pass through json_string first.
Answer ok_json(std::string value_json) { return Answer{true, std::move(value_json), {}}; }
Answer ok_null() { return ok_json("null"); }
Answer fail(std::string text) { return Answer{false, {}, std::move(text)}; }

// Built on the first call and kept until the process ends, so references to its entries stay
// valid. Each row fills the one body that matches long_running: quick for false, task for true.
// The order of the keys fixes the argument positions a body reads: for upload_take, "dest" is
// args.at(0) and "takeId" is args.at(1).
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"core_info", false, {}, core_info_command, nullptr},
        {"auth_status", false, {}, auth_status_command, nullptr, true},
        {"sign_out", false, {}, sign_out_command, nullptr, true, true},
        {"sign_in", true, {}, nullptr, sign_in_command},
        {"scan_takes", false, {"dest"}, scan_takes_command, nullptr},
        {"list_dir", false, {"dest", "sub"}, list_dir_command, nullptr},
        {"allow_media_dir", false, {"dest"}, allow_media_dir_command, nullptr},
        {"pull", true, {"dest"}, nullptr, pull_command},
        {"check_cloud", true, {"dest"}, nullptr, check_cloud_command},
        {"check_cloud_one", true, {"dest", "takeId"}, nullptr, check_cloud_one_command},
        {"cancel_upload", false, {}, cancel_upload_command, nullptr},
        {"upload_take", true, {"dest", "takeId"}, nullptr, upload_take_command},
        {"upload_all", true, {"dest"}, nullptr, upload_all_command},
        {"organize", true, {"dest"}, nullptr, organize_command},
    };
    return table;
}

namespace {

// How the JSON reader names a value that is not the expected string.
std::string describe_unexpected(const nlohmann::json& v) {
    // The JSON parser keeps 5 as unsigned and -5 as signed, yet both read as "integer". A float
    // goes through dump, so 1.0 keeps its fraction.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

tessolvane_core::Result<std::string, std::string> decode_arg(const nlohmann::json& args,
                                                             const std::string& key,
                                                             const std::string& command) {
    const auto outer = [&](const std::string& inner) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
    };
    // Arguments that are no object at all, such as null, count as a missing key. For "dest" of
    // pull the text is: invalid args `dest` for command `pull`: command pull missing required key
    // dest.
    if (!args.is_object() || !args.contains(key)) {
        return tessolvane_core::err(outer(fmt::format("command {} missing required key {}", command, key)));
    }
    const auto& v = args.at(key);
    // A key that is present with the value null ends here as "invalid type: null, expected a
    // string", not as a missing key.
    if (!v.is_string()) {
        return tessolvane_core::err(outer(fmt::format("invalid type: {}, expected a string", describe_unexpected(v))));
    }
    return v.get<std::string>();
}

namespace {

tessolvane_core::Result<std::vector<std::string>, std::string> decode_all(const CommandEntry& entry,
                                                                          const nlohmann::json& args) {
    std::vector<std::string> out;
    out.reserve(entry.keys.size());
    // Values come out in the order of the entry's keys, and the first bad one ends the decoding
    // with its text. Keys the command does not list are ignored.
    for (const auto& key : entry.keys) {
        auto v = decode_arg(args, key, entry.name);
        if (!v) return tessolvane_core::err(std::move(v).error());
        out.push_back(std::move(v).value());
    }
    return out;
}

}  // namespace

bool invoke_handler(const AppHandle& app, const std::string& name, const nlohmann::json& args,
                    Responder respond) {
    const CommandEntry* entry = nullptr;
    for (const auto& e : command_table()) {
        if (e.name == name) {
            entry = &e;
            break;
        }
    }
    // The responder has not been touched here, which leaves the shell free to answer for the
    // unknown name.
    if (!entry) return false;
    invoke_entry(app, *entry, args, std::move(respond));
    return true;
}

namespace {

// Runs a command body and gives its answer; a body that throws answers with the exception's text,
// or with the frame's panic text when what it threw is no standard exception.
template <class Body>
Answer run_body(TaskRunner& runner, Body&& body) {
    // Nothing may escape from here: the caller passes the result straight to the responder, so an
    // exception that got out would leave the call unanswered.
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail(job_failure_text(runner.next_job_id(), std::current_exception()));
    }
}

}  // namespace

void invoke_entry(const AppHandle& app, const CommandEntry& command, const nlohmann::json& args,
                  Responder respond) {
    const CommandEntry* entry = &command;
    if (!entry->long_running) {
        // Decoded before any wait for the restore, so a bad argument is answered at once, and a
        // sign-out that fails here never owes a clear.
        auto decoded = decode_all(*entry, args);
        if (!decoded) {
            respond(fail(std::move(decoded).error()));
            return;
        }
        // Created before the command is queued, so that the clear is already owed while the
        // command waits for the restore.
        std::shared_ptr<tessolvane_core::session_store::OwedClear> owed;
        if (entry->clears_session) owed = std::make_shared<tessolvane_core::session_store::OwedClear>();
        // Owns copies of the body and arguments and refers to neither `command` nor `args`,
        // because after_restore may run it once this call has returned.
        auto answer = [app, quick = entry->quick, decoded = std::move(decoded).value(), respond = std::move(respond),
                       owed = std::move(owed)]() mutable {
            respond(run_body(TaskRunner::instance(), [&] { return quick(app, decoded); }));
            owed.reset();  // the body has cleared the store (or failed to)
        };
        if (entry->needs_session) {
            app.state->after_restore(std::move(answer));
        } else {
            answer();
        }
        return;
    }

    TaskRunner& runner = TaskRunner::instance();
    // The task answers through a shared slot, so that a task that cannot be started still answers.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    try {
        // The entry and the arguments are copied into the task, since the caller's references may
        // be gone when it runs. Decoding happens in the task too, so even a bad argument is
        // answered from there.
        runner.spawn([app, entry = *entry, args, shared_respond, &runner] {
            auto decoded = decode_all(entry, args);
            if (!decoded) {
                (*shared_respond)(fail(std::move(decoded).error()));
                return;
            }
            JobRunner jobs(runner);
            (*shared_respond)(run_body(runner, [&] { return entry.task(app, decoded.value(), jobs); }));
        });
    } catch (...) {
        (*shared_respond)(fail("task " + std::to_string(runner.next_job_id()) + " was cancelled"));
    }
}

}  // namespace tarsk_app
