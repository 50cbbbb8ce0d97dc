// Migration 53: the formal switch operations table with its matrix-rendered constraints, indexes
// and triggers, the success-log identity on operation_logs, and the capability check that reads
// the schema back.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "db/formal_switch/codec/canonical_registry.h"
#include "db/schema/catalog_reads.h"
#include "db/schema/formal_switch_matrix.h"
#include "db/schema/migrations.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

using namespace formal_switch;

// The body shared by the refusing triggers; the caller writes the event and the WHEN part before
// it. ABORT undoes the statement that fired the trigger but leaves an open transaction open. The
// line feed at the end separates it from the next statement of the batch.
std::string raise(std::string_view message) { return "BEGIN SELECT RAISE(ABORT," + sql_literal(message) + "); END;\n"; }

// Builds the whole migration as one text. The three matrix conditions are rendered first, so a
// matrix that failed to load returns its error before any SQL is put together.
std::expected<std::string, std::string> v53_migration_sql() {
  // The prefix is empty because a CHECK names the columns of its own row directly.
  auto state = render_matrix_state_predicate("");
  if (!state) return state;
  auto unresolved = render_unresolved_predicate();
  if (!unresolved) return unresolved;
  auto guard = render_matrix_transition_guard();
  if (!guard) return guard;
  // The CHECK from the matrix limits which states a row may hold, and the state trigger limits
  // which moves lead there. That trigger also fires for the error, diagnostic and time columns,
  // and no transition stays in its phase, so these columns change only together with a phase move
  // that raises phase_revision by exactly one, as from 3 to 4. The insert trigger stops INSERT OR
  // REPLACE from swapping out a stored operation. Names and wording here are searched for by
  // verify_formal_switch_repository_capability, so both must change together.
  return "CREATE TABLE formal_switch_operations (\n"
         "  operation_id TEXT PRIMARY KEY CHECK (length(operation_id) > 0),\n"
         "  owner_type TEXT NOT NULL CHECK (owner_type IN ('experiment','experimentRun','literature','review',"
         "'resultItem','finding','outputCandidate','outputGap','researchOutput')),\n"
         "  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),\n"
         "  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('primary','literature_outline',"
         "'dedicated_notes')),\n"
         "  entry_kind TEXT NOT NULL CHECK (entry_kind IN ('USER_CONFIRMED_SWITCH','REPAIR_CONFIRMED_SWITCH')),\n"
         "  owner_subtype TEXT NOT NULL DEFAULT '',\n"
         "  payload_version INTEGER NOT NULL CHECK (payload_version = 1),\n"
         "  canonical_encoding_version TEXT NOT NULL CHECK (canonical_encoding_version = "
         "'CanonicalEnvelopeEncodingV1'),\n"
         "  engine_contract_version INTEGER NOT NULL CHECK (engine_contract_version = 1),\n"
         "  descriptor_identity TEXT NOT NULL CHECK (length(descriptor_identity) > 0),\n"
         "  descriptor_version INTEGER NOT NULL CHECK (descriptor_version >= 1),\n"
         "  descriptor_hash BLOB NOT NULL CHECK (length(descriptor_hash) = 32),\n"
         "  candidate_contract_version INTEGER NOT NULL CHECK (candidate_contract_version = 1),\n"
         "  settlement_plan_version INTEGER NOT NULL CHECK (settlement_plan_version = 1),\n"
         "  transaction_payload_version INTEGER NOT NULL CHECK (transaction_payload_version = 1),\n"
         "  recovery_payload_version INTEGER NOT NULL CHECK (recovery_payload_version = 1),\n"
         "  immutable_payload BLOB NOT NULL,\n"
         "  payload_sha256 BLOB NOT NULL CHECK (length(payload_sha256) = 32),\n"
         "  phase TEXT NOT NULL,\n"
         "  phase_revision INTEGER NOT NULL DEFAULT 0 CHECK (phase_revision >= 0),\n"
         "  settlement_outcome TEXT NOT NULL CHECK (settlement_outcome IN ('NOT_REQUIRED','APPLIED',"
         "'ALREADY_APPLIED','UNKNOWN')),\n"
         "  db_outcome TEXT NOT NULL CHECK (db_outcome IN ('NOT_APPLIED','COMMITTED','ALREADY_COMMITTED','UNKNOWN')),\n"
         "  activation_outcome TEXT NOT NULL CHECK (activation_outcome IN ('PENDING','APPLIED','ALREADY_ACTIVE',"
         "'UNKNOWN')),\n"
         "  terminal_code TEXT,\n"
         "  last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 128),\n"
         "  last_diagnostic_summary TEXT CHECK (last_diagnostic_summary IS NULL OR length(last_diagnostic_summary) "
         "<= 1024),\n"
         "  attempt_metadata BLOB CHECK (attempt_metadata IS NULL OR length(attempt_metadata) <= 512),\n"
         "  created_at_epoch_ms INTEGER NOT NULL,\n"
         "  updated_at_epoch_ms INTEGER NOT NULL,\n"
         "  resolved_at_epoch_ms INTEGER,\n"
         "  CHECK (updated_at_epoch_ms >= created_at_epoch_ms),\n"
         "  CHECK (resolved_at_epoch_ms IS NULL OR resolved_at_epoch_ms >= created_at_epoch_ms),\n"
         "  CHECK (\n"
         "    (phase IN ('resolved','cancelled_safe') AND resolved_at_epoch_ms IS NOT NULL) OR\n"
         "    (phase NOT IN ('resolved','cancelled_safe') AND resolved_at_epoch_ms IS NULL)\n"
         "  ),\n"
         "  CHECK (\n"
         "    (owner_type='literature' AND manuscript_channel IN ('literature_outline','dedicated_notes') AND "
         "owner_subtype='') OR\n"
         "    (owner_type='review' AND manuscript_channel='primary' AND owner_subtype IN ('stage','periodic',"
         "'experiment_comparison','literature_comparison','custom')) OR\n"
         "    (owner_type NOT IN ('literature','review') AND manuscript_channel='primary' AND owner_subtype='')\n"
         "  ),\n"
         "  CHECK (" + *state + ")\n"
         ");\n"
         "CREATE UNIQUE INDEX uq_formal_switch_operations_unresolved_identity\n"
         "  ON formal_switch_operations(owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype)\n"
         "  WHERE " + *unresolved + ";\n"
         "CREATE INDEX idx_formal_switch_operations_owner_channel\n"
         "  ON formal_switch_operations(owner_type,owner_id,manuscript_channel,phase);\n"
         "CREATE INDEX idx_formal_switch_operations_phase\n"
         "  ON formal_switch_operations(phase,phase_revision);\n"
         "CREATE TRIGGER trg_formal_switch_operations_immutable_update\n"
         "  BEFORE UPDATE OF operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,\n"
         "  payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,\n"
         "  descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,\n"
         "  transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,created_at_epoch_ms\n"
         "  ON formal_switch_operations\n" + raise("FORMAL_SWITCH_IMMUTABLE_PAYLOAD") +
         "CREATE TRIGGER trg_formal_switch_operations_duplicate_insert\n"
         "  BEFORE INSERT ON formal_switch_operations\n"
         "  WHEN EXISTS(SELECT 1 FROM formal_switch_operations WHERE operation_id=NEW.operation_id)\n" +
         raise("FORMAL_SWITCH_OPERATION_REPLACEMENT_FORBIDDEN") +
         "CREATE TRIGGER trg_formal_switch_operations_delete\n"
         "  BEFORE DELETE ON formal_switch_operations\n" + raise("FORMAL_SWITCH_OPERATION_DELETE_FORBIDDEN") +
         "CREATE TRIGGER trg_formal_switch_operations_state_transition\n"
         "  BEFORE UPDATE OF phase,phase_revision,settlement_outcome,db_outcome,activation_outcome,terminal_code,\n"
         "  last_error_code,last_diagnostic_summary,attempt_metadata,updated_at_epoch_ms,resolved_at_epoch_ms\n"
         "  ON formal_switch_operations\n"
         "  WHEN NEW.phase_revision <> OLD.phase_revision + 1 OR NOT (" + *guard + ")\n" +
         raise("FORMAL_SWITCH_INVALID_TRANSITION") +
         "ALTER TABLE operation_logs ADD COLUMN formal_switch_operation_id TEXT;\n"
         "CREATE UNIQUE INDEX uq_operation_logs_formal_switch_success_operation_id\n"
         "  ON operation_logs(formal_switch_operation_id)\n"
         "  WHERE operation_type='formal_switch' AND status='success' AND formal_switch_operation_id IS NOT NULL;\n"
         "CREATE TRIGGER trg_operation_logs_formal_switch_success_identity_insert\n"
         "  BEFORE INSERT ON operation_logs\n"
         "  WHEN NEW.operation_type='formal_switch' AND NEW.status='success' AND NEW.formal_switch_operation_id IS "
         "NULL\n" + raise("FORMAL_SWITCH_SUCCESS_OPERATION_ID_REQUIRED") +
         "CREATE TRIGGER trg_operation_logs_formal_switch_success_identity_update\n"
         "  BEFORE UPDATE OF operation_type,status,formal_switch_operation_id ON operation_logs\n"
         "  WHEN (NEW.operation_type='formal_switch' AND NEW.status='success' AND NEW.formal_switch_operation_id IS "
         "NULL)\n"
         "  OR (OLD.operation_type='formal_switch' AND OLD.status='success' AND OLD.formal_switch_operation_id IS NOT "
         "NULL AND (\n"
         "  NEW.formal_switch_operation_id IS NOT OLD.formal_switch_operation_id OR\n"
         "  NEW.operation_type IS NOT OLD.operation_type OR NEW.status IS NOT OLD.status))\n" +
         raise("FORMAL_SWITCH_SUCCESS_IDENTITY_IMMUTABLE") +
         "CREATE TRIGGER trg_operation_logs_formal_switch_success_identity_delete\n"
         "  BEFORE DELETE ON operation_logs\n"
         "  WHEN OLD.operation_type='formal_switch' AND OLD.status='success' AND OLD.formal_switch_operation_id IS "
         "NOT NULL\n" + raise("FORMAL_SWITCH_SUCCESS_DELETE_FORBIDDEN") +
         "INSERT INTO schema_migrations(version,name)\n"
         "VALUES (53,'formal_switch_shared_durable_persistence_foundation');\n";
}

struct ColumnShape {
  std::string_view name;
  std::string_view type;
  // 1 only where the column is declared NOT NULL.
  int not_null;
  // Position of the column within the primary key, or 0 when it is not part of it.
  int pk;
};

// Compared by position, so the order must be that of the CREATE TABLE statement. operation_id has
// 0 for not_null although it is the primary key: SQLite reports the flag from a written NOT NULL,
// and the statement has none for this column.
constexpr std::array<ColumnShape, 30> operation_columns = {{
    {"operation_id", "TEXT", 0, 1},          {"owner_type", "TEXT", 1, 0},
    {"owner_id", "TEXT", 1, 0},              {"manuscript_channel", "TEXT", 1, 0},
    {"entry_kind", "TEXT", 1, 0},            {"owner_subtype", "TEXT", 1, 0},
    {"payload_version", "INTEGER", 1, 0},    {"canonical_encoding_version", "TEXT", 1, 0},
    {"engine_contract_version", "INTEGER", 1, 0}, {"descriptor_identity", "TEXT", 1, 0},
    {"descriptor_version", "INTEGER", 1, 0}, {"descriptor_hash", "BLOB", 1, 0},
    {"candidate_contract_version", "INTEGER", 1, 0}, {"settlement_plan_version", "INTEGER", 1, 0},
    {"transaction_payload_version", "INTEGER", 1, 0}, {"recovery_payload_version", "INTEGER", 1, 0},
    {"immutable_payload", "BLOB", 1, 0},     {"payload_sha256", "BLOB", 1, 0},
    {"phase", "TEXT", 1, 0},                 {"phase_revision", "INTEGER", 1, 0},
    {"settlement_outcome", "TEXT", 1, 0},    {"db_outcome", "TEXT", 1, 0},
    {"activation_outcome", "TEXT", 1, 0},    {"terminal_code", "TEXT", 0, 0},
    {"last_error_code", "TEXT", 0, 0},       {"last_diagnostic_summary", "TEXT", 0, 0},
    {"attempt_metadata", "BLOB", 0, 0},      {"created_at_epoch_ms", "INTEGER", 1, 0},
    {"updated_at_epoch_ms", "INTEGER", 1, 0}, {"resolved_at_epoch_ms", "INTEGER", 0, 0},
}};

// Folds only A to Z, so TEXT equals text; any other byte must match exactly. The size test comes
// first and settles texts of different length.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Statement text of the repository's row read; the capability check prepares it.
const char* const operation_row_read_sql =
    "SELECT operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,\n"
    " payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,descriptor_version,\n"
    " descriptor_hash,candidate_contract_version,settlement_plan_version,transaction_payload_version,"
    "recovery_payload_version,\n"
    " immutable_payload,payload_sha256,phase,phase_revision,settlement_outcome,db_outcome,activation_outcome,"
    "terminal_code,\n"
    " last_error_code,last_diagnostic_summary,attempt_metadata,created_at_epoch_ms,updated_at_epoch_ms,"
    "resolved_at_epoch_ms\n"
    " FROM formal_switch_operations WHERE operation_id=?1";

// EXISTS yields one row with 0 or 1, so an absent table is an ordinary false and an error means
// that the query itself failed. The type condition keeps a view or an index of that name from
// counting.
std::expected<bool, std::string> table_has_operations(Connection& conn) {
  auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                          {std::string("formal_switch_operations")});
  if (!n) return std::unexpected(n.error().message);
  return *n != 0;
}

// SQLite gives no rows for the columns of an unknown table, so a database without operation_logs
// also answers false here; in the migration the later count on that table then reports the
// problem.
std::expected<bool, std::string> logs_have_operation_id(Connection& conn) {
  auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM pragma_table_info('operation_logs') WHERE name=?1)",
                          {std::string("formal_switch_operation_id")});
  if (!n) return std::unexpected(n.error().message);
  return *n != 0;
}

// True only when no legacy recovery is open in either table; a single open row, as in {1,0,0,0},
// is enough for false.
bool drained(const std::array<std::int64_t, 4>& counts) {
  return counts[0] == 0 && counts[1] == 0 && counts[2] == 0 && counts[3] == 0;
}

// Looks for existing data that would clash with the new identity rules, and runs before any schema
// change.
std::expected<void, std::string> precheck_operation_log_identity(Connection& conn) {
  // Rows that are already logged as successful switches would get NULL in the added column, a form
  // the new triggers refuse for later rows, so even one of them stops the migration.
  auto logs = conn.query_int("SELECT COUNT(*) FROM operation_logs WHERE operation_type='formal_switch' AND status='success'");
  if (!logs) return std::unexpected("FORMAL_SWITCH_LOG_PRECHECK_FAILED:" + logs.error().message);
  if (*logs != 0) return std::unexpected("FORMAL_SWITCH_OPERATION_LOG_PRECHECK_CONFLICT");
  // Counts operation ids that occur in both legacy tables while at least one of the two rows is
  // still open. An id with e resolved and r prepared is a collision; one with both rows closed is
  // not counted.
  auto shared = conn.query_int(
      "SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries e JOIN experiment_run_manuscript_switch_recoveries "
      "r ON r.operation_id=e.operation_id WHERE e.phase NOT IN ('resolved','cancelled_safe') OR r.phase NOT IN "
      "('resolved','cancelled_safe')");
  if (!shared) return std::unexpected("FORMAL_SWITCH_OPERATION_ID_PRECHECK_FAILED:" + shared.error().message);
  if (*shared != 0) return std::unexpected("FORMAL_SWITCH_OPERATION_ID_COLLISION");
  return {};
}

}  // namespace

// Counts unfinished legacy recoveries and changes nothing. The result holds, in this order, the
// open experiment rows, those of them in prepared or an unknown phase, and the same two counts for
// experiment runs. The second and fourth count parts of the first and third, so they tell what
// kind of work is left.
std::expected<std::array<std::int64_t, 4>, std::string> inspect_legacy_switch_recovery_drain(Connection& conn) {
  struct Count {
    const char* sql;
    // Prefix of the error text; the database message follows its colon, so the failed count can be
    // told from the others.
    const char* error;
  };
  static constexpr Count queries[] = {
      {"SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE phase NOT IN ('resolved','cancelled_safe')",
       "FORMAL_SWITCH_DRAIN_EXPERIMENT_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE phase IN "
       "('prepared','writeback_unknown','db_commit_unknown')",
       "FORMAL_SWITCH_DRAIN_EXPERIMENT_UNKNOWN_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE phase NOT IN "
       "('resolved','cancelled_safe')",
       "FORMAL_SWITCH_DRAIN_RUN_READ_FAILED:"},
      {"SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE phase IN "
       "('prepared','writeback_unknown','db_commit_unknown')",
       "FORMAL_SWITCH_DRAIN_RUN_UNKNOWN_READ_FAILED:"},
  };
  std::array<std::int64_t, 4> counts{};
  // The index links a query to its slot, so the order of queries fixes the meaning of the result.
  // The first failed read ends the loop, and no partial counts are returned.
  for (int i = 0; i < 4; ++i) {
    auto n = conn.query_int(queries[i].sql);
    if (!n) return std::unexpected(queries[i].error + n.error().message);
    counts[i] = *n;
  }
  return counts;
}

// Compares the live database with what the migration creates, without writing. The answer has
// three forms: true when everything matches, false when an object is absent or has another shape,
// and an error when something could not be read or the text of a required object is missing. The
// cheap existence checks come first and the comparison of statement texts later.
std::expected<bool, std::string> verify_formal_switch_repository_capability(Connection& conn) {
  // These two tests concern the program's own registry and matrix and run before the database is
  // asked anything.
  if (auto r = ::db::formal_switch::verify_canonical_envelope_registry(); !r) return std::unexpected(r.error());
  if (auto m = formal_switch_state_matrix(); !m) return std::unexpected(m.error());
  auto table = table_has_operations(conn);
  // Returns the result as it is, which passes on either the read error or a plain false. A
  // database before migration 53 ends here with false.
  if (!table || !*table) return table;
  auto column = logs_have_operation_id(conn);
  if (!column || !*column) return column;

  // Every index and trigger of the migration by type and name. This list only proves that they
  // exist; the texts of the two unique indexes and the four triggers on the operations table are
  // compared further down. An object added to the migration needs an entry here.
  static constexpr std::pair<const char*, const char*> objects[] = {
      {"index", "uq_formal_switch_operations_unresolved_identity"},
      {"index", "idx_formal_switch_operations_owner_channel"},
      {"index", "idx_formal_switch_operations_phase"},
      {"index", "uq_operation_logs_formal_switch_success_operation_id"},
      {"trigger", "trg_formal_switch_operations_immutable_update"},
      {"trigger", "trg_formal_switch_operations_duplicate_insert"},
      {"trigger", "trg_formal_switch_operations_delete"},
      {"trigger", "trg_formal_switch_operations_state_transition"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_insert"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_update"},
      {"trigger", "trg_operation_logs_formal_switch_success_identity_delete"}};
  for (const auto& [type, name] : objects) {
    auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type=?1 AND name=?2)",
                            {std::string(type), std::string(name)});
    if (!n) return std::unexpected(n.error().message);
    if (*n == 0) return false;
  }

  auto info = conn.prepare("PRAGMA table_info(formal_switch_operations)");
  if (!info) return std::unexpected(info.error().message);
  std::size_t row_count = 0;
  // Stays false after the first mismatch, while the loop goes on to count the rows.
  bool columns_ok = true;
  while (true) {
    auto row = info->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    // Rows past the thirtieth are counted but not compared, since there is no entry to index. A
    // table with 31 columns thus ends with a row_count of 31 and fails the size test after the
    // loop.
    if (row_count < operation_columns.size()) {
      const auto& c = operation_columns[row_count];
      columns_ok = columns_ok && info->column_text(1) == c.name && equal_ignoring_case(info->column_text(2), c.type) &&
                   info->column_int(3) == c.not_null && info->column_int(5) == c.pk;
    }
    ++row_count;
  }
  // The count is tested as well because a table with too few columns could match in every row it
  // has.
  if (row_count != operation_columns.size() || !columns_ok) return false;

  // The name notnull is quoted because SQLite also knows it as an operator. The column must allow
  // NULL, as log rows of other operation types carry no switch id.
  auto log_column = conn.prepare(
      "SELECT type,\"notnull\" FROM pragma_table_info('operation_logs') WHERE name='formal_switch_operation_id'");
  if (!log_column) return std::unexpected(log_column.error().message);
  auto log_row = log_column->step();
  if (!log_row) return std::unexpected(log_row.error().message);
  // The missing row is tested first, so the column reads happen only when there is a row to read
  // from.
  if (!*log_row || !equal_ignoring_case(log_column->column_text(0), "text") || log_column->column_int(1) != 0)
    return false;

  // Fetches the stored creating statement and folds it before it is searched. The fragments below
  // are written in lower case, even inside quotes: the migration writes 'RESOLVED' and the check
  // looks for 'resolved'. A statement that is absent becomes the error given by the caller rather
  // than false.
  auto folded = [&](std::string_view type, std::string_view name,
                    std::string_view missing) -> std::expected<std::string, std::string> {
    auto sql = read_object_sql(conn, type, name);
    if (!sql) return std::unexpected(sql.error().message);
    if (!*sql) return std::unexpected(std::string(missing));
    return fold_schema_sql(**sql);
  };
  // The fragments may stand anywhere and in any order.
  auto has_all = [](const std::string& text, std::initializer_list<std::string_view> fragments) {
    return std::ranges::all_of(fragments, [&](std::string_view f) { return contains(text, f); });
  };
  // The second fragment must come after the first one.
  auto in_order = [](const std::string& text, std::string_view first, std::string_view second) {
    // The second search starts after the end of the first match, so an earlier occurrence of the
    // second fragment does not count. For an index this means that the condition follows the key
    // columns.
    auto at = text.find(first);
    return at != std::string::npos && text.find(second, at + first.size()) != std::string::npos;
  };

  auto table_sql = folded("table", "formal_switch_operations", "FORMAL_SWITCH_TABLE_SQL_MISSING");
  if (!table_sql) return std::unexpected(table_sql.error());
  // A sample of the constraints, not the whole statement: two hash lengths, the revision bound,
  // one owner rule, and the link between closed phases and their time. Rewording one of these in
  // the migration makes this check answer false.
  if (!has_all(*table_sql, {"length(payload_sha256) = 32", "length(descriptor_hash) = 32", "phase_revision >= 0",
                            "owner_type='review' and manuscript_channel='primary'",
                            "phase in ('resolved','cancelled_safe') and resolved_at_epoch_ms is not null"}))
    return false;
  auto unresolved =
      folded("index", "uq_formal_switch_operations_unresolved_identity", "FORMAL_SWITCH_UNRESOLVED_INDEX_SQL_MISSING");
  if (!unresolved) return std::unexpected(unresolved.error());
  // The key columns decide what counts as the same operation target, and the condition limits
  // uniqueness to unresolved ones. The condition is rendered from the matrix, so another order of
  // the releasing codes would break this match.
  if (!in_order(*unresolved, "on formal_switch_operations(owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype)",
                "terminal_code is null or terminal_code not in ('resolved','cancelled_safe')"))
    return false;
  auto success = folded("index", "uq_operation_logs_formal_switch_success_operation_id",
                        "FORMAL_SWITCH_SUCCESS_INDEX_SQL_MISSING");
  if (!success) return std::unexpected(success.error());
  // Uniqueness covers successful switch logs only, which gives an operation at most one such row
  // and leaves failed attempts free to repeat.
  if (!in_order(*success, "on operation_logs(formal_switch_operation_id)",
                "where operation_type='formal_switch' and status='success' and formal_switch_operation_id is not null"))
    return false;

  // Every trigger is read first, so a missing one is reported before any mismatch.
  struct TriggerCheck {
    std::string_view name;
    std::string_view missing;
    // All of these must occur in the folded trigger text, in any order.
    std::vector<std::string_view> fragments;
  };
  // For the first trigger the start and the end of the column list are compared; for the state
  // trigger, the revision step. The rendered transition condition itself is not part of the
  // fragments.
  const TriggerCheck triggers[] = {
      {"trg_formal_switch_operations_immutable_update", "FORMAL_SWITCH_IMMUTABLE_TRIGGER_SQL_MISSING",
       {"before update of operation_id", "immutable_payload,payload_sha256,created_at_epoch_ms"}},
      {"trg_formal_switch_operations_delete", "FORMAL_SWITCH_DELETE_TRIGGER_SQL_MISSING",
       {"before delete on formal_switch_operations"}},
      {"trg_formal_switch_operations_duplicate_insert", "FORMAL_SWITCH_DUPLICATE_INSERT_TRIGGER_SQL_MISSING",
       {"before insert on formal_switch_operations", "where operation_id=new.operation_id"}},
      {"trg_formal_switch_operations_state_transition", "FORMAL_SWITCH_STATE_TRIGGER_SQL_MISSING",
       {"new.phase_revision <> old.phase_revision + 1"}},
  };
  // Filled in the order of triggers, since the next loop pairs the two by index.
  std::vector<std::string> trigger_sql;
  for (const TriggerCheck& t : triggers) {
    auto sql = folded("trigger", t.name, t.missing);
    if (!sql) return std::unexpected(sql.error());
    trigger_sql.push_back(std::move(*sql));
  }
  for (std::size_t i = 0; i < std::size(triggers); ++i) {
    const std::string& text = trigger_sql[i];
    if (!std::ranges::all_of(triggers[i].fragments, [&](std::string_view f) { return contains(text, f); })) return false;
  }

  // Preparing the statement without running it makes SQLite resolve the table and each selected
  // column, so this proves that the row read fits the schema without needing a stored operation.
  if (auto read = conn.prepare(operation_row_read_sql); !read)
    return std::unexpected("FORMAL_SWITCH_REPOSITORY_CAPABILITY_UNAVAILABLE:" + read.error().message);
  // Both version and name must match the row that the migration's last statement inserts. A
  // version 53 recorded under another name gives 0 and so false.
  auto ledger = conn.query_int(
      "SELECT COUNT(*) FROM schema_migrations WHERE version=53 AND "
      "name='formal_switch_shared_durable_persistence_foundation'");
  if (!ledger) return std::unexpected(ledger.error().message);
  return *ledger == 1;
}

// Refuses first and writes late: the program's own data, leftovers of an earlier attempt, the open
// legacy work and the log conflicts are checked before the single batch that changes the schema.
// The function neither begins nor rolls back a transaction itself, so an error after the batch
// does not undo anything here.
std::expected<void, std::string> migrate_formal_switch_operations_v53(Connection& conn) {
  if (auto r = ::db::formal_switch::verify_canonical_envelope_registry(); !r) return r;
  if (auto m = formal_switch_state_matrix(); !m) return std::unexpected(m.error());
  auto table = table_has_operations(conn);
  if (!table) return std::unexpected(table.error());
  // An existing table is an error and not a sign that the work is done, so running this function a
  // second time is refused.
  if (*table) return std::unexpected("FORMAL_SWITCH_SECOND_GENERIC_TABLE_OR_PARTIAL_SCHEMA");
  auto column = logs_have_operation_id(conn);
  if (!column) return std::unexpected(column.error());
  // Reached only without the operations table, so a column found here means that just a part of
  // the schema exists.
  if (*column) return std::unexpected("FORMAL_SWITCH_OPERATION_LOG_PARTIAL_SCHEMA");
  auto first = inspect_legacy_switch_recovery_drain(conn);
  if (!first) return std::unexpected(first.error());
  // For example, counts of {2,1,0,0} stand for two open experiment recoveries, one of them in
  // prepared or an unknown phase, and stop the migration before anything is written.
  if (!drained(*first)) return std::unexpected("FORMAL_SWITCH_MIGRATION_DRAIN_INCOMPLETE");
  if (auto r = precheck_operation_log_identity(conn); !r) return r;
  // Reads the counts again after the log checks, as the last look at the legacy tables before the
  // batch. Its own error code tells a recovery that appeared in between from one that was open at
  // the start.
  auto second = inspect_legacy_switch_recovery_drain(conn);
  if (!second) return std::unexpected(second.error());
  if (!drained(*second)) return std::unexpected("FORMAL_SWITCH_MIGRATION_SECOND_READBACK_FAILED");
  auto sql = v53_migration_sql();
  if (!sql) return std::unexpected(sql.error());
  // The code before the colon stays the same for any failing statement; the database message after
  // it carries the cause.
  if (auto r = conn.execute_batch(*sql); !r) return std::unexpected("FORMAL_SWITCH_V53_MIGRATION_FAILED:" + r.error().message);
  // Runs the same check that reports the capability, so the migration succeeds only if the check
  // accepts the schema it has just created.
  auto capable = verify_formal_switch_repository_capability(conn);
  if (!capable) return std::unexpected(capable.error());
  // Here false means that the batch ran but the result has another shape than expected; a failed
  // read has already returned its own error above.
  if (!*capable) return std::unexpected("FORMAL_SWITCH_V53_POST_MIGRATION_READBACK_FAILED");
  return {};
}

// Joins the migration to the step interface: the text code from the function above is passed to
// migration_failed together with the step, and success carries no value.
StepResult migration_53(Connection& conn) {
  const Step step{"formal-switch-shared-durable-persistence-foundation", 53, "formal_switch_operations"};
  if (auto r = migrate_formal_switch_operations_v53(conn); !r) return std::unexpected(migration_failed(step, r.error()));
  return {};
}

}  // namespace db::schema
