// The records the backend client exchanges with the backend as JSON: the rows its REST interface
// returns, the presign function's answer, and the artifact row an upload registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.hpp"

namespace tessolvane_core::cloud {

// One row of the take_naming RPC answer.
struct TakeName {
    std::string take_id;
    std::string folder;       // below `Takes` in the library
    std::string name_prefix;  // starts every organized file name of the take

    bool operator==(const TakeName&) const = default;
};

// One artifact row whose object key is set (uploaded_kinds).
struct ArtifactRow {
    std::string take_id;
    std::string kind;

    bool operator==(const ArtifactRow&) const = default;
};

// One artifact row of a take (existing_artifact_kinds).
struct KindRow {
    std::string kind;

    bool operator==(const KindRow&) const = default;
};

// The organization that owns a take (take_org).
struct TakeOrgRow {
    std::string organization_id;

    bool operator==(const TakeOrgRow&) const = default;
};

// One upload target issued by the presign function. JSON names: uploadUrl, key, contentType.
struct PresignedUrl {
    std::string upload_url;
    std::string key;
    std::string content_type;

    bool operator==(const PresignedUrl&) const = default;
};

// The presign function's answer. JSON names: expiresAt, urls. `expires_at` must be present and a
// string, and nothing reads it. `urls` has no order.
struct PresignResponse {
    std::string expires_at;
    std::unordered_map<std::string, PresignedUrl> urls;

    bool operator==(const PresignResponse&) const = default;
};

// The artifact row an upload registers. Borrows its texts for the duration of the call.
struct TakeArtifactInsert {
    std::string_view take_id;
    std::string_view organization_id;
    std::string_view kind;
    std::string_view filename;
    std::string_view content_type;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> duration_ms;
};

// Strict decoding of a whole answer body. A record may come as an object (members matched by
// exact name, each exactly once, others skipped) or as an array of its fields by position; a text
// field must be a JSON string. Only whitespace may stand around the one JSON value. The error text
// is the reader's own message, for diagnostics only.
Result<std::vector<TakeName>, std::string> decode_take_names(std::string_view body);
Result<std::vector<ArtifactRow>, std::string> decode_artifact_rows(std::string_view body);
Result<std::vector<KindRow>, std::string> decode_kind_rows(std::string_view body);
Result<std::vector<TakeOrgRow>, std::string> decode_take_org_rows(std::string_view body);
Result<PresignResponse, std::string> decode_presign_response(std::string_view body);

// The number of elements of an answer that must be a JSON array of any values.
Result<std::size_t, std::string> count_array_elements(std::string_view body);

// The compact JSON form of a TakeArtifactInsert: all nine members, in ascending byte order of
// their names, absent media values as null.
std::string take_artifact_insert_json(const TakeArtifactInsert& row);

}  // namespace tessolvane_core::cloud
