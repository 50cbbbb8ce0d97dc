#include "db/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "core/crash_point.h"
#include "db/column_reader.h"
#include "shell/shell.h"

namespace db {

// ---- A connection's statement cache --------------------------------------------------------

// Compiled statements of one connection by their SQL text, at most `capacity`, the least recently
// used idle one making room. Statements compiled with prepare_v3 recompile themselves at their next
// step when the schema changed, so a kept statement never runs against a stale schema.
class detail::StatementCache {
 public:
  static constexpr std::size_t capacity = 48;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Statements still handed out finalise themselves (their weak link to the cache is gone).
  ~StatementCache() { finalize_idle(); }

  // An idle statement for `sql`, now marked in use, or null.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto& e : entries_) {
      if (!e.in_use && e.sql == sql) {
        e.in_use = true;
        e.last_use = ++clock_;
        return e.stmt;
      }
    }
    return nullptr;
  }

  // Records a statement just compiled for `sql` as in use; false when there is no room for it
  // (every entry in use), so the caller owns it alone.
  bool adopt(std::string_view sql, sqlite3_stmt* stmt) {
    if (entries_.size() >= capacity) {
      auto victim = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!it->in_use && (victim == entries_.end() || it->last_use < victim->last_use)) victim = it;
      if (victim == entries_.end()) return false;
      sqlite3_finalize(victim->stmt);
      entries_.erase(victim);
    }
    entries_.push_back(Entry{std::string(sql), stmt, true, ++clock_});
    return true;
  }

  // A handed-out statement comes back: reset, bindings dropped (they may hold large texts).
  // False when it is not one of ours; the caller finalises it then.
  bool give_back(sqlite3_stmt* stmt) {
    for (auto& e : entries_) {
      if (e.stmt != stmt) continue;
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      e.in_use = false;
      return true;
    }
    return false;
  }

  // True when every statement open on `db` is one of ours, idle and reset.
  bool holds_all_of(sqlite3* db) const {
    std::size_t open = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
      if (sqlite3_stmt_busy(s)) return false;
      ++open;
    }
    std::size_t idle = 0;
    for (const auto& e : entries_) idle += e.in_use ? 0 : 1;
    return open == idle && idle == entries_.size();
  }

  // Before the connection closes: what is idle is finalised here, so the close is not deferred.
  void finalize_idle() {
    std::erase_if(entries_, [](const Entry& e) {
      if (e.in_use) return false;
      sqlite3_finalize(e.stmt);
      return true;
    });
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::uint64_t last_use = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// ---- The per-thread connection cache -----------------------------------------------------

// Named (not in the anonymous namespace) because CachedConnection, declared in the header, holds them.
namespace detail {

// What must still hold of the file at the path for an idle connection to be handed out again.
// The mode and owner are part of it so that a file made unreadable is opened afresh and fails
// the way a first open would.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  bool operator==(const FileIdentity&) const = default;
};
class ThreadConnections;

}  // namespace detail

namespace {

using detail::FileIdentity;
using detail::ThreadConnections;

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid};
}

bool foreign_keys_on(sqlite3* db) {
  int on = 0;
  return sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &on) == SQLITE_OK && on == 1;
}

// Nothing of the last command may be left: no transaction, no statement but the idle ones of the
// connection's own cache, foreign keys still on.
bool clean(sqlite3* db, const detail::StatementCache* statements) {
  bool no_statements =
      statements ? statements->holds_all_of(db) : sqlite3_next_stmt(db, nullptr) == nullptr;
  return sqlite3_get_autocommit(db) != 0 && no_statements && foreign_keys_on(db);
}

// Closes a handle whose statements, if any, are held by `statements`.
void close_handle(sqlite3* db, detail::StatementCache* statements) {
  if (statements) statements->finalize_idle();
  sqlite3_close_v2(db);
}

// The calling thread's cache while it lives; null before first use and after the thread ended.
thread_local ThreadConnections* live_cache = nullptr;

}  // namespace

struct detail::CachedConnection {
  std::string path;
  FileIdentity identity;
  ThreadConnections* owner = nullptr;
  sqlite3* db = nullptr;                     // set while idle in the cache
  std::shared_ptr<StatementCache> statements;  // the handle's statements while idle
};

// Idle connections of one thread, most recently returned last. Closed when the thread ends.
class detail::ThreadConnections {
 public:
  static constexpr std::size_t max_idle = 4;

  ThreadConnections() { live_cache = this; }
  ~ThreadConnections() {
    live_cache = nullptr;
    for (auto* entry : idle_) discard(entry);
  }
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  static ThreadConnections& current() {
    thread_local ThreadConnections cache;
    return cache;
  }

  // An idle connection to `path` that is still good for the file now there, or null. Idle
  // connections to a file that changed are closed on the way.
  detail::CachedConnection* take(const std::string& path, const std::optional<FileIdentity>& now) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->path != path) continue;
      detail::CachedConnection* entry = *it;
      idle_.erase(std::next(it).base());
      if (now && entry->identity == *now && clean(entry->db, entry->statements.get())) return entry;
      discard(entry);
      return take(path, now);
    }
    return nullptr;
  }

  // Keeps `db` (with its statements) when it is clean; false leaves closing to the caller.
  bool keep(sqlite3* db, std::shared_ptr<detail::StatementCache>& statements, detail::CachedConnection* entry) {
    if (!clean(db, statements.get())) return false;
    entry->db = db;
    entry->statements = std::move(statements);
    idle_.push_back(entry);
    if (idle_.size() > max_idle) {
      discard(idle_.front());
      idle_.erase(idle_.begin());
    }
    return true;
  }

 private:
  static void discard(detail::CachedConnection* entry) {
    close_handle(entry->db, entry->statements.get());
    delete entry;
  }

  std::vector<detail::CachedConnection*> idle_;
};

// ---- Connection ---------------------------------------------------------------------------

void Connection::release() {
  sqlite3* db = std::exchange(db_, nullptr);
  detail::CachedConnection* entry = std::exchange(cached_, nullptr);
  std::shared_ptr<detail::StatementCache> statements = std::move(statements_);
  if (!db) return;
  // A handle only ever goes back to the cache of the thread that opened it. Closing rolls back
  // a transaction a failed command left open.
  if (entry && live_cache && live_cache == entry->owner && live_cache->keep(db, statements, entry)) return;
  delete entry;
  close_handle(db, statements.get());
}

Connection::~Connection() { release(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)),
      statements_(std::move(other.statements_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

DbError Connection::last_error() const {
  if (!db_) return {SQLITE_MISUSE, "connection is closed"};
  return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& path, bool read_only) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::unexpected(DbError{SQLITE_CANTOPEN, "path holds a NUL character"});
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(text.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    DbError err{rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError err{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(err);
  }
  return {};
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return Statement(db_, stmt);
}

std::expected<Statement, DbError> Connection::prepare_cached(std::string_view sql) {
  if (!statements_) statements_ = std::make_shared<detail::StatementCache>();
  if (sqlite3_stmt* kept = statements_->take(sql)) {
    Statement stmt(db_, kept);
    stmt.home_ = statements_;
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  Statement out(db_, stmt);
  // Text without a statement compiles to null: nothing to keep.
  if (stmt && statements_->adopt(sql, stmt)) out.home_ = statements_;
  return out;
}

std::expected<std::int64_t, DbError> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::expected<std::optional<Value>, DbError> Connection::query_value(std::string_view sql,
                                                                     const std::vector<Value>& params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Value>();
  return std::optional<Value>(stmt->column_value(0));
}

std::expected<std::int64_t, DbError> Connection::query_int(std::string_view sql, const std::vector<Value>& params) {
  auto v = query_value(sql, params);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(DbError{SQLITE_DONE, std::string(query_returned_no_rows)});
  if (auto* i = std::get_if<std::int64_t>(&**v)) return *i;
  if (auto* d = std::get_if<double>(&**v)) return static_cast<std::int64_t>(*d);
  return std::unexpected(column_type_error());
}

// ---- Statement ----------------------------------------------------------------------------

void Statement::release() {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  auto home = home_.lock();
  if (!home || !home->give_back(stmt)) sqlite3_finalize(stmt);
  home_.reset();
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

DbError Statement::error() const { return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

std::expected<void, DbError> Statement::bind(int index, const Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, DbError> Statement::bind_all(const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i)
    if (auto r = bind(static_cast<int>(i + 1), params[i]); !r) return r;
  return {};
}

std::expected<bool, DbError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(stmt_, i); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
bool Statement::column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }
std::int64_t Statement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const { return std::string(column_text_view(i)); }

std::string_view Statement::column_text_view(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

std::optional<std::string> Statement::column_opt_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

Value Statement::column_value(int i) const {
  switch (column_type(i)) {
    case SQLITE_INTEGER: return column_int(i);
    case SQLITE_FLOAT: return column_double(i);
    case SQLITE_TEXT: return column_text(i);
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt_, i);
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
      return Blob{std::string(static_cast<const char*>(data), size)};
    }
    default: return nullptr;
  }
}

bool Statement::is_read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ---- Transaction --------------------------------------------------------------------------

std::expected<Transaction, DbError> Transaction::begin_immediate(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE;"); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

Transaction::~Transaction() { rollback(); }

std::expected<void, DbError> Transaction::commit() {
  if (!conn_) return std::unexpected(DbError{SQLITE_MISUSE, "transaction already finished"});
  core::crash_point("db:before-commit");
  auto r = conn_->execute_batch("COMMIT;");
  if (!r) return r;  // still open: the destructor rolls back
  conn_ = nullptr;
  core::crash_point("db:committed");
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  if (!sqlite3_get_autocommit(conn_->handle())) (void)conn_->execute_batch("ROLLBACK;");
  conn_ = nullptr;
}

// ---- Path and opening ----------------------------------------------------------------------

std::string initialization_error(std::string_view stage, std::string_view database_path, std::string_view message) {
  std::string out = "code=DB_INITIALIZATION_FAILED stage=";
  out.append(stage).append(" version=59 table=none retryable=false database_path=");
  out.append(database_path).append(" message=").append(message);
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_database_path_in(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(std::string("failed to resolve app data directory: no data directory"));
  std::error_code ec;
  bool existed = std::filesystem::is_directory(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create app data directory: " + ec.message());
  if (!existed) ::chmod(dir.c_str(), 0700);
  return dir / std::string(database_file_name);
}

std::expected<std::filesystem::path, std::string> resolve_database_path(const shell::Shell& shell) {
  return resolve_database_path_in(shell.app_data_dir());
}

std::expected<Connection, std::string> open_database_file_with_foreign_keys(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("failed to create database directory: " + ec.message());
  }
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(initialization_error("open", path.string(), conn.error().message));
  if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"); !r)
    return std::unexpected(initialization_error("pragma", path.string(), r.error().message));
  return std::move(*conn);
}

namespace {
// A file URI whose mode never lets the engine create the file.
std::string no_create_uri(const std::filesystem::path& path, bool read_only) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(digits[c >> 4]);
      uri.push_back(digits[c & 15]);
    }
  }
  uri += read_only ? "?mode=ro" : "?mode=rw";
  return uri;
}
}  // namespace

std::expected<Connection, DbError> open_existing_database_file(const std::filesystem::path& path, bool read_only) {
  auto conn = Connection::open(no_create_uri(path, read_only), read_only);
  if (!conn) return conn;
  if (auto r = conn->execute_batch("PRAGMA foreign_keys=ON;"); !r) return std::unexpected(r.error());
  return conn;
}

std::expected<Connection, std::string> open_database_file_cached(const std::filesystem::path& path) {
  return open_database_file_cached(path, open_database_file_with_foreign_keys);
}

std::expected<Connection, std::string> open_database_file_cached(const std::filesystem::path& path,
                                                                 const FreshOpen& open_fresh) {
  auto& cache = ThreadConnections::current();
  const std::string& key = path.native();
  auto before = identity_of(key);
  if (auto* entry = cache.take(key, before)) {
    Connection conn(std::exchange(entry->db, nullptr));
    conn.cached_ = entry;
    conn.statements_ = std::move(entry->statements);
    return conn;
  }
  auto conn = open_fresh(path);
  if (!conn) return conn;
  // Kept later only when the file it opened is surely the one at the path now.
  auto after = identity_of(key);
  if (after && (!before || *before == *after)) conn->cached_ = new detail::CachedConnection{key, *after, &cache, nullptr};
  return conn;
}

std::expected<Connection, std::string> open_database(const shell::Shell& shell) {
  auto path = resolve_database_path(shell);
  if (!path) return std::unexpected(initialization_error("path", "unresolved", path.error()));
  return open_database_file_cached(*path);
}

}  // namespace db
