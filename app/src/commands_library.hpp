// The library commands: the take list (newest first) and the folder tree of a library folder,
// and widening the folders from which the page may load local media.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "shell_port.hpp"
#include "takes_local.hpp"

namespace tarsk_app {

// One local take as the page sees it.
struct TakeInfo {
    std::string id;
    std::string name;
    std::vector<std::string> kinds;  // ascending
    bool in_raw = false;
    bool in_takes = false;
    std::optional<std::string> comp_path;
    std::optional<std::uint64_t> created_at_ms;

    bool operator==(const TakeInfo&) const = default;
};

// A TakeInfo with the point in time the list is sorted by (never sent).
struct KeyedTakeInfo {
    std::chrono::system_clock::time_point sort_key;
    TakeInfo info;
};

// The page's record of a take for a LocalTake of the library whose Raw and Takes folders are
// given. The sort key is the creation time of the take's cam file (else of its first file in kind
// order), or the Unix epoch when that file's metadata cannot be read.
KeyedTakeInfo take_info_from_local(const tessolvane_core::takes_local::LocalTake& take,
                                   const std::filesystem::path& raw_dir, const std::filesystem::path& takes_dir);

// take_info_from_local of the take's LocalTake, from the scan's own record of it (its times read
// during the walk; the take lies below <dest>/Raw or <dest>/Takes as the walk found it there).
KeyedTakeInfo take_info_from_scanned(const tessolvane_core::takes_local::ScannedTake& take);

// The earliest creation time of the files, in milliseconds since the Unix epoch; files whose
// metadata cannot be read or whose time lies before the epoch do not count.
std::optional<std::uint64_t> earliest_file_time_ms(const tessolvane_core::takes_local::KindFiles& files);

// Newest first; records with equal keys keep their order.
void sort_scan_records(std::vector<KeyedTakeInfo>& records);
std::vector<TakeInfo> strip_sort_keys(std::vector<KeyedTakeInfo> records);

// The takes of the library folder `dest`, newest first.
std::vector<TakeInfo> scan_take_infos(const std::string& dest);

// True when `path` lies below `folder`, comparing whole path components.
bool path_is_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// The commands: scan_takes {dest} -> [TakeInfo] newest first; list_dir {dest, sub} -> [DirEntry] of
// the tree below dest joined with sub; allow_media_dir {dest} -> null, or the shell's scope error.
Answer scan_takes_command(const AppHandle& app, const std::vector<std::string>& args);
Answer list_dir_command(const AppHandle& app, const std::vector<std::string>& args);
Answer allow_media_dir_command(const AppHandle& app, const std::vector<std::string>& args);

// The page's JSON records, keys in the page's order.
nlohmann::ordered_json take_info_json(const TakeInfo& info);
// The page's JSON text of a TakeInfo list, written directly: the same text as page_json of an
// array of take_info_json, without building the document first (a large library's list is
// megabytes of JSON).
std::string take_infos_page_json(const std::vector<TakeInfo>& infos);
nlohmann::ordered_json dir_entry_json(const tessolvane_core::takes_local::DirEntry& entry);

}  // namespace tarsk_app
