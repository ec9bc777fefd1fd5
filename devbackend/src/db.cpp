/*
 * Opens one SQLite connection, prepares its schema, and runs every statement through it under a
 * recursive mutex. Parameterised statements go through query(), which turns JSON values into
 * bindings and result rows back into JSON; exec() builds on it and reports a change count. A
 * Transaction holds the same mutex from BEGIN to COMMIT or ROLLBACK, so other threads' statements
 * wait while its own thread re-enters freely. Seeding combines these: it checks a JSON document
 * entry by entry and writes it in one transaction, so a bad entry leaves the database as it was.
 */
#include "db.hpp"

#include "util.hpp"

#include <sqlite3.h>

#include <set>

namespace devbackend {

namespace {
const char* kSchema = R"SQL(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  banned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS organizations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS memberships (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  organization_id TEXT NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, organization_id)
);
CREATE TABLE IF NOT EXISTS takes (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organizations(id),
  folder TEXT,
  name_prefix TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE TABLE IF NOT EXISTS take_artifacts (
  take_id TEXT NOT NULL REFERENCES takes(id),
  organization_id TEXT NOT NULL REFERENCES organizations(id),
  kind TEXT NOT NULL,
  filename TEXT,
  content_type TEXT,
  size INTEGER,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  r2_key TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
  PRIMARY KEY (take_id, kind)
);
CREATE TABLE IF NOT EXISTS objects (
  key TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  etag TEXT NOT NULL,
  content_type TEXT NOT NULL,
  uploaded_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_codes (
  code TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  code_challenge_method TEXT NOT NULL,
  scope TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  client_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  parent TEXT,
  revoked INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL
);
)SQL";

// Maps SQLite's constraint failures onto the Postgres codes clients see.
std::string sqlstate_of(int extended) {
  // These cases match extended codes; the primary code is the same SQLITE_CONSTRAINT for all of
  // them. A repeated key and a repeated unique value both become 23505.
  switch (extended) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE: return "23505";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    default: return "XX000";
  }
}
}  // namespace

Db::Db(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle that holds the message, so the text is copied
    // before the close. The destructor does not run when a constructor throws, hence the close
    // here.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A statement that meets another connection's lock retries for up to 5 seconds before failing as
  // busy.
  sqlite3_busy_timeout(db_, 5000);
  // A write-ahead log, synced at checkpoints: a commit costs no sync of its own (an emulator's
  // database may lose its last writes to a power cut, never to a crash of the emulator).
  script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  script(kSchema);
}

Db::~Db() { sqlite3_close(db_); }

// Runs several statements in one go, without parameters or rows. Any failure is XX000, even a
// constraint violation, so statements whose SQLSTATE matters belong in query() or exec().
void Db::script(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError("XX000", msg);
  }
}

// Compiles and runs a single statement: text after the first one is ignored. The lock is held to
// the end, so the error message read on failure belongs to this call.
std::vector<Row> Db::query(const std::string& sql, const std::vector<nlohmann::json>& params) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
    throw DbError("XX000", sqlite3_errmsg(db_));
  // Finalizes the statement on every way out, including the throws below.
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  } fin{st};

  for (size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // SQLite numbers parameters from 1, so params[0] fills ?1.
    int idx = int(i + 1);
    int rc;
    if (p.is_null()) rc = sqlite3_bind_null(st, idx);
    else if (p.is_boolean()) rc = sqlite3_bind_int64(st, idx, p.get<bool>() ? 1 : 0);
    else if (p.is_number_integer() || p.is_number_unsigned()) rc = sqlite3_bind_int64(st, idx, p.get<int64_t>());
    else if (p.is_number_float()) rc = sqlite3_bind_double(st, idx, p.get<double>());
    else if (p.is_string()) {
      const auto& s = p.get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, idx, s.data(), int(s.size()), SQLITE_TRANSIENT);
    } else {
      // Arrays and objects are stored as their JSON text, with invalid UTF-8 replaced instead of
      // throwing. The string dies at the end of this block, so SQLITE_TRANSIENT has to make SQLite
      // copy it.
      const std::string s = p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      rc = sqlite3_bind_text(st, idx, s.data(), int(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw DbError("XX000", sqlite3_errmsg(db_));
  }

  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(st);
    // A plain INSERT or UPDATE arrives here on its first step and yields an empty vector.
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw DbError(sqlstate_of(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_));
    Row row = Row::object();
    int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(st, c);
      // The type is that of the stored value, not of the declared column, so a bound true comes
      // back as the integer 1.
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, c); break;
        default: {
          // The text call comes before the byte count because it may convert the value, and the
          // count must describe the converted form. Using the count keeps embedded zero bytes.
          auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row[name] = std::string(t ? t : "", size_t(sqlite3_column_bytes(st, c)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t Db::exec(const std::string& sql, const std::vector<nlohmann::json>& params) {
  // query() locks again, which the recursive mutex allows. Holding it across both calls keeps
  // another thread's write from changing the count in between.
  std::lock_guard lock(mutex_);
  query(sql, params);
  return sqlite3_changes64(db_);
}

Transaction::Transaction(Db& db) : db_(db) {
  db_.mutex().lock();
  try {
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not midway
    // through the work. A second Transaction on the same thread fails here too, since SQLite does
    // not nest BEGIN.
    db_.script("BEGIN IMMEDIATE");
  } catch (...) {
    // The destructor will not run after this throw, so the mutex must be released here.
    db_.mutex().unlock();
    throw;
  }
}

Transaction::~Transaction() {
  if (!done_) {
    // An exception leaving a destructor would end the process, so a failed rollback is swallowed
    // and the mutex still gets unlocked.
    try {
      db_.script("ROLLBACK");
    } catch (...) {
    }
  }
  db_.mutex().unlock();
}

void Transaction::commit() {
  db_.script("COMMIT");
  // Reached only if COMMIT succeeded; otherwise the destructor still tries to roll back.
  done_ = true;
}

namespace {
using nlohmann::json;

// The result refers into `obj`, which must outlive it. An entry that is not an object has no
// members, so it is reported as missing the name.
const json& member(const json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end()) throw std::runtime_error(where + ": missing \"" + name + "\"");
  return *it;
}

std::string text(const json& obj, const char* name, const std::string& where) {
  const json& v = member(obj, name, where);
  if (!v.is_string()) throw std::runtime_error(where + ": \"" + name + "\" must be a string");
  return v.get<std::string>();
}

json optional_text(const json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) throw std::runtime_error(where + ": \"" + name + "\" must be a string or null");
  return *it;
}

json optional_uint(const json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  // For example 1920 passes, while -1 and 2.5 are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    throw std::runtime_error(where + ": \"" + name + "\" must be a non-negative integer or null");
  return it->get<int64_t>();
}

const json& array_of(const json& doc, const char* name) {
  // Static, so the reference returned for an absent section stays valid. A section given as null
  // is not absent and throws.
  static const json empty = json::array();
  auto it = doc.find(name);
  if (it == doc.end()) return empty;
  if (!it->is_array()) throw std::runtime_error(std::string("seed: \"") + name + "\" must be an array");
  return *it;
}
}  // namespace

// Sections load parents first, since foreign keys are checked per statement. User and organization
// ids are lowercased both where they are defined and where they are referenced, so differing case
// still matches.
void Db::seed(const json& doc) {
  if (!doc.is_object()) throw std::runtime_error("seed: the document must be a JSON object");
  Transaction tx(*this);

  for (const auto& u : array_of(doc, "users")) {
    std::string where = "seed users[]";
    std::string id = text(u, "id", where), email = text(u, "email", where);
    if (!is_uuid(id)) throw std::runtime_error(where + ": id " + id + " is not a UUID");
    bool banned = u.value("banned", false);
    // Seeding again updates the user, and leaving out "banned" sets it back to false. The upsert
    // covers the id alone: another id with an email already taken still fails.
    exec("INSERT INTO users(id, email, banned) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(id) DO UPDATE SET email = excluded.email, banned = excluded.banned",
         {lower(id), email, banned});
  }
  for (const auto& o : array_of(doc, "organizations")) {
    std::string where = "seed organizations[]";
    std::string id = text(o, "id", where);
    if (!is_uuid(id)) throw std::runtime_error(where + ": id " + id + " is not a UUID");
    exec("INSERT INTO organizations(id, name) VALUES(?1, ?2) ON CONFLICT(id) DO UPDATE SET name = excluded.name",
         {lower(id), o.value("name", std::string())});
  }
  for (const auto& m : array_of(doc, "memberships")) {
    std::string where = "seed memberships[]";
    std::string user = lower(text(m, "user_id", where)), org = lower(text(m, "organization_id", where));
    try {
      // OR IGNORE skips a repeated pair but does not silence a foreign key violation, which is
      // what the catch turns into a readable message.
      exec("INSERT OR IGNORE INTO memberships(user_id, organization_id) VALUES(?1, ?2)", {user, org});
    } catch (const DbError&) {
      throw std::runtime_error(where + ": unknown user " + user + " or organization " + org);
    }
  }
  for (const auto& t : array_of(doc, "takes")) {
    std::string where = "seed takes[]";
    std::string id = text(t, "id", where);
    if (!is_take_id(id)) throw std::runtime_error(where + ": " + id + " is not a take id (tk + 22 letters/digits)");
    std::string org = lower(text(t, "organization_id", where));
    try {
      exec("INSERT INTO takes(id, organization_id, folder, name_prefix) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(id) DO UPDATE SET organization_id = excluded.organization_id, folder = excluded.folder, "
           "name_prefix = excluded.name_prefix",
           {id, org, optional_text(t, "folder", where), optional_text(t, "name_prefix", where)});
    } catch (const DbError&) {
      throw std::runtime_error(where + ": take " + id + " names unknown organization " + org);
    }
  }
  for (const auto& a : array_of(doc, "artifacts")) {
    std::string where = "seed artifacts[]";
    std::string take = text(a, "take_id", where), kind = text(a, "kind", where);
    if (!is_plain_name(kind, 32)) throw std::runtime_error(where + ": kind " + kind + " is not a plain name");
    // The organization is read from the take, so an artifact cannot be seeded under a different
    // one. Takes from earlier runs are found as well.
    auto org = query("SELECT organization_id FROM takes WHERE id = ?1", {take});
    if (org.empty()) throw std::runtime_error(where + ": artifact of unknown take " + take);
    // Unlike the upserts above, an existing row for the same take and kind is kept unchanged.
    exec("INSERT OR IGNORE INTO take_artifacts(take_id, organization_id, kind, filename, content_type, size, width, "
         "height, duration_ms, r2_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
         {take, org[0]["organization_id"], kind, optional_text(a, "filename", where),
          optional_text(a, "content_type", where), optional_uint(a, "size", where), optional_uint(a, "width", where),
          optional_uint(a, "height", where), optional_uint(a, "duration_ms", where),
          optional_text(a, "r2_key", where)});
  }
  tx.commit();
}

}  // namespace devbackend
