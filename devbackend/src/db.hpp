// The emulator's one SQLite file: schema, parameterised statements, seeding.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace devbackend {

using Row = nlohmann::ordered_json;  // column name -> value, in select order

// A failed statement; `sqlstate` carries the Postgres code the data API would answer with.
struct DbError : std::runtime_error {
  DbError(std::string sqlstate, const std::string& message)
      : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
  std::string sqlstate;
};

class Db {
 public:
  explicit Db(const std::string& path);  // creates the file and schema on first start
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Every statement binds its values as parameters: JSON null, integer, float, string, bool.
  std::vector<Row> query(const std::string& sql, const std::vector<nlohmann::json>& params = {});
  int64_t exec(const std::string& sql, const std::vector<nlohmann::json>& params = {});  // rows changed
  void script(const std::string& sql);

  // One connection shared by all request threads; hold this while using it.
  std::recursive_mutex& mutex() { return mutex_; }

  // Loads users, organizations, memberships, takes and artifact rows from a seed document.
  // Throws std::runtime_error with a readable message on a malformed seed.
  void seed(const nlohmann::json& doc);

 private:
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
};

// Runs a block inside BEGIN IMMEDIATE ... COMMIT, rolling back on an exception.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace devbackend
