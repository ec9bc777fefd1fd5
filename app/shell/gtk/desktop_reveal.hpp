// Revealing items in the system's file manager (GIO only, no toolkit): the FileManager1 D-Bus
// interface's ShowItems on the session bus, and when no file manager answers, the folder opened
// with the system's handler for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarsk_shell {

// Asynchronous on the thread-default main context; `done` gets nothing on success or the failure
// text of the fallback, exactly once.
void reveal_in_file_manager(std::vector<std::string> paths,
                            std::function<void(std::optional<std::string> error)> done);

}  // namespace tarsk_shell
