/*
 * Gives the page its take list, its folder tree and the right to load media from a folder. For the
 * list, a timed scan yields one record per take, each is paired with a sort key, the pairs are
 * sorted newest first, the keys are dropped and the JSON text is written straight out. Two pairs
 * of functions must stay in step: take_info_from_local and take_info_from_scanned build the same
 * record from different inputs, and take_infos_page_json must write what take_info_json describes.
 */
#include "commands_library.hpp"

#include "page_path.hpp"

#include <algorithm>
#include <utility>

#include "dispatcher.hpp"
#include "page_json.hpp"
#include "platform/creation_time.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;
namespace takes_local = tessolvane_core::takes_local;
namespace utf8 = tessolvane_core::utf8;
using Clock = std::chrono::system_clock;

namespace tarsk_app {

namespace {

using FileTime = std::optional<Clock::time_point>;

// Times before the epoch are dropped because the cast to unsigned would make them huge: -1 ms
// would become 18446744073709551615. Fractions of a millisecond are cut off.
std::optional<std::uint64_t> to_epoch_ms(const FileTime& t) {
    if (!t || *t < Clock::time_point{}) return std::nullopt;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

std::optional<std::uint64_t> earliest_ms(const std::vector<FileTime>& times) {
    std::optional<std::uint64_t> earliest;
    for (const auto& t : times)
        if (auto ms = to_epoch_ms(t); ms && (!earliest || *ms < *earliest)) earliest = ms;
    return earliest;
}

// Appends `text` as a JSON string the way page_json writes it: two-character escapes for the
// quote, the backslash, backspace, form feed, line feed, carriage return and tab, \u00xx for the
// other control characters, everything else as is; invalid UTF-8 parts become U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
    // Declared outside the if because text is made to view this string and is read until the end
    // of the function.
    std::optional<std::string> repaired;
    if (!utf8::is_valid(text)) {
        repaired = utf8::lossy(text);
        text = *repaired;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where plain char is signed: bytes from 0x80 up, as in
                // multi-byte UTF-8, would be negative there and be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    // The two hex digits are the high and low half of the byte: 0x1f gives 1 and
                    // f.
                    out.push_back(HEX[(c >> 4) & 0xF]);
                    out.push_back(HEX[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

// Walks both paths element by element, so /lib/Raw2/a is not below /lib/Raw, though a plain prefix
// test of the text would say so. Names are compared exactly as written, with no change of case and
// no resolving of dots or links.
bool path_is_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last element of a folder written with a trailing separator
        if (p == path.end() || p->native() != f->native()) return false;
    }
    return true;
}

std::optional<std::uint64_t> earliest_file_time_ms(const takes_local::KindFiles& files) {
    std::vector<const fs::path*> paths;
    paths.reserve(files.size());
    for (const auto& [kind, path] : files) paths.push_back(&path);
    return earliest_ms(tessolvane_core::platform::file_creation_times(paths));
}

KeyedTakeInfo take_info_from_local(const takes_local::LocalTake& take, const fs::path& raw_dir,
                                   const fs::path& takes_dir) {
    KeyedTakeInfo keyed;
    TakeInfo& info = keyed.info;
    info.id = take.take_id;
    info.name = takes_local::take_name_prefix(take);

    // Each file's metadata is read once and serves both the sort key and createdAtMs.
    std::vector<const fs::path*> paths;
    paths.reserve(take.files.size());
    for (const auto& [kind, path] : take.files) paths.push_back(&path);
    const std::vector<FileTime> times = tessolvane_core::platform::file_creation_times(paths);
    FileTime cam_time, first_time;
    bool has_cam = false;
    std::size_t i = 0;
    for (const auto& [kind, path] : take.files) {
        // times follows the order of paths, which was filled by the same walk over take.files, so
        // the counter pairs each file with its own time. It is raised before the test below, hence
        // 1 for the first file.
        const FileTime& time = times[i++];
        if (i == 1) first_time = time;
        if (kind == "cam") {
            has_cam = true;
            cam_time = time;
        }
        info.kinds.push_back(kind);
        if (!info.in_raw && path_is_below(path, raw_dir)) info.in_raw = true;
        if (!info.in_takes && path_is_below(path, takes_dir)) info.in_takes = true;
        if (kind == "comp") info.comp_path = takes_local::lossy_path_text(path);
    }
    // A cam file whose time cannot be read still decides the key, which is then the epoch; the
    // first file's time is used only when there is no cam file. created_at_ms can still come from
    // the other files.
    keyed.sort_key = (has_cam ? cam_time : first_time).value_or(Clock::time_point{});
    info.created_at_ms = earliest_ms(times);
    return keyed;
}

KeyedTakeInfo take_info_from_scanned(const takes_local::ScannedTake& take) {
    // The same record take_info_from_local gives for the take's LocalTake: the files in kind
    // order, the times the scan read, and the placement the walk knows (a file found in
    // Raw/<take id> lies below <dest>/Raw, one found below Takes below <dest>/Takes).
    constexpr std::size_t CAM = 0, COMP = 1;  // rows of RAW_ARTIFACT_FILES
    // The two row numbers are fixed by hand, so the build stops if the table is reordered.
    static_assert(takes_local::RAW_ARTIFACT_FILES[CAM].kind == "cam" && takes_local::RAW_ARTIFACT_FILES[COMP].kind == "comp");
    KeyedTakeInfo keyed;
    TakeInfo& info = keyed.info;
    info.id = take.take_id;
    info.name = takes_local::take_name_prefix(take);
    info.kinds.reserve(takes_local::RAW_ARTIFACT_FILES.size());
    // Null means no such file, while a pointer to an empty time means a file whose time could not
    // be read; the choice of the key below depends on that difference.
    const FileTime* first_time = nullptr;
    const FileTime* cam_time = nullptr;
    // Rows are visited in the text order of their kinds, so that kinds comes out ascending and the
    // first file is the same one take_info_from_local would meet.
    for (const std::size_t row : takes_local::KIND_ROWS_BY_TEXT) {
        const takes_local::ScannedFile& file = take.files[row];
        // An empty path marks a kind the take does not have.
        if (file.path.empty()) continue;
        if (!first_time) first_time = &file.created;
        if (row == CAM) cam_time = &file.created;
        info.kinds.emplace_back(takes_local::RAW_ARTIFACT_FILES[row].kind);
        (file.in_raw ? info.in_raw : info.in_takes) = true;
        if (row == COMP) info.comp_path = takes_local::lossy_native_path_text(file.path);
        if (auto ms = to_epoch_ms(file.created); ms && (!info.created_at_ms || *ms < *info.created_at_ms))
            info.created_at_ms = ms;
    }
    const FileTime* key = cam_time ? cam_time : first_time;
    keyed.sort_key = key ? key->value_or(Clock::time_point{}) : Clock::time_point{};
    return keyed;
}

void sort_scan_records(std::vector<KeyedTakeInfo>& records) {
    // The comparison must stay strict, as std::stable_sort requires. Takes with equal keys, such
    // as several at the epoch, stay in scan order.
    std::stable_sort(records.begin(), records.end(),
                     [](const KeyedTakeInfo& a, const KeyedTakeInfo& b) { return a.sort_key > b.sort_key; });
}

std::vector<TakeInfo> strip_sort_keys(std::vector<KeyedTakeInfo> records) {
    std::vector<TakeInfo> out;
    out.reserve(records.size());
    for (auto& r : records) out.push_back(std::move(r.info));
    return out;
}

std::vector<TakeInfo> scan_take_infos(const std::string& dest) {
    const auto takes = takes_local::scan_local_takes_timed(path_from_page(dest));
    std::vector<KeyedTakeInfo> records;
    records.reserve(takes.size());
    for (const auto& take : takes) records.push_back(take_info_from_scanned(take));
    // Sorting comes before stripping because the key is not in TakeInfo and cannot be got back
    // from created_at_ms: a cam file at 5000 ms and a comp file at 3000 ms give key 5000 but
    // created_at_ms 3000.
    sort_scan_records(records);
    return strip_sort_keys(std::move(records));
}

Answer scan_takes_command(const AppHandle&, const std::vector<std::string>& args) {
    return ok_json(take_infos_page_json(scan_take_infos(args.at(0))));
}

Answer list_dir_command(const AppHandle&, const std::vector<std::string>& args) {
    // Platform joining: an absolute sub replaces dest, an empty one leaves dest as it is.
    const fs::path folder = path_from_page(args.at(0)) / path_from_page(args.at(1));
    PageJson list = PageJson::array();
    for (const auto& entry : takes_local::list_tree(folder)) list.push_back(dir_entry_json(entry));
    return ok_json(page_json(list));
}

Answer allow_media_dir_command(const AppHandle& app, const std::vector<std::string>& args) {
    if (auto allowed = app.shell->allow_directory(args.at(0)); !allowed) return fail(allowed.error());
    return ok_null();
}

nlohmann::ordered_json take_info_json(const TakeInfo& info) {
    // An ordered_json keeps keys in the order they are set, so the order of these lines is the
    // order the page gets.
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["name"] = info.name;
    j["kinds"] = info.kinds;
    j["inRaw"] = info.in_raw;
    j["inTakes"] = info.in_takes;
    j["compPath"] = info.comp_path ? nlohmann::ordered_json(*info.comp_path) : nlohmann::ordered_json(nullptr);
    j["createdAtMs"] = info.created_at_ms ? nlohmann::ordered_json(*info.created_at_ms) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string take_infos_page_json(const std::vector<TakeInfo>& infos) {
    std::string out;
    // A guess at the size per take that saves regrowing the string; longer records still fit.
    out.reserve(infos.size() * 320);
    out.push_back('[');
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const TakeInfo& info = infos[i];
        if (i > 0) out.push_back(',');
        out += "{\"id\":";
        append_json_string(out, info.id);
        out += ",\"name\":";
        append_json_string(out, info.name);
        out += ",\"kinds\":[";
        for (std::size_t k = 0; k < info.kinds.size(); ++k) {
            if (k > 0) out.push_back(',');
            append_json_string(out, info.kinds[k]);
        }
        out += "],\"inRaw\":";
        out += info.in_raw ? "true" : "false";
        out += ",\"inTakes\":";
        out += info.in_takes ? "true" : "false";
        out += ",\"compPath\":";
        if (info.comp_path) append_json_string(out, *info.comp_path);
        else out += "null";
        out += ",\"createdAtMs\":";
        out += info.created_at_ms ? std::to_string(*info.created_at_ms) : "null";
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

nlohmann::ordered_json dir_entry_json(const takes_local::DirEntry& entry) {
    nlohmann::ordered_json j;
    j["name"] = entry.name;
    j["depth"] = entry.depth;
    j["isDir"] = entry.is_dir;
    return j;
}

}  // namespace tarsk_app
