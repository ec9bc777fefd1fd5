// The strict JSON reader and the backend records built on it.
//
// Properties: the strict reader accepts exactly what a conforming JSON reader accepts (apart from
// a byte-order mark, a NUL byte and nesting beyond its bound, which it refuses) and builds the same value (a repeated member keeping its
// last value); a decoded answer keeps every text exactly as sent and decodes again to the same
// records when written back; the artifact row's JSON is always readable, with its nine members
// in byte order.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "utf8.hpp"
#include "records.hpp"
#include "strict_json.hpp"

namespace sj = tessolvane_core::strict_json;
namespace cloud = tessolvane_core::cloud;
using nlohmann::json;

namespace {

// Comparing whole values recurses; keep it to texts whose nesting cannot be deep.
constexpr std::size_t COMPARE_LIMIT = 8192;

json rows_json(const std::vector<cloud::TakeName>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"take_id", r.take_id}, {"folder", r.folder}, {"name_prefix", r.name_prefix}});
    return out;
}
json rows_json(const std::vector<cloud::ArtifactRow>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back(json::array({r.take_id, r.kind}));  // the positional form
    return out;
}
json rows_json(const std::vector<cloud::KindRow>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"kind", r.kind}});
    return out;
}
json rows_json(const std::vector<cloud::TakeOrgRow>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"organization_id", r.organization_id}});
    return out;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false); }

// A list answer that decoded: same length as the array, and written back it decodes the same.
template <typename Rows, typename Decode>
void check_rows(std::string_view text, const Rows& rows, Decode decode) {
    auto count = cloud::count_array_elements(text);
    FUZZ_CHECK(count.ok());
    FUZZ_CHECK(count.value() == rows.size());
    auto again = decode(dump(rows_json(rows)));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == rows);
}

// The text member `name` of a record element (object or positional array), as a lenient reader sees it.
const json* member(const json& element, const char* name, std::size_t position) {
    if (element.is_object()) {
        auto it = element.find(name);
        return it == element.end() ? nullptr : &*it;
    }
    if (element.is_array() && position < element.size()) return &element[position];
    return nullptr;
}

// Each row's text field as a lenient reader sees it in the answer: the same text.
template <typename Row>
void check_texts(std::string_view text, const std::vector<Row>& rows, const char* name, std::size_t position,
                 std::string Row::*field) {
    if (text.size() > COMPARE_LIMIT) return;
    const json lenient = json::parse(text);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json* value = member(lenient[i], name, position);
        FUZZ_CHECK(value && value->is_string() && *value == rows[i].*field);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarsk_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tarsk_fuzz::as_text(data, size);
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";

    auto doc = sj::parse(text);
    // Nesting deeper than the reader's bound is a further refusal, and so is a NUL byte, which the
    // lenient reader takes for the end of the text.
    if (!bom) {
        FUZZ_CHECK(doc.ok() == (json::accept(text) && tarsk_fuzz::nesting(text) <= sj::MAX_DEPTH &&
                                text.find('\0') == std::string_view::npos));
    }
    else FUZZ_CHECK(!doc.ok());
    if (doc.ok()) {
        FUZZ_CHECK(tessolvane_core::utf8::is_valid(text));
        if (size <= COMPARE_LIMIT) FUZZ_CHECK(doc.value().root() == json::parse(text));
    }

    if (auto names = cloud::decode_take_names(text); names.ok()) {
        FUZZ_CHECK(doc.ok());
        check_rows(text, names.value(), cloud::decode_take_names);
        check_texts(text, names.value(), "folder", 1, &cloud::TakeName::folder);
    }
    if (auto rows = cloud::decode_artifact_rows(text); rows.ok()) {
        check_rows(text, rows.value(), cloud::decode_artifact_rows);
    }
    if (auto kinds = cloud::decode_kind_rows(text); kinds.ok()) {
        check_rows(text, kinds.value(), cloud::decode_kind_rows);
        check_texts(text, kinds.value(), "kind", 0, &cloud::KindRow::kind);
    }
    if (auto orgs = cloud::decode_take_org_rows(text); orgs.ok()) {
        check_rows(text, orgs.value(), cloud::decode_take_org_rows);
    }
    if (auto presign = cloud::decode_presign_response(text); presign.ok()) {
        const auto& p = presign.value();
        json urls = json::object();
        for (const auto& [kind, u] : p.urls) {
            urls[kind] = {{"uploadUrl", u.upload_url}, {"key", u.key}, {"contentType", u.content_type}};
        }
        auto again = cloud::decode_presign_response(dump({{"expiresAt", p.expires_at}, {"urls", urls}}));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(again.value() == p);
    }

    // The artifact row with this input as its file name (any valid UTF-8 text can be one).
    if (size <= COMPARE_LIMIT && tessolvane_core::utf8::is_valid(text)) {
        cloud::TakeArtifactInsert row;
        row.take_id = "t";
        row.organization_id = "o";
        row.kind = "cam";
        row.filename = text;
        row.content_type = "video/mp4";
        row.size = size * 977u;
        if (size % 2) row.width = static_cast<std::uint32_t>(size);
        if (size % 3) row.duration_ms = 0;
        const std::string written = cloud::take_artifact_insert_json(row);
        auto back = sj::parse(written);
        FUZZ_CHECK(back.ok());
        const json& v = back.value().root();
        FUZZ_CHECK(v.is_object() && v.size() == 9);
        FUZZ_CHECK(v["filename"] == std::string(text));
        FUZZ_CHECK(v["kind"] == std::string(row.kind));
        FUZZ_CHECK(v["size"] == row.size);
        FUZZ_CHECK(row.width ? v["width"] == *row.width : v["width"].is_null());
        FUZZ_CHECK(v["height"].is_null());
        FUZZ_CHECK(row.duration_ms ? v["duration_ms"] == 0 : v["duration_ms"].is_null());
        // Members in ascending byte order of their names, nothing between the tokens.
        FUZZ_CHECK(written.rfind("{\"content_type\":", 0) == 0);
        FUZZ_CHECK(written == dump(v));
    }
    return 0;
}
