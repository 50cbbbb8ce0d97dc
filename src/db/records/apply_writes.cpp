// db_apply_record_writes: an ordered list of the record store's writes in one transaction, all
// applied or none.
#include <cstddef>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crash_point.h"
#include "core/json.h"
#include "core/record_frame.h"
#include "db/records/command_support.h"
#include "db/records/record_writes.h"
#include "db/records/records.h"

namespace db::records {
namespace {

// A refused list: the write that failed and its text.
struct ListRefusal {
  // Zero-based position in the caller's list. A refusal of the list as a whole, when it is not an
  // array or is empty, carries 0.
  std::size_t index;
  std::string error;
};

// Answers with an object of index and error, where the single commands' reject sends a bare text.
// A failure to open the database or begin the transaction also uses index 0, so 0 does not prove
// that the first write was at fault.
shell::Reply refuse_list(std::size_t index, std::string error) {
  nlohmann::ordered_json refusal;
  refusal["index"] = index;
  refusal["error"] = std::move(error);
  return std::unexpected(std::move(refusal));
}

using core::Presence;
namespace field = core::field;

// fields_of gets the new Write and returns the table that ties each JSON key to one of its
// members. The result is wrapped in the variant so that every op comes back as the same type.
template <class Write, class Fields>
std::expected<RecordWrite, std::string> decode_as(const nlohmann::json& value, Fields fields_of) {
  auto write = core::decode_record_as<Write>(value, "RecordWrite", core::RecordFamily::standard, fields_of);
  if (!write) return std::unexpected(write.error());
  return RecordWrite(std::move(*write));
}

// One write of the list by its op; the error is the decoder's detail.
std::expected<RecordWrite, std::string> decode_write(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(core::invalid_type(value, "an object"));
  std::string op;
  // First pass: only op is read, because it decides which fields are required. The matching branch
  // below then decodes the same value again with its own field list, which does not name op.
  if (auto r = core::decode_record(value, "RecordWrite", core::RecordFamily::standard,
                                   {{"op", Presence::required, field::text(op)}});
      !r)
    return std::unexpected(r.error());
  if (op == "save")
    return decode_as<SaveWrite>(value, [](SaveWrite& w) {
      return core::RecordFields{{"tableName", Presence::required, field::text(w.table)},
                                {"record", Presence::required, field::value(w.record)}};
    });
  // expectedUpdatedAt is the one optional field among the five ops. When given, it makes the
  // update a compare-and-set on updated_at.
  if (op == "update")
    return decode_as<UpdateWrite>(value, [](UpdateWrite& w) {
      return core::RecordFields{{"tableName", Presence::required, field::text(w.table)},
                                {"id", Presence::required, field::text(w.id)},
                                {"record", Presence::required, field::value(w.patch)},
                                {"expectedUpdatedAt", Presence::optional, field::opt_text(w.expected_updated_at)}};
    });
  if (op == "soft_delete")
    return decode_as<SoftDeleteWrite>(value, [](SoftDeleteWrite& w) {
      return core::RecordFields{{"tableName", Presence::required, field::text(w.table)},
                                {"id", Presence::required, field::text(w.id)},
                                {"updatedAt", Presence::required, field::text(w.updated_at)},
                                {"deletedAt", Presence::required, field::text(w.deleted_at)}};
    });
  if (op == "restore")
    return decode_as<RestoreWrite>(value, [](RestoreWrite& w) {
      return core::RecordFields{{"tableName", Presence::required, field::text(w.table)},
                                {"id", Presence::required, field::text(w.id)},
                                {"updatedAt", Presence::required, field::text(w.updated_at)}};
    });
  if (op == "hard_delete")
    return decode_as<HardDeleteWrite>(value, [](HardDeleteWrite& w) {
      return core::RecordFields{{"tableName", Presence::required, field::text(w.table)},
                                {"id", Presence::required, field::text(w.id)}};
    });
  // The comparison with op is exact, so "Save" ends up here too. Dumping the name as JSON quotes
  // and escapes it, giving for example: unknown op "merge".
  return std::unexpected("unknown op " + core::dump_json(nlohmann::json(op)));
}

// The whole list, read before any transaction begins.
std::expected<std::vector<RecordWrite>, ListRefusal> decode_writes(const nlohmann::json& value) {
  // The shape checks come before the loop, so the vector returned on success holds at least one
  // write. The command relies on that when it calls front() and back().
  if (!value.is_array()) return std::unexpected(ListRefusal{0, "record writes: " + core::invalid_type(value, "a sequence")});
  if (value.empty()) return std::unexpected(ListRefusal{0, "record writes must list at least one write"});
  std::vector<RecordWrite> writes;
  writes.reserve(value.size());
  // Stops at the first write that cannot be decoded. If the third is bad, the refusal has index 2
  // and its text starts with "record write 2: ".
  for (std::size_t k = 0; k < value.size(); ++k) {
    auto write = decode_write(value[k]);
    if (!write) return std::unexpected(ListRefusal{k, "record write " + std::to_string(k) + ": " + write.error()});
    writes.push_back(std::move(*write));
  }
  return writes;
}

// Error text for a write that matched no row. The single delete and restore commands answer the
// same situation with false or null instead of an error.
std::string target_gone(const std::string& table, const std::string& id) {
  return "RECORD_WRITE_TARGET_GONE: " + table + " " + id;
}

// One write's answer in the list: its row, or null for a hard delete. A write that changed no row
// refuses the list.
std::expected<Row, std::string> apply_listed(Connection& conn, const RecordWrite& write) {
  return std::visit(
      [&conn](const auto& w) -> std::expected<Row, std::string> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, SaveWrite>) {
          return apply_save(conn, w);
        } else if constexpr (std::is_same_v<W, HardDeleteWrite>) {
          // Three outcomes are kept apart: a database or guard error, false for no matching row,
          // and true for a removed row. Here false becomes an error, so the list stops.
          auto removed = apply_hard_delete(conn, w);
          if (!removed) return std::unexpected(removed.error());
          if (!*removed) return std::unexpected(target_gone(w.table, w.id));
          // A default-constructed Row is JSON null, which keeps a place for this write in the
          // results.
          return Row();
        } else {
          // The three remaining writes share this result type: an error, an empty optional when no
          // row changed, or the row. Soft-deleting a row that is already deleted gives the empty
          // optional and so refuses the list.
          std::expected<std::optional<Row>, std::string> row;
          if constexpr (std::is_same_v<W, UpdateWrite>) row = apply_update(conn, w);
          else if constexpr (std::is_same_v<W, SoftDeleteWrite>) row = apply_soft_delete(conn, w);
          else row = apply_restore(conn, w);
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::unexpected(target_gone(w.table, w.id));
          return std::move(**row);
        }
      },
      write);
}

// Picks the failure text that belongs to the write's own type, for errors of BEGIN and COMMIT that
// no apply function reports.
std::string_view prefix_of(const RecordWrite& write) {
  return std::visit([](const auto& w) { return failure_prefix(w); }, write);
}

}  // namespace

shell::Reply db_apply_record_writes(shell::CommandCall& call) {
  auto writes = decode_writes(call.value("writes"));
  if (!writes) return refuse_list(writes.error().index, std::move(writes.error().error));
  auto conn = open_database(call.shell());
  if (!conn) return refuse_list(0, conn.error());
  // BEGIN IMMEDIATE takes SQLite's write lock up front, so no other connection can write between a
  // guard's read and the change that depends on it.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return refuse_list(0, std::string(prefix_of(writes->front())) + tx.error().message);

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (std::size_t k = 0; k < writes->size(); ++k) {
    // Skipped before the first write, so a list of three passes this point twice, each time with
    // uncommitted changes pending.
    if (k > 0) core::crash_point("record-writes:between-writes");
    // Writes run in list order on one connection, and each sees the changes before it. A
    // soft_delete followed by a hard_delete of the same id therefore works, while the reverse
    // order fails on an active row.
    auto result = apply_listed(*conn, (*writes)[k]);
    if (!result) return refuse_list(k, std::move(result.error()));  // the transaction rolls back
    results.push_back(std::move(*result));
  }
  // A failed commit belongs to no single write, so the index is one past the last, 3 for a list of
  // three. The text takes the last write's prefix.
  if (auto r = tx->commit(); !r)
    return refuse_list(writes->size(), std::string(prefix_of(writes->back())) + r.error().message);
  return results;
}

}  // namespace db::records
