/*
 * Turns JSON text into a Document and reads typed record fields out of it, giving failures back as
 * messages. Parsing runs nlohmann's event parser into Builder, which fills the Document's tree and
 * notes repeated member names by the address of the object that received them. record_fields then
 * picks a record's members as pointers into that tree, refusing a repeated one, and the as_
 * readers check the type and range behind each pointer. Those pointers stay usable only while the
 * Document lives.
 */
#include "strict_json.hpp"

#include <limits>

#include <fmt/format.h>

namespace tessolvane_core::strict_json {

// The lookup goes by the address of the object's member map, so `object` has to be the one inside
// this document; a copy of it would find nothing and read as having no repeats.
bool Document::repeated(const json& object, const std::string& name) const {
    if (!object.is_object()) return false;
    auto it = repeated_.find(&object.get_ref<const json::object_t&>());
    return it != repeated_.end() && it->second.count(name) > 0;
}

// Builds the DOM from nlohmann's SAX events, noting every member name an object gets twice.
class Builder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Keeps a reference, and stack_ points into doc_.root_, so the Document must stay in place
    // until the parse has ended.
    explicit Builder(Document& doc) : doc_(doc) {}

    // The parser walks the text without recursion; only the DOM built here could be deeper than
    // the stack allows, so nesting past MAX_DEPTH is never built: the value that opens the first
    // level too deep stands as null, everything inside it is passed over, and `too_deep` is set.
    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(number_integer_t v) { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
    bool string(string_t& v) { return value(json(std::move(v))); }
    bool binary(binary_t& v) { return value(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    // One key_ is enough for all levels: add() uses it up when the member's value arrives or its
    // container opens, before any inner key can overwrite it.
    bool key(string_t& k) {
        if (!skipping_) key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }
    // Returning false stops the parse; the message waits in error_ for parse_outline to fetch.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its sentence.
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string::npos) what.erase(0, end + 2);
        }
        error_ = std::move(what);
        return false;
    }

    const std::string& error() const { return error_; }
    bool too_deep() const { return too_deep_; }

private:
    bool value(json&& v) {
        if (skipping_ == 0) add(std::move(v));
        return true;
    }

    // With 128 containers open, the next one is replaced by null and skipping_ becomes 1; one
    // inside that makes it 2 and adds nothing. The null goes through add() directly because
    // value() would drop it once skipping_ is above 0.
    bool open(json&& container) {
        if (skipping_ == 0 && stack_.size() < MAX_DEPTH) {
            stack_.push_back(add(std::move(container)));
            return true;
        }
        if (skipping_++ == 0) {
            too_deep_ = true;
            add(json(nullptr));
        }
        return true;
    }

    // Mirrors open(): skipped levels were never pushed on stack_, so they must be counted off
    // before anything is popped.
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    // Places a value in the innermost open container and returns its address for open() to push.
    // The addresses on stack_ stay valid because an array grows only after its previous element
    // has closed, and map nodes do not move.
    json* add(json&& v) {
        if (stack_.empty()) {
            doc_.root_ = std::move(v);
            return &doc_.root_;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        auto& members = parent->get_ref<json::object_t&>();
        auto it = members.find(key_);
        if (it != members.end()) {
            // The later value wins, as in a map; the record readers refuse the name.
            doc_.repeated_[&members].insert(key_);
            // Must come before the assignment, which destroys the old subtree. Given
            // {"a":{"x":1,"x":2},"a":{"x":3}}, the note about x belongs to the first inner map; if
            // it stayed, a later object allocated at the same address would seem to have a
            // repeated x.
            forget(it->second);
            it->second = std::move(v);
            return &it->second;
        }
        return &members.emplace(key_, std::move(v)).first->second;
    }

    // Drops what is remembered about the objects of a subtree that is being replaced (walked
    // with a list of its own, not the call stack).
    void forget(const json& subtree) {
        std::vector<const json*> todo{&subtree};
        while (!todo.empty()) {
            const json* v = todo.back();
            todo.pop_back();
            if (v->is_object()) doc_.repeated_.erase(&v->get_ref<const json::object_t&>());
            if (v->is_structured()) {
                for (const auto& child : *v) todo.push_back(&child);
            }
        }
    }

    Document& doc_;
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
    std::size_t skipping_ = 0;  // levels open below the first one too deep
    bool too_deep_ = false;
};

// The reported position counts from 1: a NUL as the very first byte is byte 1.
std::optional<std::string> nul_byte_error(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return fmt::format("NUL byte at byte {} of the JSON text", nul + 1);
}

std::string too_deep_message() { return fmt::format("recursion limit exceeded: nested deeper than {} levels", MAX_DEPTH); }

Result<Document, std::string> parse_outline(std::string_view text, bool& too_deep) {
    // Reset first, so that a caller sees false on every error return as well.
    too_deep = false;
    // nlohmann skips a byte-order mark; a JSON text here is plain UTF-8 without one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return err(std::string("byte-order mark before the JSON value"));
    if (auto nul = nul_byte_error(text)) return err(std::move(*nul));
    Document doc;
    Builder builder(doc);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but whitespace after the value. Syntax
        // errors come back as false through Builder::parse_error, not as exceptions.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    too_deep = builder.too_deep();
    return doc;
}

Result<Document, std::string> parse(std::string_view text) {
    bool too_deep = false;
    auto doc = parse_outline(text, too_deep);
    if (doc && too_deep) return err(too_deep_message());
    return doc;
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        // The text itself is left out: it may be a token.
        case json::value_t::string: return "a string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "an unsupported value";
    }
}

// Slots follow the order of `fields`, so callers index the result by position. A member that is
// present but null gets a pointer to that JSON null, not an empty slot, and the readers then
// report its type instead of a missing field.
Result<std::vector<const json*>, std::string> record_fields(const Document& doc, const json& value,
                                                            std::string_view record,
                                                            std::initializer_list<Field> fields,
                                                            Positional positional) {
    std::vector<const json*> out(fields.size(), nullptr);
    if (value.is_object()) {
        std::size_t i = 0;
        for (const auto& f : fields) {
            const std::string name(f.name);
            auto it = value.find(name);
            if (it == value.end()) {
                if (f.required) return err(fmt::format("missing field `{}`", name));
            } else {
                if (doc.repeated(value, name)) return err(fmt::format("duplicate field `{}`", name));
                out[i] = &*it;
            }
            // Advances for an absent optional field too, which keeps the later fields in their own
            // slots.
            ++i;
        }
        return out;
    }
    if (value.is_array() && positional == Positional::Allowed) {
        if (value.size() != fields.size()) {
            return err(fmt::format("invalid length {}, expected {} with {} elements", value.size(), record,
                                   fields.size()));
        }
        // By position every field needs an element, optional ones included, since the lengths had
        // to match.
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value[i];
        return out;
    }
    return err(fmt::format("invalid type: {}, expected {}", describe(value), record));
}

namespace {
std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }
}  // namespace

Result<std::string, std::string> as_string(const json* value, std::string_view field) {
    if (!value) return err(missing(field));
    if (!value->is_string()) {
        return err(fmt::format("field `{}`: invalid type: {}, expected a string", field, describe(*value)));
    }
    return value->get<std::string>();
}

Result<std::int64_t, std::string> as_i64(const json* value, std::string_view field) {
    if (!value) return err(missing(field));
    // nlohmann's is_number_integer() is also true for unsigned values, and its parser stores
    // non-negative integers as unsigned. This branch therefore takes the negative ones, and 12
    // goes through the range check below.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // 9223372036854775807 still passes; one more would turn negative in the cast and is
        // refused.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
        return err(fmt::format("field `{}`: invalid value: integer `{}`, expected i64", field, u));
    }
    return err(fmt::format("field `{}`: invalid type: {}, expected i64", field, describe(*value)));
}

Result<std::uint64_t, std::string> as_u64(const json* value, std::string_view field) {
    if (!value) return err(missing(field));
    // Has to be tested before is_number_integer(), which would also match unsigned values and
    // refuse them.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        return err(fmt::format("field `{}`: invalid value: integer `{}`, expected u64", field,
                               value->get<std::int64_t>()));
    }
    return err(fmt::format("field `{}`: invalid type: {}, expected u64", field, describe(*value)));
}

// Leaves type, sign and absence to as_u64 and adds only the upper bound: 4294967295 passes,
// 4294967296 is refused rather than cut to 0.
Result<std::uint32_t, std::string> as_u32(const json* value, std::string_view field) {
    auto v = as_u64(value, field);
    if (!v) return err(fmt::format("{}", v.error()));
    if (v.value() > std::numeric_limits<std::uint32_t>::max()) {
        return err(fmt::format("field `{}`: invalid value: integer `{}`, expected u32", field, v.value()));
    }
    return static_cast<std::uint32_t>(v.value());
}

}  // namespace tessolvane_core::strict_json
