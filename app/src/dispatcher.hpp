// The command dispatcher: the page's 14 commands by name, their argument decoding, and the frame in
// which the long-running ones run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "shell_port.hpp"
#include "task_runner.hpp"

namespace tarsk_app {

// The body of a command that runs inside the dispatcher call. `args` are the decoded page
// arguments in the order of the command's keys.
using QuickBody = std::function<Answer(const AppHandle& app, const std::vector<std::string>& args)>;

// The body of a long-running command; it runs in the command's task, prepares, runs exactly one
// job through `jobs`, and maps the job's result.
using TaskBody =
    std::function<Answer(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs)>;

struct CommandEntry {
    std::string name;
    bool long_running = false;
    std::vector<std::string> keys;
    QuickBody quick;
    TaskBody task;
    // A quick command that reads or changes the session: while start-up's session restore is
    // under way it runs once the restore has ended (on the restoring thread, in the order the page
    // sent it, before any other reader of the session goes on), so that the caller's thread never
    // waits for the credential store or a refresh.
    bool needs_session = false;
    // A command that clears the stored session (the sign-out): from the moment the page sent it,
    // the process owes that clear, which the exit carries out itself should the command still
    // wait for the restore then (session_store::OwedClear).
    bool clears_session = false;
};

// The table of the commands that exist.
const std::vector<CommandEntry>& command_table();

// Handles one call from the page. Returns false when the name is no command (the shell then
// answers "Command {} not found"); otherwise the call is answered exactly once through `respond`,
// before this returns for a quick command (for one that needs the session while start-up's
// restore is under way: when the restore ends), from the command's task for a long-running one.
bool invoke_handler(const AppHandle& app, const std::string& name, const nlohmann::json& args,
                    Responder respond);

// Runs one command of the table (or one a test made): decodes its arguments and answers, in the
// dispatcher call or from a new task.
void invoke_entry(const AppHandle& app, const CommandEntry& entry, const nlohmann::json& args,
                  Responder respond);

// Decodes one page argument: the string under `key`, or the decoding failure text.
tessolvane_core::Result<std::string, std::string> decode_arg(const nlohmann::json& args,
                                                             const std::string& key,
                                                             const std::string& command);

Answer ok_json(std::string value_json);
Answer ok_null();
Answer fail(std::string text);

}  // namespace tarsk_app
