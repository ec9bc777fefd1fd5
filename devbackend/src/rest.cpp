// The data API: PostgREST's URL grammar, Prefer semantics and error bodies over the SQLite file,
// with the row-level rule that a user sees only takes of organizations they belong to.
#include "jwt.hpp"
#include "respond.hpp"
#include "server.hpp"
#include "util.hpp"

#include <algorithm>
#include <set>

namespace devbackend {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Uuid and the two integer types are validated and normalized when a value is read; Text and
// Timestamptz values pass through as plain text.
enum class Type { Text, Uuid, Int8, Int4, Timestamptz };

// The updatable flag restricts PATCH only; a POST may name any column of the table.
struct Column {
  std::string name;
  Type type;
  bool not_null;
  bool updatable;
};

// The order of cols is the order of the fields in an answer to select=*, and pk is what
// on_conflict is compared with.
struct Table {
  std::string name;
  std::vector<Column> cols;
  std::vector<std::string> pk;
  bool writable;

  // The match is exact, letter case included, and an unknown name gives null. Column names from a
  // request enter SQL only after they have been found here. The pointer refers into cols and lives
  // as long as the table does.
  const Column* find(const std::string& n) const {
    for (auto& c : cols)
      if (c.name == n) return &c;
    return nullptr;
  }
};

// With writable false, a POST or PATCH to this table is refused with 42501 before its body is
// read.
const Table kTakes{"takes",
                   {{"id", Type::Text, true, false},
                    {"organization_id", Type::Uuid, true, false},
                    {"folder", Type::Text, false, false},
                    {"name_prefix", Type::Text, false, false},
                    {"created_at", Type::Timestamptz, true, false}},
                   {"id"},
                   false};

// The insert code in Backend::rest names take_id, kind and the primary key constraint of this
// table directly, so making a second table writable takes more than setting its flag.
const Table kArtifacts{"take_artifacts",
                       {{"take_id", Type::Text, true, false},
                        {"organization_id", Type::Uuid, true, false},
                        {"kind", Type::Text, true, false},
                        {"filename", Type::Text, false, true},
                        {"content_type", Type::Text, false, true},
                        {"size", Type::Int8, false, true},
                        {"width", Type::Int4, false, true},
                        {"height", Type::Int4, false, true},
                        {"duration_ms", Type::Int4, false, true},
                        {"r2_key", Type::Text, false, true},
                        {"created_at", Type::Timestamptz, true, false}},
                       {"take_id", "kind"},
                       true};

// Other tables of the database, such as memberships, which the row-level rule queries, yield null
// here and so end in a 404.
const Table* table_named(const std::string& name) {
  if (name == kTakes.name) return &kTakes;
  if (name == kArtifacts.name) return &kArtifacts;
  return nullptr;
}

// Thrown by fail() at any depth and turned into the answer by the handler at the end of
// Backend::rest. Backend::rpc has no handler of its own and relies on being called inside that try
// block.
struct RestError {
  int status;
  std::string code;
  std::string message;
  std::string details;
  std::string hint;
};

// Being noreturn, it lets a caller use a looked-up pointer right after the null test, and lets a
// function with a result end in a call to it.
[[noreturn]] void fail(int status, std::string code, std::string message, std::string details = {},
                       std::string hint = {}) {
  throw RestError{status, std::move(code), std::move(message), std::move(details), std::move(hint)};
}

const char* type_name(Type t) {
  switch (t) {
    case Type::Uuid: return "uuid";
    case Type::Int8: return "bigint";
    case Type::Int4: return "integer";
    case Type::Timestamptz: return "timestamp with time zone";
    default: return "text";
  }
}

// The digits are checked by hand because stoll stops quietly at the first other character: "12a"
// is refused with 22P02 and not read as 12. Messages quote the text as sent, before trimming.
json parse_integer(const Column& c, const std::string& text) {
  std::string t = trim(text);
  // Skips one sign. A lone "-" leaves i equal to the length, which the next line counts as having
  // no digits.
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  bool digits = i < t.size() && std::all_of(t.begin() + long(i), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits) fail(400, "22P02", std::string("invalid input syntax for type ") + type_name(c.type) + ": \"" + text + "\"");
  try {
    // After the digit check only overflow can make stoll throw. 3000000000 fits bigint but is
    // refused for integer; the RestError that fail() throws here is not an out_of_range, so it
    // passes the handler below untouched.
    long long v = std::stoll(t);
    if (c.type == Type::Int4 && (v < INT32_MIN || v > INT32_MAX))
      fail(400, "22003", "value \"" + text + "\" is out of range for type integer");
    return v;
  } catch (const std::out_of_range&) {
    fail(400, "22003", "value \"" + text + "\" is out of range for type " + type_name(c.type));
  }
}

// A filter operand or body text as the column's type reads it.
json text_value(const Column& c, const std::string& text) {
  switch (c.type) {
    // Lowered so that two spellings of one uuid that differ only in letter case are bound as the
    // same text.
    case Type::Uuid:
      if (!is_uuid(text)) fail(400, "22P02", "invalid input syntax for type uuid: \"" + text + "\"");
      return lower(text);
    case Type::Int8:
    case Type::Int4: return parse_integer(c, text);
    default: return text;
  }
}

// A JSON body member as the column's type reads it.
json body_value(const Column& c, const json& v) {
  // Null passes for every type; whether the column accepts it is for the caller to check
  // afterwards.
  if (v.is_null()) return nullptr;
  // A string is read like a filter operand, so "42" is accepted for an integer column.
  if (v.is_string()) return text_value(c, v.get<std::string>());
  if (c.type == Type::Int8 || c.type == Type::Int4) {
    // Going through the text form shares the range checks: an unsigned number beyond the int64
    // range prints as digits that parse_integer refuses with 22003. A number with a fraction falls
    // to the next line instead.
    if (v.is_number_integer() || v.is_number_unsigned()) return parse_integer(c, v.dump());
    fail(400, "22P02", std::string("invalid input syntax for type ") + type_name(c.type) + ": \"" + v.dump() + "\"");
  }
  if (c.type == Type::Uuid) fail(400, "22P02", "invalid input syntax for type uuid: \"" + v.dump() + "\"");
  return v.dump();  // numbers, booleans, arrays, objects become their JSON text in a text column
}

// Splits at sep outside parentheses and double quotes: a,(b,c),"d,e" gives three pieces. Quotes
// and backslashes stay in the pieces for the caller to strip. Empty pieces are kept, so "a,,b"
// gives three and an empty text gives one empty piece; the result is never an empty vector.
std::vector<std::string> split_top(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash carries the next character along, so an escaped quote does not
      // end the quoted part.
      if (c == '\\' && i + 1 < s.size()) {
        cur += c;
        cur += s[++i];
        continue;
      }
      if (c == '"') quoted = false;
      cur += c;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == sep && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The items of "(a,b,"c,d")": double quotes protect reserved characters, backslash escapes.
std::vector<std::string> in_list(const std::string& operand, const std::string& whole) {
  // The reported column is where the operand begins, counted from one: in "in.5" the whole has 4
  // characters and the operand 1, which gives 4 - 1 + 1 = 4.
  if (operand.size() < 2 || operand.front() != '(' || operand.back() != ')')
    fail(400, "PGRST100", "\"failed to parse filter (" + whole + ")\" (line 1, column " +
                              std::to_string(whole.size() - operand.size() + 1) + ")",
         "unexpected \"" + operand.substr(0, 1) + "\" expecting \"(\"");
  std::string inner = operand.substr(1, operand.size() - 2);
  std::vector<std::string> items;
  // "()" is a list without items; split_top would turn the empty text into one empty item.
  if (inner.empty()) return items;
  for (auto& raw : split_top(inner, ',')) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      std::string v;
      for (size_t i = 1; i + 1 < raw.size(); ++i) {
        // The bound stops short of the closing quote, so a backslash just before it is kept as a
        // character and does not pull the quote into the value.
        if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
        v += raw[i];
      }
      items.push_back(v);
    } else {
      items.push_back(raw);
    }
  }
  return items;
}

// A Postgres LIKE pattern ('%' any text, '_' one character, backslash escapes) as an SQLite GLOB
// pattern ('*', '?', and brackets around a character meant literally).
std::string like_to_glob(const std::string& pattern) {
  // For example, a\_b% becomes a_b* because the escaped underscore is literal, and [x]_ becomes
  // [[]x]?. A closing bracket needs no wrapping, as GLOB reads it literally when no set is open.
  std::string out;
  auto literal = [&](char c) {
    if (c == '*' || c == '?' || c == '[') out += std::string("[") + c + "]";
    else out += c;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) literal(pattern[++i]);
    else if (c == '%') out += '*';
    else if (c == '_') out += '?';
    else literal(c);
  }
  return out;
}

// The statements put "WHERE 1" in front, so each clause can begin with AND and an empty where is
// valid too. The params must stay in the order of the question marks in where.
struct Query {
  std::string where;             // " AND ..." clauses
  std::vector<json> params;
};

// One "column=[not.]op.operand" filter as SQL over a whitelisted column, values bound.
void add_filter(Query& q, const Table& t, const std::string& name, const std::string& value) {
  const Column* c = t.find(name);
  if (!c) fail(400, "42703", "column " + t.name + "." + name + " does not exist");
  std::string rest = value;
  bool negate = false;
  if (rest.rfind("not.", 0) == 0) {
    negate = true;
    rest = rest.substr(4);
  }
  // Only the first dot separates operator and operand, so eq.a.b compares with "a.b".
  size_t dot = rest.find('.');
  std::string op = dot == std::string::npos ? rest : rest.substr(0, dot);
  std::string operand = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
  static const std::set<std::string> kOps{"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "in", "is"};
  if (dot == std::string::npos || !kOps.count(op))
    fail(400, "PGRST100", "\"failed to parse filter (" + value + ")\" (line 1, column 1)",
         "unexpected \"" + value.substr(0, 1) + "\" expecting an operator");

  const std::string col = "\"" + c->name + "\"";
  std::string sql;
  if (op == "is") {
    std::string v = lower(operand);
    if (v == "null") sql = col + " IS NULL";
    else if (v == "not_null") sql = col + " IS NOT NULL";
    else if (v == "true" || v == "false" || v == "unknown")
      fail(400, "42804", std::string("argument of IS ") + (v == "unknown" ? "UNKNOWN" : v == "true" ? "TRUE" : "FALSE") +
                             " must be type boolean, not type " + type_name(c->type));
    else
      fail(400, "PGRST100", "\"failed to parse filter (" + value + ")\" (line 1, column 4)",
           "unexpected \"" + operand.substr(0, 1) + "\" expecting null or trilean value (unknown, true, false)");
  } else if (op == "in") {
    // The whole list is bound as one JSON text that json_each unpacks, so a single placeholder
    // serves any number of items. An empty list matches no row.
    json arr = json::array();
    for (auto& item : in_list(operand, value)) arr.push_back(text_value(*c, item));
    sql = col + " IN (SELECT value FROM json_each(?))";
    q.params.push_back(json_text(arr));
  } else if (op == "like" || op == "ilike") {
    // '*' stands for '%' in URLs; backslash escapes, as in Postgres. `like` tells capitals from
    // small letters (SQLite's LIKE does not, its GLOB does); `ilike` does not.
    std::string pattern = operand;
    std::replace(pattern.begin(), pattern.end(), '*', '%');
    // Counts the backslashes at the end. An even number is made of escaped pairs; with an odd
    // number the last one has nothing left to escape.
    size_t escapes = 0;
    for (size_t i = pattern.size(); i > 0 && pattern[i - 1] == '\\'; --i) ++escapes;
    if (escapes % 2 == 1) fail(400, "22025", "LIKE pattern must not end with escape character");
    if (op == "like") {
      sql = col + " GLOB ?";
      q.params.push_back(like_to_glob(pattern));
    } else {
      // SQLite's LIKE has no escape character unless ESCAPE names one, so without it the
      // backslashes in the pattern would match themselves.
      sql = "lower(" + col + ") LIKE lower(?) ESCAPE '\\'";
      q.params.push_back(pattern);
    }
  } else {
    static const std::map<std::string, std::string> kCmp{{"eq", "="}, {"neq", "<>"}, {"gt", ">"},
                                                          {"gte", ">="}, {"lt", "<"},  {"lte", "<="}};
    // The operators left for this branch are the six keys of kCmp, so at() finds its entry. One
    // added to kOps needs an entry there or a branch above, or at() throws.
    sql = col + " " + kCmp.at(op) + " ?";
    q.params.push_back(text_value(*c, operand));
  }
  // The parentheses make NOT cover the whole test. A comparison with NULL is neither true nor
  // false in SQL, so a row whose column is null matches neither eq.x nor not.eq.x.
  q.where += negate ? " AND NOT (" + sql + ")" : " AND (" + sql + ")";
}

struct Selected {
  std::string key;  // output name (alias or column)
  const Column* col;
};

// Gives the output fields in the order asked for. The column pointers refer into t, so the result
// must not outlive the table.
std::vector<Selected> parse_select(const Table& t, const std::string& select) {
  std::vector<Selected> out;
  if (select.empty() || select == "*") {
    for (auto& c : t.cols) out.push_back({c.name, &c});
    return out;
  }
  for (auto item : split_top(select, ',')) {
    item = trim(item);
    if (item == "*") {
      for (auto& c : t.cols) out.push_back({c.name, &c});
      continue;
    }
    // A parenthesis means an embedded relation, as in orgs(name). None is supported, so the text
    // before it is reported as the relation that was not found.
    if (item.find('(') != std::string::npos) {
      std::string rel = item.substr(0, item.find('('));
      fail(400, "PGRST200", "Could not find a relationship between '" + t.name + "' and '" + rel + "' in the schema cache",
           "Searched for a foreign key relationship between '" + t.name + "' and '" + rel +
               "' in the schema 'public', but no matches were found.");
    }
    std::string alias, name = item;
    size_t colon = item.find(':');
    // A single colon sets off an alias while a double one begins a cast. For n:size::text the
    // first colon is single, which gives the alias n and the name size::text, cut to size below.
    // For size::text there is no alias and the output key is size.
    if (colon != std::string::npos && item.compare(colon, 2, "::") != 0) {
      alias = item.substr(0, colon);
      name = item.substr(colon + 1);
    }
    if (name.find("::") != std::string::npos) name = name.substr(0, name.find("::"));  // casts are ignored
    const Column* c = t.find(name);
    if (!c) fail(400, "42703", "column " + t.name + "." + name + " does not exist");
    out.push_back({alias.empty() ? name : alias, c});
  }
  return out;
}

// ordered_json keeps the keys in the order of sel. A key that was selected twice appears once,
// holding the later column's value.
ordered_json project(const std::vector<Row>& rows, const std::vector<Selected>& sel) {
  ordered_json arr = ordered_json::array();
  for (auto& r : rows) {
    ordered_json o = ordered_json::object();
    for (auto& s : sel) o[s.key] = r.contains(s.col->name) ? r[s.col->name] : ordered_json(nullptr);
    arr.push_back(std::move(o));
  }
  return arr;
}

// Statements fetch the full set of columns whatever select names, and project() narrows the rows
// later. That is why the Location header can use take_id and kind even when the client did not
// select them.
std::string all_columns(const Table& t) {
  std::string s;
  for (auto& c : t.cols) s += (s.empty() ? "\"" : ", \"") + c.name + "\"";
  return s;
}

struct Prefer {
  std::string ret = "minimal";
  std::string resolution;
  bool missing_default = false;
  bool count_exact = false;
  bool strict = false;
  std::vector<std::string> unknown;
};

// Reads repeated Prefer headers as one list; for return, resolution and handling the last value
// wins. Unknown tokens are only collected in the loop and judged after it, since handling=strict
// may follow them.
Prefer parse_prefer(const httplib::Request& req) {
  Prefer p;
  for (size_t i = 0, n = req.get_header_value_count("Prefer"); i < n; ++i) {
    for (auto& tok : split_top(req.get_header_value("Prefer", i), ',')) {
      std::string t = trim(tok);
      if (t.empty()) continue;
      // The offsets 7 and 11 skip "return=" and "resolution=". Planned and estimated counts are
      // treated like exact ones and get a real count.
      if (t == "return=representation" || t == "return=minimal" || t == "return=headers-only") p.ret = t.substr(7);
      else if (t == "resolution=ignore-duplicates" || t == "resolution=merge-duplicates") p.resolution = t.substr(11);
      else if (t == "missing=default") p.missing_default = true;
      else if (t == "count=exact" || t == "count=planned" || t == "count=estimated") p.count_exact = true;
      else if (t == "handling=strict") p.strict = true;
      else if (t == "handling=lenient") p.strict = false;
      else p.unknown.push_back(t);
    }
  }
  if (p.strict && !p.unknown.empty()) {
    std::string list;
    for (auto& u : p.unknown) list += (list.empty() ? "" : ", ") + u;
    fail(400, "PGRST122", "Invalid preferences given with handling=strict", "Invalid preferences: " + list);
  }
  return p;
}

// These names are not read as column filters, nor as function arguments in rpc(). A table column
// with one of these names could not be filtered on.
bool is_reserved(const std::string& k) {
  return k == "select" || k == "order" || k == "limit" || k == "offset" || k == "on_conflict" || k == "columns" ||
         k == "apikey";
}

// The URL's text reaches the database as text: bytes that are not UTF-8 are refused as Postgres
// refuses them (22021, which PostgREST answers 400), naming the bytes rather than echoing them.
void require_utf8(std::string_view text) {
  // The result holds the position and the length of the offending bytes. The loop prints that many
  // as hex: the bytes c3 28 would read "0xc3 0x28".
  auto bad = invalid_utf8(text);
  if (!bad) return;
  static const char digits[] = "0123456789abcdef";
  std::string bytes;
  for (size_t i = 0; i < bad->second; ++i) {
    auto b = uint8_t(text[bad->first + i]);
    bytes += std::string(i ? " 0x" : "0x") + digits[b >> 4] + digits[b & 15];
  }
  fail(400, "22021", "invalid byte sequence for encoding \"UTF8\": " + bytes);
}

// Offsets and limits are clamped to this, which keeps their sums clear of overflow.
constexpr int64_t kBeyondAnyTable = INT64_MAX / 4;

// The data API's Range request header in items, "first-last" or "first-"; any other form reads as
// no range (the Range-Unit header is not looked at).
struct ItemRange {
  int64_t first = 0;
  std::optional<int64_t> last;
};

// "0-9" gives first 0 and last 9, and "5-" leaves last open. "-5" has no first number and
// "bytes=0-9" has other characters before the dash, so both read as no range.
std::optional<ItemRange> parse_item_range(const std::string& v) {
  size_t dash = v.find('-');
  auto number = [](std::string_view d) -> std::optional<int64_t> {
    if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Any 18 digits fit in an int64_t, so longer text goes straight to the clamp before stoll
    // could throw.
    if (d.size() > 18) return kBeyondAnyTable;
    return std::min<int64_t>(std::stoll(std::string(d)), kBeyondAnyTable);
  };
  if (dash == std::string::npos) return std::nullopt;
  auto first = number(std::string_view(v).substr(0, dash));
  if (!first) return std::nullopt;
  std::string_view tail = std::string_view(v).substr(dash + 1);
  if (tail.empty()) return ItemRange{*first, std::nullopt};
  auto last = number(tail);
  if (!last) return std::nullopt;
  return ItemRange{*first, *last};
}

std::string content_range(int64_t offset, size_t n, std::optional<int64_t> total) {
  std::string t = total ? std::to_string(*total) : "*";
  if (n == 0) return "*/" + t;
  return std::to_string(offset) + "-" + std::to_string(offset + int64_t(n) - 1) + "/" + t;
}

}  // namespace

// An empty optional means the refusal is already written to res and the caller has only to return.
// An unchanged Caller stands for the anonymous role: a missing header, another scheme, the API key
// and a token with the role anon all lead there.
std::optional<Caller> Backend::rest_caller(const httplib::Request& req, httplib::Response& res) {
  Caller caller;
  if (!req.has_header("Authorization")) return caller;  // the anonymous role
  std::string h = req.get_header_value("Authorization");
  // Taking substr(0, 6) of a shorter text is allowed, and once the scheme has matched there are at
  // least six characters, so substr(6) is in range as well.
  if (lower(h.substr(0, 6)) != "bearer") return caller;
  std::string token = trim(h.substr(6));
  // The API key itself as the bearer token (what a client without a session sends): the
  // project's anon key, signed by the hosted project and not by this emulator, runs as anon.
  if (constant_time_equal(token, cfg_.api_key)) return caller;

  auto refuse = [&](int status, const std::string& code, const std::string& message, const std::string& details) {
    res.set_header("WWW-Authenticate",
                   "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
    pgrst_error(res, status, code, message, details);
    return std::nullopt;
  };
  // With 30 seconds of leeway a token is still accepted shortly after its exp. An aud claim must
  // name "authenticated".
  auto v = jwt::verify_hs256(token, cfg_.jwt_secret, now_seconds(), 30, "authenticated");
  if (!v.ok) return refuse(401, v.code, v.message, v.details);
  std::string role = v.claims.value("role", std::string("anon"));
  if (role == "anon") return caller;
  // This role gets no organization clause in rest() or rpc() and passes over the membership tests
  // on insert.
  if (role == "service_role") {
    caller.role = Caller::Role::Service;
    return caller;
  }
  if (role != "authenticated") return refuse(401, "22023", "role \"" + role + "\" does not exist", {});
  caller.role = Caller::Role::Authenticated;
  caller.user_id = v.claims.value("sub", std::string());
  caller.email = v.claims.value("email", std::string());
  return caller;
}

// Preflight requests and the bare root are answered before any token is looked at. After that come
// the caller, the table, the filters and the select list, all shared by the methods, and only then
// the branch for reading, inserting or updating.
void Backend::rest(const httplib::Request& req, httplib::Response& res, Reader reader) {
  // The size test keeps substr from getting a start beyond the end: "/rest/v1" has only eight
  // characters.
  std::string rest_path = req.path.size() > 9 ? req.path.substr(9) : std::string();  // after "/rest/v1/"
  if (req.method == "OPTIONS") {
    res.set_header("Allow", "OPTIONS,GET,HEAD,POST,PATCH");
    res.status = 200;
    return;
  }
  if (rest_path.empty()) {
    send_json(res, 200, std::string(R"({"swagger":"2.0","info":{"title":"tarsk-devbackend data API"}})"));
    return;
  }
  auto caller = rest_caller(req, res);
  if (!caller) return;
  // A missing privilege is 401 for an anonymous caller, for whom signing in may help, and 403 for
  // one already identified.
  const int denied_status = caller->role == Caller::Role::Anon ? 401 : 403;

  try {
    require_utf8(rest_path);
    // Names and values are all checked before the first is used, since they end up in bound values
    // and in error messages.
    for (auto& [k, v] : target_query(req.target)) {
      require_utf8(k);
      require_utf8(v);
    }
    // Has to come before the slash test below, which would refuse a function's path as invalid.
    if (rest_path.rfind("rpc/", 0) == 0) return rpc(req, res, reader, rest_path.substr(4), *caller);
    if (rest_path.find('/') != std::string::npos)
      fail(404, "PGRST125", "Invalid path specified in request URL");
    const Table* t = table_named(rest_path);
    if (!t) fail(404, "PGRST205", "Could not find the table 'public." + rest_path + "' in the schema cache");

    // Row-level rule: rows of the caller's organizations only.
    Query q;
    // An anonymous read succeeds with no rows instead of failing. This rule goes into q before any
    // filter, so its parameter is also the first.
    if (caller->role == Caller::Role::Anon) q.where = " AND 0";
    else if (caller->role == Caller::Role::Authenticated) {
      q.where = " AND \"organization_id\" IN (SELECT organization_id FROM memberships WHERE user_id = ?)";
      q.params.push_back(caller->user_id);
    }
    std::string select, order, on_conflict;
    // Optional so that absent differs from empty or zero: limit=0 asks for no rows, and an empty
    // columns= is refused with a 400.
    std::optional<std::string> columns;
    std::optional<int64_t> limit;
    int64_t offset = 0;
    for (auto& [k, v] : target_query(req.target)) {
      if (k == "select") select = v;
      else if (k == "order") order = v;
      else if (k == "on_conflict") on_conflict = v;
      else if (k == "columns") columns = v;
      else if (k == "limit" || k == "offset") {
        // A made-up bigint column lends parse_integer its wording, so limit=abc fails with the
        // same 22P02 as a bad bigint filter.
        Column num{k, Type::Int8, false, false};
        int64_t n = parse_integer(num, v).get<int64_t>();
        if (n < 0) fail(400, "PGRST100", "\"failed to parse " + k + " (" + v + ")\"");
        n = std::min(n, kBeyondAnyTable);
        if (k == "limit") limit = n;
        else offset = n;
      } else if (k == "or" || k == "and" || k == "not.or" || k == "not.and")
        fail(400, "PGRST100", "\"failed to parse logic tree (" + v + ")\"", "logic trees are not emulated");
      else if (!is_reserved(k))
        add_filter(q, *t, k, v);
    }
    // Parsed before the method is looked at, so a bad select or a strict Prefer fails a write
    // before anything is stored.
    auto sel = parse_select(*t, select);
    Prefer prefer = parse_prefer(req);

    if (req.method == "GET" || req.method == "HEAD") {
      // The rows asked for: limit/offset, narrowed by a Range header on GET (PostgREST reads it
      // on GET only).
      int64_t first = offset;
      std::optional<int64_t> last;
      // The bound is inclusive: offset 20 with limit 10 ends at 29. A limit of 0 ends one before
      // the offset, which becomes LIMIT 0 further down.
      if (limit) last = offset + *limit - 1;
      if (req.method == "GET") {
        if (auto range = parse_item_range(req.get_header_value(kItemRangeHeader))) {
          if (range->last && *range->last < range->first)
            fail(416, "PGRST103", "Requested range not satisfiable",
                 "The lower boundary must be lower than or equal to the upper boundary in the Range header.");
          // Keeps the overlap of the two windows: offset 5 with limit 10 covers items 5 to 14, and
          // a Range of 0-9 narrows that to 5 to 9.
          first = std::max(first, range->first);
          if (range->last) last = last ? std::min(*last, *range->last) : *range->last;
        }
      }
      std::string sql = "SELECT " + all_columns(*t) + " FROM \"" + t->name + "\" WHERE 1" + q.where;
      std::optional<int64_t> total;
      // Uses the same clauses and values as the page but no limit, so the total covers all the
      // matching rows this caller may see.
      if (prefer.count_exact)
        total = db_.query("SELECT count(*) AS n FROM \"" + t->name + "\" WHERE 1" + q.where, q.params)[0]["n"]
                    .get<int64_t>();
      if (!order.empty()) {
        std::string clause;
        for (auto& term : split_top(order, ',')) {
          // A term reads like size.desc.nullslast. There is at least one part even for an empty
          // term, so parts[0] exists; an empty name then fails the column lookup.
          auto parts = split_top(term, '.');
          const Column* c = t->find(parts[0]);
          if (!c) fail(400, "42703", "column " + t->name + "." + parts[0] + " does not exist");
          // Postgres puts NULLs last in ascending order and first in descending order (SQLite
          // the other way round) unless told.
          std::string dir = " ASC", nulls;
          for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "desc") dir = " DESC";
            else if (parts[i] == "asc") dir = " ASC";
            else if (parts[i] == "nullsfirst") nulls = " NULLS FIRST";
            else if (parts[i] == "nullslast") nulls = " NULLS LAST";
            else fail(400, "PGRST100", "\"failed to parse order (" + order + ")\"");
          }
          if (nulls.empty()) nulls = dir == " DESC" ? " NULLS FIRST" : " NULLS LAST";
          clause += (clause.empty() ? " ORDER BY \"" : ", \"") + c->name + "\"" + dir + nulls;
        }
        sql += clause;
      } else {
        // A fixed order is needed for pages cut by limit and offset to fit together. It also means
        // a table created WITHOUT ROWID could not be read here.
        sql += " ORDER BY rowid";
      }
      // A copy, so that limit and offset follow the filter values in the order of the
      // placeholders.
      auto params = q.params;
      sql += " LIMIT ? OFFSET ?";
      // SQLite takes a negative LIMIT as no limit, which is what -1 asks for. The clamp to 0 keeps
      // an empty overlap from meaning the same: offset 20 with a Range of 0-9 gives 9 - 20 + 1 =
      // -10.
      params.push_back(last ? std::max<int64_t>(*last - first + 1, 0) : -1);
      params.push_back(first);
      auto rows = db_.query(sql, params);
      // With a count: an offset past the total is refused, a part of the rows is 206.
      if (total && first > *total)
        fail(416, "PGRST103", "Requested range not satisfiable",
             "An offset of " + std::to_string(first) + " was requested, but there are only " + std::to_string(*total) +
                 " rows.");
      ordered_json out = project(rows, sel);
      res.set_header("Content-Range", content_range(first, rows.size(), total));
      const int status = total && int64_t(rows.size()) < *total ? 206 : 200;
      // This media type asks for a bare object in place of an array. The number of rows is tested
      // first, so out[0] exists when it is sent.
      if (req.get_header_value("Accept") == "application/vnd.pgrst.object+json") {
        if (rows.size() != 1)
          fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
               "The result contains " + std::to_string(rows.size()) + " rows");
        return send_json(res, status, out[0], "application/vnd.pgrst.object+json; charset=utf-8");
      }
      return send_json(res, status, out);
    }

    if (req.method == "POST" || req.method == "PATCH") {
      if (!t->writable) fail(denied_status, "42501", "permission denied for table " + t->name);
      std::string raw;
      bool too_large = false;
      if (!read_json_body(req, res, reader, raw, too_large)) {
        return send_json(res, 413, std::string(R"({"message":"Request Entity Too Large"})"), "application/json");
      }
      json body = parse_json(raw);
      // A bare number or string is valid JSON but is refused too, since a row has to be an object.
      if (body.is_discarded() || (!body.is_object() && !body.is_array()))
        fail(400, "PGRST102", "Empty or invalid json");

      std::vector<std::string> applied;
      if (req.method == "POST") {
        // A lone object is wrapped so that one loop serves both forms of body.
        json rows = body.is_array() ? body : json::array({body});
        // The columns written: those named by ?columns= (other keys of the rows are ignored,
        // missing ones are null or their default), else the first row's keys, which every row
        // must then have.
        std::vector<std::string> cols;
        if (columns) {
          for (auto& item : split_top(*columns, ',')) {
            std::string name = trim(item);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            if (name.empty()) fail(400, "PGRST100", "\"failed to parse columns parameter (" + *columns + ")\"");
            // A repeated name is kept once, so that each column gets a single placeholder and
            // value.
            if (std::find(cols.begin(), cols.end(), name) == cols.end()) cols.push_back(name);
          }
        } else if (!rows.empty()) {
          if (!rows[0].is_object()) fail(400, "PGRST102", "All object keys must match");
          for (auto& [k, v] : rows[0].items()) cols.push_back(k);
        }
        for (auto& k : cols)
          if (!t->find(k))
            fail(400, "PGRST204", "Could not find the '" + k + "' column of '" + t->name + "' in the schema cache");
        std::set<std::string> colset(cols.begin(), cols.end());
        for (auto& r : rows) {
          if (!r.is_object()) fail(400, "PGRST102", "All object keys must match");
          if (columns) continue;
          // An object's keys are unique, so an equal count together with every key being known
          // means the sets are equal.
          if (r.size() != colset.size()) fail(400, "PGRST102", "All object keys must match");
          for (auto& [k, v] : r.items())
            if (!colset.count(k)) fail(400, "PGRST102", "All object keys must match");
        }
        if (!on_conflict.empty()) {
          // Compared as sets, so "kind, take_id" names the primary key just as "take_id,kind"
          // does.
          auto target = split_top(on_conflict, ',');
          std::set<std::string> ts;
          for (auto& c : target) ts.insert(trim(c));
          if (ts != std::set<std::string>(t->pk.begin(), t->pk.end()))
            fail(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT specification");
        }

        // One transaction spans all the rows and is committed after the last; a row refused midway
        // throws past commit().
        Transaction tx(db_);
        std::vector<Row> inserted;
        bool any_new = false;
        for (auto& r : rows) {
          std::vector<std::string> names;
          std::vector<json> values;
          std::map<std::string, json> row;
          for (auto& k : cols) {
            // Leaving the column out of the INSERT lets the table's default apply. Without
            // missing=default the next line writes an explicit null instead.
            if (!r.contains(k) && prefer.missing_default) continue;
            json v = r.contains(k) ? body_value(*t->find(k), r[k]) : json(nullptr);
            names.push_back(k);
            values.push_back(v);
            row[k] = v;
          }
          // Gives the converted value, or null for a column that was not sent, so the checks below
          // see what would be stored and not the raw body.
          auto val = [&](const char* k) { return row.count(k) ? row[k] : json(nullptr); };
          // Row-level check first, then constraints, as the database orders them.
          if (caller->role == Caller::Role::Anon)
            fail(401, "42501", "new row violates row-level security policy for table \"" + t->name + "\"");
          if (caller->role == Caller::Role::Authenticated) {
            auto member = db_.query("SELECT 1 FROM memberships WHERE user_id = ?1 AND organization_id = ?2",
                                    {caller->user_id, val("organization_id")});
            if (member.empty())
              fail(403, "42501", "new row violates row-level security policy for table \"" + t->name + "\"");
          }
          // Timestamps are passed over here, which leaves a missing created_at for the database to
          // fill in or refuse.
          for (auto& c : t->cols)
            if (c.not_null && c.type != Type::Timestamptz && val(c.name.c_str()).is_null())
              fail(400, "23502",
                   "null value in column \"" + c.name + "\" of relation \"" + t->name + "\" violates not-null constraint");
          // The not-null loop has already run, so take_id is a string by now and the get call in
          // the message below cannot throw.
          auto take = db_.query("SELECT organization_id FROM takes WHERE id = ?1", {val("take_id")});
          if (take.empty())
            fail(409, "23503",
                 "insert or update on table \"take_artifacts\" violates foreign key constraint \"take_artifacts_take_id_fkey\"",
                 "Key (take_id)=(" + val("take_id").get<std::string>() + ") is not present in table \"takes\".");
          // Membership was tested against the organization named in the row. This also ties that
          // name to the take's own organization, so a member of one cannot attach an artifact to a
          // take of another.
          if (caller->role == Caller::Role::Authenticated && json(take[0]["organization_id"]) != val("organization_id"))
            fail(403, "42501", "new row violates row-level security policy for table \"" + t->name + "\"");

          // Must be looked up before the INSERT, after which the row would be there in either
          // case. It decides between the 409 below and, through any_new, the status 200 or 201. A
          // key repeated within one request counts as existing from its second row on.
          bool existed = !db_.query("SELECT 1 FROM take_artifacts WHERE take_id = ?1 AND kind = ?2",
                                    {val("take_id"), val("kind")})
                              .empty();
          std::string sql = "INSERT INTO \"" + t->name + "\"(";
          std::string marks;
          for (size_t i = 0; i < names.size(); ++i) {
            sql += (i ? ", \"" : "\"") + names[i] + "\"";
            marks += i ? ", ?" : "?";
          }
          sql += ") VALUES(" + marks + ")";
          if (prefer.resolution == "ignore-duplicates") {
            sql += " ON CONFLICT(\"take_id\", \"kind\") DO NOTHING";
          } else if (prefer.resolution == "merge-duplicates") {
            // Only the columns that were sent are overwritten, and the key columns are left out;
            // excluded is SQLite's name for the row that could not be inserted.
            std::string sets;
            for (auto& n : names)
              if (n != "take_id" && n != "kind") sets += (sets.empty() ? "\"" : ", \"") + n + "\" = excluded.\"" + n + "\"";
            // When only key columns were sent there is nothing to set, and an empty SET would be a
            // syntax error.
            sql += sets.empty() ? " ON CONFLICT(\"take_id\", \"kind\") DO NOTHING"
                                : " ON CONFLICT(\"take_id\", \"kind\") DO UPDATE SET " + sets;
          } else if (existed) {
            fail(409, "23505", "duplicate key value violates unique constraint \"take_artifacts_pkey\"",
                 "Key (take_id, kind)=(" + val("take_id").get<std::string>() + ", " + val("kind").get<std::string>() +
                     ") already exists.");
          }
          sql += " RETURNING " + all_columns(*t);
          // RETURNING yields no row when DO NOTHING applies, so ignored duplicates are absent from
          // the representation.
          for (auto& row_out : db_.query(sql, values)) inserted.push_back(row_out);
          if (!existed) any_new = true;
        }
        tx.commit();

        if (!prefer.resolution.empty()) applied.push_back("resolution=" + prefer.resolution);
        if (prefer.missing_default) applied.push_back("missing=default");
        // 200 is kept for a merge that only updated rows. A single new row among them makes it
        // 201, and so does an empty array.
        int status = (prefer.resolution == "merge-duplicates" && !any_new && !rows.empty()) ? 200 : 201;
        if (prefer.ret == "representation") applied.push_back("return=representation");
        if (!applied.empty()) {
          std::string h;
          for (auto& a : applied) h += (h.empty() ? "" : ", ") + a;
          res.set_header("Preference-Applied", h);
        }
        if (prefer.ret == "representation") return send_json(res, status, project(inserted, sel));
        // One row is needed because the header filters on a single pair of key values.
        if (prefer.ret == "headers-only" && inserted.size() == 1)
          res.set_header("Location", "/" + t->name + "?take_id=eq." + inserted[0]["take_id"].get<std::string>() +
                                         "&kind=eq." + inserted[0]["kind"].get<std::string>());
        res.status = status;
        return;
      }

      // PATCH
      if (!body.is_object()) fail(400, "PGRST102", "Empty or invalid json");
      std::string sets;
      std::vector<json> params;
      for (auto& [k, v] : body.items()) {
        const Column* c = t->find(k);
        if (!c) fail(400, "PGRST204", "Could not find the '" + k + "' column of '" + t->name + "' in the schema cache");
        if (!c->updatable) fail(denied_status, "42501", "permission denied for table " + t->name);
        params.push_back(body_value(*c, v));
        if (c->not_null && params.back().is_null())
          fail(400, "23502", "null value in column \"" + k + "\" of relation \"" + t->name + "\" violates not-null constraint");
        sets += (sets.empty() ? "\"" : ", \"") + k + "\" = ?";
      }
      std::vector<Row> updated;
      // An empty object changes nothing, so no statement is run; the answer is then 204, or an
      // empty array when a representation was asked for.
      if (!sets.empty()) {
        // The SET placeholders stand before those of the WHERE clause, so the body's values have
        // to come first.
        params.insert(params.end(), q.params.begin(), q.params.end());
        // q.where carries the organization rule, so rows the caller may not see are left unchanged
        // without an error. Without filters every visible row is updated.
        updated = db_.query("UPDATE \"" + t->name + "\" SET " + sets + " WHERE 1" + q.where + " RETURNING " +
                                all_columns(*t),
                            params);
      }
      if (prefer.ret == "representation") {
        res.set_header("Preference-Applied", "return=representation");
        res.set_header("Content-Range", content_range(0, updated.size(), std::nullopt));
        return send_json(res, 200, project(updated, sel));
      }
      res.status = 204;
      return;
    }

    // Refused as a missing privilege for each role, the service role included, while a method not
    // known at all gets the 405 below.
    if (req.method == "DELETE" || req.method == "PUT")
      fail(denied_status, "42501", "permission denied for table " + t->name);
    fail(405, "PGRST117", "Unsupported HTTP method: " + req.method);
  } catch (const RestError& e) {
    pgrst_error(res, e.status, e.code, e.message, e.details, e.hint);
  } catch (const DbError& e) {
    // Duplicate keys and missing references are conflicts (409), XX000 is an internal error (500),
    // and the rest is put down to the request (400).
    int status = e.sqlstate == "23505" || e.sqlstate == "23503" ? 409 : e.sqlstate == "XX000" ? 500 : 400;
    pgrst_error(res, status, e.sqlstate, e.what());
  }
}

// Collects the arguments into one JSON object, from the body or from the query, compares name and
// keys with the one function known here, and runs a fixed SELECT under the same row-level rule as
// the tables.
void Backend::rpc(const httplib::Request& req, httplib::Response& res, Reader reader, const std::string& fn,
                  const Caller& caller) {
  json args = json::object();
  if (req.method == "POST") {
    std::string raw;
    bool too_large = false;
    if (!read_json_body(req, res, reader, raw, too_large)) {
      return send_json(res, 413, std::string(R"({"message":"Request Entity Too Large"})"), "application/json");
    }
    // A blank body counts as no arguments, which then fails the key test below with a 404.
    if (!trim(raw).empty()) {
      args = parse_json(raw);
      if (args.is_discarded() || !args.is_object()) fail(400, "PGRST102", "Empty or invalid json");
    }
  } else if (req.method == "GET" || req.method == "HEAD") {
    for (auto& [k, v] : target_query(req.target)) {
      if (is_reserved(k)) continue;
      if (k == "p_take_ids") {
        // An array literal: {a,b,c}
        if (v.size() < 2 || v.front() != '{' || v.back() != '}') fail(400, "22P02", "malformed array literal: \"" + v + "\"");
        json arr = json::array();
        std::string inner = v.substr(1, v.size() - 2);
        // "{}" is an empty array; split_top would turn it into one empty id.
        if (!inner.empty())
          for (auto& item : split_top(inner, ',')) arr.push_back(item);
        args[k] = arr;
      } else {
        // Kept even though no such parameter exists, so that the 404 below can list it.
        args[k] = v;
      }
    }
  } else {
    fail(405, "PGRST117", "Unsupported HTTP method: " + req.method);
  }

  std::vector<std::string> keys;
  for (auto& [k, v] : args.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  if (fn != "take_naming" || keys != std::vector<std::string>{"p_take_ids"}) {
    std::string list;
    for (auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    fail(404, "PGRST202", "Could not find the function public." + fn + "(" + list + ") in the schema cache",
         "Searched for the function public." + fn + " with parameters " + list +
             " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.",
         fn == "take_naming" ? "Perhaps you meant to call the function public.take_naming(p_take_ids)" : "");
  }

  // The key test above has made sure the member exists, so operator[] does not add one.
  const json& ids = args["p_take_ids"];
  json list = json::array();
  if (ids.is_array()) {
    for (auto& id : ids) {
      // A null can equal no id, so it is dropped. A null in place of the whole array leaves the
      // list empty and gives an empty result.
      if (id.is_null()) continue;
      if (!id.is_string()) fail(400, "22P02", "malformed array literal: \"" + json_text(ids) + "\"");
      list.push_back(id);
    }
  } else if (!ids.is_null()) {
    fail(400, "22P02", "malformed array literal: \"" + (ids.is_string() ? ids.get<std::string>() : json_text(ids)) + "\"");
  }

  std::string sql =
      "SELECT id AS take_id, folder, name_prefix FROM takes WHERE id IN (SELECT value FROM json_each(?1))";
  // The first placeholder holds the whole list as JSON text. The second exists only for a
  // signed-in caller, so its clause and its value are added together.
  std::vector<json> params{json_text(list)};
  if (caller.role == Caller::Role::Anon) sql += " AND 0";
  else if (caller.role == Caller::Role::Authenticated) {
    sql += " AND organization_id IN (SELECT organization_id FROM memberships WHERE user_id = ?2)";
    params.push_back(caller.user_id);
  }
  // Rows come in id order and not in the order of the request. An id asked for twice gives one
  // row, and an unknown or hidden one gives none.
  sql += " ORDER BY id";
  ordered_json out = ordered_json::array();
  for (auto& r : db_.query(sql, params)) out.push_back(r);
  send_json(res, 200, out);
}

}  // namespace devbackend
