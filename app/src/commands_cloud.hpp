// The cloud check commands: which artifacts of the local takes are in the cloud.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "app_handle.hpp"
#include "authed.hpp"
#include "shell_port.hpp"
#include "takes_local.hpp"
#include "task_runner.hpp"

namespace tarsk_app {

using tessolvane_core::authed::CloudKindSets;
using tessolvane_core::authed::LocalKindMap;

// Take id → the take's local kinds that are uploaded; the page's form of CloudKindSets.
using CloudKindMap = std::unordered_map<std::string, std::vector<std::string>>;

// The action named when a cloud check is asked for while signed out.
inline constexpr const char* CHECK_CLOUD_ACTION = "check cloud status";

// The kinds of a take's files, ascending.
std::vector<std::string> take_kind_names(const tessolvane_core::takes_local::LocalTake& take);
// The ids of the takes, in list order.
std::vector<std::string> local_take_ids(const std::vector<tessolvane_core::takes_local::LocalTake>& takes);
// Take id → take_kind_names, for every take of the list.
LocalKindMap build_local_kind_map(const std::vector<tessolvane_core::takes_local::LocalTake>& takes);
// Each set of kinds moved into a list, in the set's iteration order.
CloudKindMap kind_sets_to_lists(CloudKindSets sets);
// The compact JSON object of a CloudKindMap ("{}" when empty).
std::string cloud_kind_map_json(const CloudKindMap& map);

// check_cloud (args: dest) and check_cloud_one (args: dest, takeId).
Answer check_cloud_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);
Answer check_cloud_one_command(const AppHandle& app, const std::vector<std::string>& args, JobRunner& jobs);

}  // namespace tarsk_app
