/*
 * Turns JSON answer bodies into typed rows, counts the elements of a JSON array, and writes one
 * artifact row as JSON. Small tables of field names describe the records; a streaming decoder
 * driven by them checks a body and collects generic records, whose texts are then moved by
 * position into the public structs. Bodies are first screened for a leading byte order mark and
 * NUL bytes, then parsed to their end. A failure at any point makes the whole call return an error
 * text and no partial rows. Parsing state lives in an object local to the call; the shared tables
 * are constant.
 */
#include "records.hpp"

#include <nlohmann/json.hpp>

#include "strict_json.hpp"

namespace tessolvane_core::cloud {

namespace {

// ---------------------------------------------------------------------------------------------
// A schema-driven decoder over nlohmann's SAX interface. It never builds a document tree: the
// values of skipped members are only counted through, so a hostile body cannot make it allocate
// more than the records it decodes, and deep nesting costs no stack.

struct RecordSpec;

struct FieldSpec {
    const char* name;
    const RecordSpec* map_of = nullptr;  // null: a text field; else an object of such records
};

// The order of `fields` is a contract: index i is the slot in Rec::texts and the position in the
// array form, and the converters further down read texts by that number. Reordering a table
// without its converter would silently swap values. At most one field may be a map, since a Rec
// has room for one.
struct RecordSpec {
    const char* name;
    std::vector<FieldSpec> fields;
};

const RecordSpec kTakeName{"TakeName", {{"take_id"}, {"folder"}, {"name_prefix"}}};
const RecordSpec kArtifactRow{"ArtifactRow", {{"take_id"}, {"kind"}}};
const RecordSpec kKindRow{"KindRow", {{"kind"}}};
const RecordSpec kTakeOrgRow{"TakeOrgRow", {{"organization_id"}}};
const RecordSpec kPresignedUrl{"PresignedUrl", {{"uploadUrl"}, {"key"}, {"contentType"}}};
// `urls` takes index 1, so texts[1] stays empty here and the decoded entries land in Rec::map.
const RecordSpec kPresignResponse{"PresignResponse", {{"expiresAt"}, {"urls", &kPresignedUrl}}};

// One decoded record: its text fields by position, and the one map field's entries if it has one.
struct Rec {
    std::vector<std::string> texts;
    // Set when the key is seen in the object form, or when the value arrives in the array form;
    // end() refuses a record that still has a gap.
    std::vector<bool> have;
    std::unordered_map<std::string, Rec> map;
};

// Sizes both vectors up front, because members of an object may come in any order and are stored
// by index.
Rec new_rec(const RecordSpec& spec) {
    Rec r;
    r.texts.resize(spec.fields.size());
    r.have.resize(spec.fields.size(), false);
    return r;
}

// Keeps a stack of open containers; a callback that returns false makes the parser stop. The state
// is not reset after a parse, so one instance serves one body. The result is in `one` or
// `list_items_`, and counts only if sax_parse returned true.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // top_list: the body is an array of `spec` records; else it is one `spec` record.
    Decoder(const RecordSpec& spec, bool top_list) : top_spec_(spec), top_list_(top_list) {}

    std::optional<Rec> one;  // the result when the body is one record
    std::string error;

    // A null pointer tells scalar() that the value is no string: it passes inside a skipped member
    // and is an error anywhere else.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& val) override { return scalar(&val); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    // Nothing here recurses, but a backend answer nested deeper than any record is refused
    // like every JSON text from outside.
    bool start_object(std::size_t) override { return ++levels_ <= strict_json::MAX_DEPTH ? start(true) : too_deep(); }
    // levels_ counts skipped containers too, so the depth limit also holds inside members that are
    // not decoded.
    bool start_array(std::size_t) override { return ++levels_ <= strict_json::MAX_DEPTH ? start(false) : too_deep(); }

    bool key(string_t& val) override {
        Frame& f = stack_.back();
        if (f.kind == Frame::Skip) return true;
        if (f.kind == Frame::Map) {
            f.map_key = std::move(val);
            return true;
        }
        // RecObj
        f.field = -1;
        // An unknown name leaves field at -1, which makes the next value ignored. Duplicates are
        // refused for known fields only: for KindRow, {"x":1,"x":2,"kind":"a"} decodes, while a
        // second "kind" fails.
        for (std::size_t i = 0; i < f.spec->fields.size(); ++i) {
            if (val == f.spec->fields[i].name) {
                if (f.rec.have[i]) return fail(std::string("duplicate field `") + val + "` in struct " + f.spec->name);
                f.rec.have[i] = true;
                f.field = static_cast<int>(i);
                break;
            }
        }
        return true;
    }

    bool end_object() override { return --levels_, end(); }
    bool end_array() override { return --levels_, end(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    // One open container, except that a skipped member uses a single frame for its whole subtree.
    // The members serve different kinds, as noted beside them; the others keep their defaults.
    struct Frame {
        enum Kind { List, RecObj, RecArr, Map, Skip } kind;
        const RecordSpec* spec = nullptr;  // List: element; RecObj/RecArr: the record; Map: value
        Rec rec;
        int field = -1;         // RecObj: field of the next value (-1: skipped member)
        std::size_t pos = 0;    // RecArr: elements seen
        std::string map_key;    // Map: key of the next value
        std::unordered_map<std::string, Rec> map;  // Map: entries so far
        std::size_t depth = 0;  // Skip: open containers
    };

    // What the next value must be, at the current place.
    enum class Want { Ignore, Text, Record, RecordList, MapOf };

    bool too_deep() { return fail(strict_json::too_deep_message()); }

    // Keeps the first message and returns false, so a callback can stop the parse with `return
    // fail(...)`.
    bool fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
        return false;
    }

    // Determines the wanted value for the value that starts now; `spec` receives its record spec.
    Want want(const RecordSpec*& spec, std::size_t& field) {
        // With no container open, the value that starts now is the body itself.
        if (stack_.empty()) {
            spec = &top_spec_;
            return top_list_ ? Want::RecordList : Want::Record;
        }
        Frame& f = stack_.back();
        switch (f.kind) {
            case Frame::Skip: return Want::Ignore;
            case Frame::List: spec = f.spec; return Want::Record;
            case Frame::Map: spec = f.spec; return Want::Record;
            case Frame::RecObj:
                if (f.field < 0) return Want::Ignore;
                field = static_cast<std::size_t>(f.field);
                break;
            case Frame::RecArr:
                if (f.pos >= f.spec->fields.size()) return Want::Record;  // too many: caught by caller
                field = f.pos;
                break;
        }
        // Reached for record frames only, with `field` a valid index into the spec.
        const FieldSpec& fs = f.spec->fields[field];
        if (fs.map_of) {
            spec = fs.map_of;
            return Want::MapOf;
        }
        return Want::Text;
    }

    // True when a record in array form already has all its fields and another value starts. fail()
    // returns false, hence the negation. Must run before want(), which has no field to name for
    // such a value.
    bool too_many() {
        Frame& f = stack_.back();
        if (f.kind == Frame::RecArr && f.pos >= f.spec->fields.size()) {
            return !fail(std::string("invalid length, expected struct ") + f.spec->name + " with " +
                         std::to_string(f.spec->fields.size()) + " elements");
        }
        return false;
    }

    bool scalar(std::string* text) {
        if (!stack_.empty() && too_many()) return false;
        const RecordSpec* spec = nullptr;
        std::size_t field = 0;
        switch (want(spec, field)) {
            case Want::Ignore:
                return true;
            case Want::Text: {
                if (!text) return fail("invalid type, expected a string");
                Frame& f = stack_.back();
                // The parser allows its string to be moved from, which saves a copy of long texts.
                // For an object, key() has already set `have`.
                f.rec.texts[field] = std::move(*text);
                if (f.kind == Frame::RecArr) {
                    f.rec.have[field] = true;
                    ++f.pos;
                }
                return true;
            }
            case Want::MapOf: return fail("invalid type, expected a map");
            case Want::RecordList: return fail("invalid type, expected a sequence");
            case Want::Record: return fail(std::string("invalid type, expected struct ") + spec->name);
        }
        return false;
    }

    // Opens a frame for an object or array. Trace for a PresignResponse sent as ["t", {"a":
    // ["u","k","c"]}]: the outer array opens a RecArr, "t" fills field 0, the object opens a Map
    // for field 1, and the inner array opens a RecArr for key "a". On closing, that record goes
    // into the map, and the map into the outer record.
    bool start(bool object) {
        if (!stack_.empty() && stack_.back().kind == Frame::Skip) {
            // No frame is pushed within a skipped value; a counter finds its end. For {"a":[1]} it
            // goes 1, 2, 1, 0.
            ++stack_.back().depth;
            return true;
        }
        if (!stack_.empty() && too_many()) return false;
        const RecordSpec* spec = nullptr;
        std::size_t field = 0;
        const Want w = want(spec, field);
        if (!stack_.empty() && stack_.back().kind == Frame::RecArr && w != Want::Ignore) {
            // The position moves on when the container opens, since nothing advances it on
            // closing. The reference is confined to this block: the push_back below may move the
            // frames.
            Frame& f = stack_.back();
            f.rec.have[field] = true;
            ++f.pos;
        }
        Frame nf{};
        switch (w) {
            case Want::Ignore:
                nf.kind = Frame::Skip;
                nf.depth = 1;
                break;
            case Want::Text: return fail("invalid type, expected a string");
            case Want::RecordList:
                if (object) return fail("invalid type, expected a sequence");
                nf.kind = Frame::List;
                nf.spec = spec;
                break;
            case Want::MapOf:
                if (!object) return fail("invalid type, expected a map");
                nf.kind = Frame::Map;
                nf.spec = spec;
                break;
            case Want::Record:
                // Either form is accepted here; the frame kind decides whether fields are matched
                // by name or by position.
                nf.kind = object ? Frame::RecObj : Frame::RecArr;
                nf.spec = spec;
                nf.rec = new_rec(*spec);
                break;
        }
        stack_.push_back(std::move(nf));
        return true;
    }

    // Closes the innermost container: a skipped one is only counted down, while a record must be
    // complete before it is handed to its parent.
    bool end() {
        Frame& f = stack_.back();
        if (f.kind == Frame::Skip) {
            if (--f.depth == 0) stack_.pop_back();
            return true;
        }
        if (f.kind == Frame::RecObj || f.kind == Frame::RecArr) {
            // For ArtifactRow, {"kind":"x"} reports the missing field `take_id`, and ["a"] reports
            // invalid length 1 with 2 elements expected. An empty string counts as present.
            for (std::size_t i = 0; i < f.spec->fields.size(); ++i) {
                if (!f.rec.have[i]) {
                    if (f.kind == Frame::RecArr) {
                        return fail(std::string("invalid length ") + std::to_string(f.pos) + ", expected struct " +
                                    f.spec->name + " with " + std::to_string(f.spec->fields.size()) + " elements");
                    }
                    return fail(std::string("missing field `") + f.spec->fields[i].name + "`");
                }
            }
        }
        // Moved out and popped first, so that deliver() sees the parent on top of the stack.
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        deliver(std::move(done));
        return true;
    }

    // What `done` holds follows from the parent: want() lets a List or Map contain only records,
    // and the one container delivered to a record is its map. Skipped values never come here, as
    // end() drops them itself.
    void deliver(Frame&& done) {
        if (stack_.empty()) {
            // A top-level list has gathered its items in list_items_ already.
            if (done.kind == Frame::RecObj || done.kind == Frame::RecArr) one = std::move(done.rec);
            return;
        }
        Frame& parent = stack_.back();
        switch (parent.kind) {
            case Frame::List:
                list_items_.push_back(std::move(done.rec));
                break;
            case Frame::Map:
                parent.map.insert_or_assign(std::move(parent.map_key), std::move(done.rec));  // later wins
                break;
            case Frame::RecObj:
            case Frame::RecArr:
                parent.rec.map = std::move(done.map);  // the one map field
                break;
            case Frame::Skip:
                break;
        }
    }

public:
    // The list's items are gathered here while the list is open (only the top may be a list).
    std::vector<Rec> list_items_;

private:
    // Held by reference, so the spec must outlive the decoder; the tables above have static
    // lifetime.
    const RecordSpec& top_spec_;
    bool top_list_;
    std::vector<Frame> stack_;
    std::size_t levels_ = 0;
};

// What the JSON reader would misread: it skips a UTF-8 byte order mark itself (only whitespace
// may come first) and stops at a NUL byte (nothing may come after the value).
std::optional<std::string> misread_body(std::string_view body) {
    if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
        static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF) {
        return std::string("expected value at line 1 column 1");
    }
    return strict_json::nul_byte_error(body);
}

Result<std::vector<Rec>, std::string> decode_list(std::string_view body, const RecordSpec& spec) {
    if (auto misread = misread_body(body)) return err(std::move(*misread));
    Decoder d(spec, true);
    // The final `true` is strict mode: anything but whitespace after the value is a parse error.
    const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &d, nlohmann::json::input_format_t::json, true);
    if (!ok) return err(d.error.empty() ? std::string("invalid JSON") : d.error);
    return std::move(d.list_items_);
}

Result<Rec, std::string> decode_one(std::string_view body, const RecordSpec& spec) {
    if (auto misread = misread_body(body)) return err(std::move(*misread));
    Decoder d(spec, false);
    const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &d, nlohmann::json::input_format_t::json, true);
    // The top record is stored only once it has closed with no field missing.
    if (!ok || !d.one) return err(d.error.empty() ? std::string("invalid JSON") : d.error);
    return std::move(*d.one);
}

// Counts the elements of a top-level array without keeping any of them.
class ArrayCounter final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::size_t count = 0;
    std::string error;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // value() runs first, so a container is counted as an element of its parent before depth_
    // grows.
    bool start_object(std::size_t) override { return value() && deeper(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return value() && deeper();
    }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    bool deeper() {
        if (depth_ >= strict_json::MAX_DEPTH) {
            error = strict_json::too_deep_message();
            return false;
        }
        ++depth_;
        return true;
    }
    // Counts at depth 1 only: [1,{"a":[2,3]},[]] gives 3, because 2 and 3 sit at depth 3. At depth
    // 0 the body is no array and is refused.
    bool value() {
        if (depth_ == 0) {
            error = "invalid type, expected a sequence";
            return false;
        }
        if (depth_ == 1) ++count;
        return true;
    }
    std::size_t depth_ = 0;
};

// Reads the slots in the field order of kPresignedUrl.
PresignedUrl to_presigned_url(Rec&& r) {
    return {std::move(r.texts[0]), std::move(r.texts[1]), std::move(r.texts[2])};
}

// Keeps the order of the rows, and fails as a whole if one row does not decode. `make` may take
// the texts by position, because a decoded Rec has a slot for each field of its spec. An empty
// array gives an empty vector, not an error.
template <class T, class F>
Result<std::vector<T>, std::string> decode_rows(std::string_view body, const RecordSpec& spec, F&& make) {
    auto recs = decode_list(body, spec);
    if (!recs) return err(std::move(recs.error()));
    std::vector<T> out;
    out.reserve(recs.value().size());
    for (auto& r : recs.value()) out.push_back(make(std::move(r)));
    return out;
}

}  // namespace

Result<std::vector<TakeName>, std::string> decode_take_names(std::string_view body) {
    return decode_rows<TakeName>(body, kTakeName, [](Rec&& r) {
        return TakeName{std::move(r.texts[0]), std::move(r.texts[1]), std::move(r.texts[2])};
    });
}

Result<std::vector<ArtifactRow>, std::string> decode_artifact_rows(std::string_view body) {
    return decode_rows<ArtifactRow>(body, kArtifactRow,
                                    [](Rec&& r) { return ArtifactRow{std::move(r.texts[0]), std::move(r.texts[1])}; });
}

Result<std::vector<KindRow>, std::string> decode_kind_rows(std::string_view body) {
    return decode_rows<KindRow>(body, kKindRow, [](Rec&& r) { return KindRow{std::move(r.texts[0])}; });
}

Result<std::vector<TakeOrgRow>, std::string> decode_take_org_rows(std::string_view body) {
    return decode_rows<TakeOrgRow>(body, kTakeOrgRow, [](Rec&& r) { return TakeOrgRow{std::move(r.texts[0])}; });
}

Result<PresignResponse, std::string> decode_presign_response(std::string_view body) {
    auto rec = decode_one(body, kPresignResponse);
    if (!rec) return err(std::move(rec.error()));
    PresignResponse out;
    out.expires_at = std::move(rec.value().texts[0]);
    // The key is copied because map keys are const; the record is moved. A kind sent twice has
    // already been reduced to its last entry.
    for (auto& [kind, r] : rec.value().map) out.urls.emplace(kind, to_presigned_url(std::move(r)));
    return out;
}

Result<std::size_t, std::string> count_array_elements(std::string_view body) {
    if (auto misread = misread_body(body)) return err(std::move(*misread));
    ArrayCounter c;
    // The elements are still parsed in full, so malformed JSON within one fails the count.
    const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &c, nlohmann::json::input_format_t::json, true);
    if (!ok) return err(c.error.empty() ? std::string("invalid JSON") : c.error);
    return c.count;
}

std::string take_artifact_insert_json(const TakeArtifactInsert& row) {
    // nlohmann's object keeps its members in a std::map: ascending byte order of the names.
    auto opt = [](const std::optional<std::uint32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    // The order written here does not matter: the output starts with content_type and ends with
    // width. A pair list becomes an object because each entry is a two-element list starting with
    // a string.
    nlohmann::json j = {
        {"take_id", std::string(row.take_id)},
        {"organization_id", std::string(row.organization_id)},
        {"kind", std::string(row.kind)},
        {"filename", std::string(row.filename)},
        {"content_type", std::string(row.content_type)},
        {"size", row.size},
        {"width", opt(row.width)},
        {"height", opt(row.height)},
        {"duration_ms", opt(row.duration_ms)},
    };
    // Indent -1 gives one line without spaces. With `replace`, invalid UTF-8, say in a file name,
    // becomes U+FFFD; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessolvane_core::cloud
