/*
 * Loads a save-as operation row into a SaveAsOperationRecord. The select list and the chain of
 * reads in map_save_as_operation_row are matched by position alone, so a column change has to be
 * made in both, at the same place. The column reader stops reading at the first error and keeps
 * it, which lets the mapper chain its calls and check once at the end. The two read functions
 * build on the mapper: one reports a missing row as an empty optional, the other turns it into a
 * rejection.
 */
#include "db/save_as/create/record/row.h"

#include <sqlite3.h>

#include "core/text.h"
#include "db/schema/tables_save_as.h"

namespace db::save_as {
namespace {

// Reads the row's columns in order, each checked for its storage class.
class Columns {
 public:
  explicit Columns(const Statement& s) : s_(s) {}
  Columns& text(std::string& out) { return take([&](int i) { out = s_.column_text(i); }, SQLITE_TEXT, false); }
  Columns& opt_text(std::optional<std::string>& out) {
    return take([&](int i) { out = s_.column_opt_text(i); }, SQLITE_TEXT, true);
  }
  Columns& i64(std::int64_t& out) { return take([&](int i) { out = s_.column_int(i); }, SQLITE_INTEGER, false); }
  Columns& opt_i64(std::optional<std::int64_t>& out) {
    return take([&](int i) { out = s_.column_is_null(i) ? std::nullopt : std::optional(s_.column_int(i)); },
                SQLITE_INTEGER, true);
  }
  // An enum column: TEXT that is exactly one of the vocabulary's texts, valid UTF-8.
  template <class E, class Parse>
  Columns& word(E& out, Parse parse) {
    // Read as nullable so that a NULL reaches the check below and gets its own message instead of
    // the storage class one.
    std::optional<std::string> t;
    opt_text(t);
    if (!error_ && !t) fail("NULL in enum column");
    if (!error_) set_word(out, parse, *t);
    return *this;
  }
  template <class E, class Parse>
  Columns& opt_word(std::optional<E>& out, Parse parse) {
    std::optional<std::string> t;
    opt_text(t);
    if (!error_ && t) {
      E value{};
      set_word(value, parse, *t);
      out = value;
    }
    return *this;
  }
  const std::optional<DbError>& error() const { return error_; }

 private:
  template <class Read>
  Columns& take(Read read, int type, bool nullable) {
    const int i = next_++;
    if (error_) return *this;
    const int actual = s_.column_type(i);
    // The stored type is checked before reading because SQLite would otherwise convert silently,
    // for example the text 'abc' to the integer 0.
    if (actual == type || (nullable && actual == SQLITE_NULL)) read(i);
    else fail("column " + std::to_string(i) + " has the wrong storage class");
    return *this;
  }
  template <class E, class Parse>
  void set_word(E& out, Parse parse, const std::string& text) {
    // parse answers nullopt for a text outside its vocabulary; bytes that are not valid UTF-8 end
    // the same way without reaching it.
    auto v = core::is_valid_utf8(text) ? parse(text) : std::nullopt;
    if (v) out = *v;
    else fail("unknown text in enum column " + std::to_string(next_ - 1));
  }
  void fail(std::string message) { error_ = DbError{SQLITE_MISMATCH, std::move(message)}; }
  const Statement& s_;
  int next_ = 0;
  std::optional<DbError> error_;
};

}  // namespace

const std::string& save_as_operation_columns() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string columns = db::schema::save_as_tables::operation_columns();
  return columns;
}

std::expected<SaveAsOperationRecord, DbError> map_save_as_operation_row(const Statement& row) {
  SaveAsOperationRecord r;
  Columns c(row);
  c.text(r.operation_id).i64(r.revision).i64(r.commit_fence_revision).i64(r.operation_generation);
  c.text(r.producer_process_generation).text(r.owner_type).text(r.owner_id).text(r.channel);
  c.text(r.source_window_role).opt_text(r.source_file_ref_id).text(r.source_path_identity_key);
  c.text(r.source_revision).i64(r.source_runtime_generation).text(r.snapshot_sha256).i64(r.snapshot_byte_length);
  c.text(r.encoding_contract_version).text(r.newline_contract_version).text(r.target_display_path);
  c.text(r.target_path_identity_key).text(r.target_location_mode).text(r.target_parent_path_identity_key);
  c.text(r.target_parent_physical_identity_hash).opt_text(r.d1_physical_identity_hash);
  c.opt_text(r.d1_readback_sha256).opt_text(r.d1_readback_revision).opt_i64(r.d1_byte_length);
  c.opt_i64(r.d1_proof_generation).opt_text(r.target_file_ref_id).opt_text(r.d2_readback_revision);
  c.opt_text(r.containment_fence_token).opt_text(r.reconciliation_result_code);
  c.opt_text(r.reconciliation_resolved_at);
  c.word(r.stage, parse_stage).word(r.d1_commit_state, parse_commit_state);
  c.word(r.d2_commit_state, parse_commit_state).word(r.reconciliation_state, parse_reconciliation_state);
  c.opt_word(r.blocking_code, parse_failure_code);
  c.opt_text(r.claim_token).opt_i64(r.claim_revision).opt_text(r.claim_process_generation);
  c.opt_i64(r.observation_generation).opt_i64(r.observation_revision);
  c.text(r.created_at).text(r.updated_at).opt_text(r.terminal_at);
  // The reads after a failure were skipped, so r may be half filled here; it is dropped and the
  // first error returned.
  if (c.error()) return std::unexpected(*c.error());
  return r;
}

std::expected<std::optional<SaveAsOperationRecord>, std::string> read_save_as_operation_row(
    Connection& conn, std::string_view operation_id) {
  const std::string loss = "SAVE_AS_J0_RESPONSE_LOSS";
  auto stmt = conn.prepare_cached("SELECT " + save_as_operation_columns() +
                                  " FROM manuscript_save_as_operations WHERE operation_id = ?1");
  if (!stmt || !stmt->bind(1, std::string(operation_id))) return std::unexpected(loss);
  auto row = stmt->step();
  if (!row) return std::unexpected(loss);
  // A step that works but yields no row is not a failure: the outer expected holds a value and the
  // inner optional is empty.
  if (!*row) return std::optional<SaveAsOperationRecord>();
  auto record = map_save_as_operation_row(*stmt);
  if (!record) return std::unexpected(loss);
  return std::optional(std::move(*record));
}

std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> read_present_save_as_operation(
    Connection& conn, std::string_view operation_id, std::string_view readback) {
  auto row = read_save_as_operation_row(conn, operation_id);
  if (!row) return std::unexpected(build_save_as_response_loss_rejection(std::string(readback) + " failed"));
  // A missing row is a storage fault here, not a not-found conflict, because the caller counts on
  // the row being there.
  if (!*row) return std::unexpected(build_save_as_response_loss_rejection(std::string(readback) + " returned no row"));
  return std::move(**row);
}

}  // namespace db::save_as
