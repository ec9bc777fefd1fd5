// Strict reading of JSON records.
//
// nlohmann's own parser keeps the last of two members with the same name and turns an integer
// beyond 64 bits into a floating-point number without telling anyone. The records we read from
// the credential store and the backend must refuse a member given twice and an integer written
// with a fraction or an exponent, so they are read through this layer:
//
//   auto doc = strict_json::parse(text);            // syntax, UTF-8, nothing after the value
//   auto f = strict_json::record_fields(*doc, doc->root(), "struct Session",
//                                       {"access_token", ...}, strict_json::Positional::Refused);
//   auto token = strict_json::as_string((*f)[0], "access_token");
//
// The DOM keeps the last value of a repeated member (what a map wants); the Document remembers
// which names were repeated in which object, and `record_fields` refuses a repeated field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"

namespace tessolvane_core::strict_json {

using json = nlohmann::json;

// One parsed JSON text with the names each of its objects received more than once.
// Move-only: the repeated names are keyed by the address of each object's member map, which a
// move keeps and a copy would not.
class Document {
public:
    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const json& root() const { return root_; }
    // Whether `name` was given more than once in `object` (a JSON object inside this document).
    bool repeated(const json& object, const std::string& name) const;

private:
    friend class Builder;
    json root_;
    std::map<const json::object_t*, std::set<std::string>> repeated_;
};

// How deep arrays and objects from outside may nest. No record we read comes near it; the limit
// keeps a hostile text from making any later walk over the DOM (copy, compare, dump) exhaust the
// stack.
inline constexpr std::size_t MAX_DEPTH = 128;

// nlohmann's reader takes a NUL byte for the end of its input, so whatever followed one would go
// unread. No JSON text holds one (inside a string it must be escaped): the reader's message for a
// text that does, or nothing.
std::optional<std::string> nul_byte_error(std::string_view text);

// The reader's message for a text nested deeper than MAX_DEPTH.
std::string too_deep_message();

// Parses exactly one JSON value (surrounding whitespace allowed, nothing else after it). Strings
// must be valid UTF-8. Integers written without fraction or exponent that fit 64 bits come back
// as integer values; everything else numeric is a floating-point value. A value nested deeper
// than MAX_DEPTH is refused. The error is the reader's message.
Result<Document, std::string> parse(std::string_view text);

// Like `parse`, but a value nested deeper than MAX_DEPTH does not fail the whole text: the array
// or object that would open level MAX_DEPTH + 1 is kept as null and `too_deep` is set, so a
// caller can still read the outer members (a message's id) to answer the sender.
Result<Document, std::string> parse_outline(std::string_view text, bool& too_deep);

// Whether a record may also come as an array of its fields by position.
enum class Positional { Allowed, Refused };

// A field of a record; an optional one may be absent (its slot is then null).
struct Field {
    Field(const char* n) : name(n) {}
    Field(std::string_view n, bool req = true) : name(n), required(req) {}
    std::string_view name;
    bool required = true;
};
inline Field optional_field(std::string_view name) { return Field(name, false); }

// The fields of the record `value`, in the order of `fields`. As an object: each field exactly
// once (missing or repeated is an error), other members ignored. As an array (when allowed):
// exactly one element per field. Any other value: "invalid type: ..., expected <record>".
// The slot of an absent optional field is nullptr.
Result<std::vector<const json*>, std::string> record_fields(const Document& doc, const json& value,
                                                            std::string_view record,
                                                            std::initializer_list<Field> fields,
                                                            Positional positional);

// Value readers. `field` names the member in the error text; a null pointer reads as a missing
// field.
Result<std::string, std::string> as_string(const json* value, std::string_view field);
Result<std::int64_t, std::string> as_i64(const json* value, std::string_view field);
Result<std::uint64_t, std::string> as_u64(const json* value, std::string_view field);
Result<std::uint32_t, std::string> as_u32(const json* value, std::string_view field);

// "string \"abc\"", "integer `12`", "floating point `1.5`", "null", "map", "sequence", ...:
// how a value is named in the error texts above.
std::string describe(const json& value);

}  // namespace tessolvane_core::strict_json
