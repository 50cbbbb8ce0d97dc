// The one SQLite database file: where it lies, per-command connections, statements with bound
// values, and immediate transactions that roll back unless committed.
//
// Connections from open_database are kept open between commands in a small cache of the thread
// that opened them (never shared between threads); see open_database for what is checked before
// one is handed out again. A connection also keeps its compiled statements (prepare_cached).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace shell {
class Shell;
}

namespace db {

inline constexpr int target_schema_version = 59;
inline constexpr std::string_view database_file_name = "vorlix.sqlite3";

// SQLite's extended result code and message.
struct DbError {
  int code = 0;
  std::string message;
};
// The database layer's own texts that some operations report as results.
inline constexpr std::string_view query_returned_no_rows = "Query returned no rows";
inline constexpr std::string_view query_not_read_only = "Query is not read-only";

struct Blob {
  std::string bytes;
};
// A bound or read value. Text is always bound as TEXT (never as a blob).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
// The value an optional holds, or NULL when it holds none.
template <class T>
Value value_or_null(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

class Statement;
class Connection;
// Opens a connection afresh; the error is the caller's text.
using FreshOpen = std::expected<Connection, std::string> (*)(const std::filesystem::path& path);
namespace detail {
struct CachedConnection;  // the cache's record of a connection it will take back
class StatementCache;     // a connection's prepared statements kept for reuse
}

// One connection, owned by one operation, closed when it leaves scope (or, when it came from
// open_database, handed back to its thread's cache). Move-only.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) with the fixed flags and the 5000 ms busy timeout, without the
  // foreign-key pragma. `read_only` opens without write or create.
  static std::expected<Connection, DbError> open(const std::filesystem::path& path, bool read_only = false);

  // Runs a batch of statements without parameters.
  std::expected<void, DbError> execute_batch(std::string_view sql);
  std::expected<Statement, DbError> prepare(std::string_view sql);
  // The same, but the compiled statement is kept with the connection and handed out again for the
  // same text (reset, bindings cleared) instead of being compiled anew. Only for statements that
  // are stepped before their columns are read: a schema change recompiles them at the next step.
  std::expected<Statement, DbError> prepare_cached(std::string_view sql);
  // Prepares (cached), binds ?1..?n, steps to completion; returns the number of changed rows.
  std::expected<std::int64_t, DbError> execute(std::string_view sql, const std::vector<Value>& params = {});
  // The first column of the first row, or nullopt when there is no row (cached statement).
  std::expected<std::optional<Value>, DbError> query_value(std::string_view sql, const std::vector<Value>& params = {});
  std::expected<std::int64_t, DbError> query_int(std::string_view sql, const std::vector<Value>& params = {});

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  DbError last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend std::expected<Connection, std::string> open_database_file_cached(const std::filesystem::path& path,
                                                                          const FreshOpen& open_fresh);
  void release();
  sqlite3* db_ = nullptr;
  // Set when the handle goes back to its thread's cache instead of closing.
  detail::CachedConnection* cached_ = nullptr;
  // Created on first use; travels with the handle into its thread's cache and back.
  std::shared_ptr<detail::StatementCache> statements_;
};

// A prepared statement bound by index (?1 is index 1). Finalised when it leaves scope, or, when it
// came from prepare_cached and its connection is still open, reset and given back to it.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::expected<void, DbError> bind(int index, const Value& value);
  std::expected<void, DbError> bind_all(const std::vector<Value>& params);
  // True when a row is ready, false when the statement is done.
  std::expected<bool, DbError> step();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  int column_type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool column_is_null(int i) const;
  std::int64_t column_int(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  // The text (or a BLOB's bytes) in SQLite's own buffer, valid until the next step or reset.
  std::string_view column_text_view(int i) const;
  std::optional<std::string> column_opt_text(int i) const;
  Value column_value(int i) const;
  bool is_read_only() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void release();
  DbError error() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<detail::StatementCache> home_;  // set for a cached statement
};

// BEGIN IMMEDIATE; rolls back in its destructor unless committed.
class Transaction {
 public:
  static std::expected<Transaction, DbError> begin_immediate(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  std::expected<void, DbError> commit();
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_ = nullptr;
};

// The application-data folder joined with vorlix.sqlite3; creates the folder (0700) when missing.
// Errors: "failed to resolve app data directory: {e}", "failed to create app data directory: {e}".
std::expected<std::filesystem::path, std::string> resolve_database_path(const shell::Shell& shell);
std::expected<std::filesystem::path, std::string> resolve_database_path_in(const std::filesystem::path& app_data_dir);

// Opens the file and turns foreign keys on. Errors are the DB_INITIALIZATION_FAILED lines
// (stages open and pragma) or "failed to create database directory: {e}".
std::expected<Connection, std::string> open_database_file_with_foreign_keys(const std::filesystem::path& path);
// Opens a file that must already exist (never created, read-only or read-write) with foreign keys
// on; the error is the engine's.
std::expected<Connection, DbError> open_existing_database_file(const std::filesystem::path& path, bool read_only);
// The same, reusing an idle connection of this thread to the same file when it is still the
// same file (device, inode, mode and owner unchanged), has no transaction or statement left open
// (its own idle kept statements aside) and has foreign keys on; anything else is closed and the
// file opened afresh. A connection handed back with an open transaction is rolled back and
// closed, not kept.
std::expected<Connection, std::string> open_database_file_cached(const std::filesystem::path& path);
// The same cache, with `open_fresh` making the connection when no idle one is good (for openers
// with flags of their own, e.g. one that never creates the file).
std::expected<Connection, std::string> open_database_file_cached(const std::filesystem::path& path,
                                                                 const FreshOpen& open_fresh);
// The commands' entry point: resolve_database_path, then the cached open (stage path on failure).
std::expected<Connection, std::string> open_database(const shell::Shell& shell);

// The key=value initialisation text of one stage ("path", "open" or "pragma").
std::string initialization_error(std::string_view stage, std::string_view database_path, std::string_view message);

}  // namespace db
