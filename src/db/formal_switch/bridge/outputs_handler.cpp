// The five output-layer owners: one text column plus the keyed items of `structured_summary`, of
// which the switch owns five and leaves the others in place.
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handler_kinds.h"
#include "db/formal_switch/bridge/owner_kit.h"
#include "db/formal_switch/bridge/outputs_summary_repair.h"

namespace db::formal_switch {
namespace {

using nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;
using O = ManuscriptOwnerType;

// Describes how one owner kind is stored. The table and column names are joined into SQL text
// because identifiers cannot be bound as parameters, so they must stay constants. unowned_columns
// must equal the number of columns that unowned_read selects.
struct OutputsOwnerDescriptor {
  O kind;
  std::string_view table;
  std::string_view text_column;
  std::string_view unowned_read;
  int unowned_columns;
};

// Each unowned_read leaves out the text column, structured_summary and updated_at, which are the
// columns the switch writes. A column added to one of these tables is covered by the digest only
// once it is listed here and the count is raised. The summary repair also walks the tables in this
// order.
constexpr std::array<OutputsOwnerDescriptor, 5> kinds = {{
    {O::result_item, "result_items", "summary",
     "SELECT id,project_id,route_id,task_id,experiment_id,experiment_run_id,source_type,source_id,title,result_type,"
     "status,value_json,unit,file_ref_id,tags,is_asset,asset_marked_at,asset_reason,asset_quality,usable_for,"
     "schema_version,custom_fields,created_at,deleted_at FROM result_items WHERE id=?1",
     24},
    {O::finding, "findings", "summary",
     "SELECT id,project_id,route_id,task_id,experiment_id,title,status,finding_type,confidence,maturity,tags,"
     "schema_version,custom_fields,created_at,deleted_at FROM findings WHERE id=?1",
     15},
    {O::output_candidate, "output_candidates", "description",
     "SELECT id,project_id,route_id,task_id,title,candidate_type,status,maturity,priority,tags,schema_version,"
     "custom_fields,created_at,deleted_at FROM output_candidates WHERE id=?1",
     14},
    {O::output_gap, "output_gaps", "description",
     "SELECT id,project_id,title,gap_type,status,priority,related_task_id,related_route_node_id,resolved_at,"
     "schema_version,custom_fields,created_at,deleted_at FROM output_gaps WHERE id=?1",
     13},
    {O::research_output, "outputs", "description",
     "SELECT id,project_id,task_id,experiment_id,output_name,output_type,status,usable_for_paper,provenance,"
     "created_at,deleted_at FROM outputs WHERE id=?1",
     11},
}};

// The primary key, then the five structured keys.
std::span<const std::string_view> keys_of(const OutputsOwnerDescriptor& d) {
  return formal_switch_stable_keys(d.kind, ManuscriptChannel::primary);
}

// The returned pointer refers to an entry of the constant table and stays valid for the life of
// the program. An owner type without an entry is refused, as is a channel other than primary.
Result<const OutputsOwnerDescriptor*> admit_outputs_owner(const FormalSwitchImmutableEnvelopeV1& e) {
  auto it = std::ranges::find(kinds, e.owner_type, &OutputsOwnerDescriptor::kind);
  if (it == kinds.end()) return owner_failure("FORMAL_SWITCH_OUTPUTS_OWNER_NOT_ADMITTED");
  if (e.manuscript_channel != ManuscriptChannel::primary) return owner_failure("FORMAL_SWITCH_OUTPUTS_CHANNEL_INVALID");
  return &*it;
}

struct OwnerRow {
  std::string project_id;
  std::optional<std::string> text;
  std::string structured_summary;
};

// The table and text column come from the descriptor, while the owner id is bound as a parameter.
Result<OwnerRow> read_outputs_owner_row(Connection& conn, const OutputsOwnerDescriptor& d, std::string_view owner_id) {
  std::string sql = "SELECT project_id," + std::string(d.text_column) + ",structured_summary FROM " +
                    std::string(d.table) + " WHERE id=?1";
  auto row = read_owner_texts(conn, sql, owner_id, {OwnerColumn::text, OwnerColumn::nullable_text, OwnerColumn::text},
                              "FORMAL_SWITCH_OUTPUTS_OWNER_READ_FAILED");
  if (!row) return std::unexpected(row.error());
  // The project id and the structured summary are dereferenced directly because they were
  // requested as non-null text; only the text column may be absent.
  return OwnerRow{std::move(*(*row)[0]), std::move((*row)[1]), std::move(*(*row)[2])};
}

// The search includes the first key, the one of the text column. An item stored under that key
// therefore counts as controlled and is not carried over when the list is rebuilt.
bool controlled(const OutputsOwnerDescriptor& d, const std::string& key) {
  return std::ranges::find(keys_of(d), key) != keys_of(d).end();
}

// Every item must be an object with a text key, but only controlled items need a text value and
// must be unique. Other items may repeat a key or hold a value of another type. Empty text is
// refused because it does not parse as JSON, so an owner without items has to store an empty
// array.
Result<json> validate_outputs_structured_summary(const std::string& text, const OutputsOwnerDescriptor& d) {
  json items = json::parse(text, nullptr, false);
  if (items.is_discarded() || !items.is_array()) return owner_failure("FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID");
  // One counter for each stable key, indexed by its position: the text column's key and the five
  // structured ones. The key list must not grow past six without widening this array.
  std::array<int, 6> counts{};
  for (const auto& item : items) {
    if (!item.is_object()) return owner_failure("FORMAL_SWITCH_OUTPUTS_STRUCTURED_FIELD_INVALID");
    auto key = item.find("key");
    if (key == item.end() || !key->is_string()) return owner_failure("FORMAL_SWITCH_OUTPUTS_STRUCTURED_KEY_INVALID");
    auto at = std::ranges::find(keys_of(d), key->get_ref<const std::string&>());
    // Items the switch does not own leave the checks here, before their value is looked at.
    if (at == keys_of(d).end()) continue;
    ++counts[static_cast<std::size_t>(at - keys_of(d).begin())];
    auto value = item.find("value");
    if (value == item.end() || !value->is_string()) return owner_failure("FORMAL_SWITCH_OUTPUTS_CONTROLLED_VALUE_INVALID");
  }
  // Two items with the same controlled key bring its counter to 2 and are refused, since the
  // readers take the first match and a rebuild writes only one.
  if (std::ranges::any_of(counts, [](int n) { return n > 1; }))
    return owner_failure("FORMAL_SWITCH_OUTPUTS_CONTROLLED_FIELD_DUPLICATE");
  return items;
}

// "J{length}:{canonical JSON of the items}" appended to the buffer.
Result<void> append_items(std::string& buffer, const json& items) {
  auto text = core::canonical_json(items);
  if (!text) return owner_failure("FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID");
  buffer.append("J").append(std::to_string(text->size())).append(":").append(*text);
  return {};
}

// The five structured items in key order, {key, order 2..6, value}: the one form the switch writes.
template <class ValueOf>
json structured_items(const OutputsOwnerDescriptor& d, ValueOf value_of) {
  json items = json::array();
  // Starts at 1 because key 0 belongs to the text column. Key 1 gets order 2 and key 5 gets order
  // 6.
  for (std::size_t i = 1; i < 6; ++i) {
    std::string key(keys_of(d)[i]);
    items.push_back(json{{"key", key}, {"value", value_of(key)}, {"order", i + 1}});
  }
  return items;
}

// The applier stores a missing value as empty text, so reading empty text as none brings back what
// was asked for.
std::optional<std::string> none_if_empty(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

// Absence has two stored forms, a missing item and an empty text, and both read as none, while the
// applier writes only the empty text. Reading and applying go through the same validation, so a
// summary that can be read can also be rebuilt.
class OutputsHandler : public ReferenceOwnerHandler {
 public:
  // Returns the text column first and then the five structured values in key order, with one
  // digest over the owned side and one over the rest.
  Result<ReferenceOwnerState> read_owner_state(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto d = admit_outputs_owner(e);
    if (!d) return std::unexpected(d.error());
    auto row = read_outputs_owner_row(conn, **d, e.owner_id);
    if (!row) return std::unexpected(row.error());
    auto items = validate_outputs_structured_summary(row->structured_summary, **d);
    if (!items) return std::unexpected(items.error());
    ReferenceOwnerState s;
    s.project_id = row->project_id;
    s.protected_fields.push_back({std::string(keys_of(**d)[0]), none_if_empty(row->text)});
    json owned = json::array();
    json unowned = json::array();
    // Splits the list in stored order. Taking the key as a string cannot throw here because
    // validation has already required a text key.
    for (const auto& item : *items) (controlled(**d, item["key"].get<std::string>()) ? owned : unowned).push_back(item);
    for (std::size_t i = 1; i < 6; ++i) {
      std::optional<std::string> value;
      for (const auto& item : owned)
        if (item["key"] == keys_of(**d)[i]) {
          value = none_if_empty(item["value"].get<std::string>());
          break;
        }
      s.protected_fields.push_back({std::string(keys_of(**d)[i]), value});
    }
    // The context digest takes the owner type, the project, the six values and then the owned
    // items as stored. An empty item and a missing one give the same protected value, none, but
    // different digests, because the item list differs.
    std::string buffer;
    append_canonical_sql_value(buffer, std::string(owner_type_text(e.owner_type)));
    append_canonical_sql_value(buffer, row->project_id);
    for (const auto& f : s.protected_fields) append_canonical_sql_value(buffer, f.value ? Value(*f.value) : Value(nullptr));
    if (auto r = append_items(buffer, owned); !r) return std::unexpected(r.error());
    s.context_summary_input_digest = core::sha256(buffer);
    // The unowned digest joins the columns the switch does not write with the items it does not
    // own, so a change to either shows up.
    auto columns = read_owner_row_values(conn, (*d)->unowned_read, e.owner_id, (*d)->unowned_columns,
                                         "FORMAL_SWITCH_OUTPUTS_UNOWNED_READ_FAILED");
    if (!columns) return std::unexpected(columns.error());
    buffer.clear();
    for (const auto& v : *columns) append_canonical_sql_value(buffer, v);
    if (auto r = append_items(buffer, unowned); !r) return std::unexpected(r.error());
    s.unowned_state_digest = core::sha256(buffer);
    return s;
  }

  // The owner is admitted first because the table to query depends on its kind. The lifecycle
  // itself comes from deleted_at alone.
  Result<ReferenceOwnerLifecycle> read_owner_lifecycle(Connection& conn,
                                                       const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto d = admit_outputs_owner(e);
    if (!d) return std::unexpected(d.error());
    auto deleted =
        read_owner_deleted_at(conn, (*d)->table, e.owner_id, "FORMAL_SWITCH_OUTPUTS_LIFECYCLE_READ_FAILED");
    if (!deleted) return std::unexpected(deleted.error());
    return ReferenceOwnerLifecycle{{}, *deleted};
  }

  // Reads the current list, replaces the five structured items and the text column, and writes
  // both in one UPDATE, so the two cannot end up from different envelopes.
  Result<void> apply_owner_replacements(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto d = admit_outputs_owner(e);
    if (!d) return std::unexpected(d.error());
    // The at() calls below throw on a missing key, so the admitted set needs an entry for each of
    // the six keys, even where it holds no value.
    auto admitted = admit_owner_replacement_set(e.replacement_dto, keys_of(**d));
    if (!admitted) return std::unexpected(admitted.error());
    auto row = read_outputs_owner_row(conn, **d, e.owner_id);
    if (!row) return std::unexpected(row.error());
    auto items = validate_outputs_structured_summary(row->structured_summary, **d);
    if (!items) return std::unexpected(items.error());
    // The five structured items come first and are written even when they have no value, which is
    // stored as empty text. Items that are not controlled follow in their old order with their
    // content unchanged.
    json rebuilt = structured_items(**d, [&](const std::string& key) { return admitted->at(key).value_or(""); });
    for (const auto& item : *items)
      if (!controlled(**d, item["key"].get<std::string>())) rebuilt.push_back(item);
    auto summary = core::canonical_json(rebuilt);
    if (!summary) return owner_failure("FORMAL_SWITCH_OUTPUTS_STRUCTURED_SUMMARY_INVALID");
    // Taken from the envelope's creation time, so applying the same envelope twice stores the same
    // updated_at.
    auto updated_at = format_formal_switch_timestamp(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    std::string sql = "UPDATE " + std::string((*d)->table) + " SET " + std::string((*d)->text_column) +
                      "=?1,structured_summary=?2,updated_at=?3 WHERE id=?4 AND deleted_at IS NULL";
    // The argument order follows the placeholders: text column, list, timestamp, id.
    auto changed = conn.execute(sql, {admitted->at(std::string(keys_of(**d)[0])).value_or(""), *summary, *updated_at,
                                      e.owner_id});
    if (!changed) return owner_failure("FORMAL_SWITCH_OUTPUTS_APPLIER_FAILED", changed.error().message);
    // Zero rows means that the owner is missing or was deleted, which the WHERE clause filters
    // out; that is reported as a failure instead of a silent success.
    if (*changed != 1) return owner_failure("FORMAL_SWITCH_OUTPUTS_APPLIER_CAS_FAILED");
    return {};
  }

  // The reader turns an empty text into none.
  bool empty_replacement_reads_as_none() const override { return true; }
};

}  // namespace

namespace {

// The stored summary as the list the switch reads, when it is a map of exactly the five
// structured keys with text values (the shape the interface once wrote); anything else: none.
std::optional<std::string> list_form_of_map(const OutputsOwnerDescriptor& d, std::string_view text) {
  // Five members in total, together with the lookup of each of the five keys below, rule out both
  // a missing and an additional key. A map with four of the keys, or with a number as a value, is
  // left as it is.
  json stored = json::parse(text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object() || stored.size() != 5) return std::nullopt;
  for (std::size_t i = 1; i < 6; ++i) {
    auto value = stored.find(std::string(keys_of(d)[i]));
    if (value == stored.end() || !value->is_string()) return std::nullopt;
  }
  // The loop above has found each key with a text value, so the non-const stored[key] neither
  // inserts a member nor throws on conversion.
  auto list = core::canonical_json(
      structured_items(d, [&](const std::string& key) { return stored[key].get<std::string>(); }));
  if (!list) return std::nullopt;
  return std::move(*list);
}

// Works in two passes: it collects the rows to convert while the SELECT is open, then updates them
// after the inner scope has closed that statement. It opens no transaction of its own, so the
// caller must hold one and roll it back on an error, since earlier rows may already be rewritten.
std::expected<int, std::string> repair_table(Connection& conn, const OutputsOwnerDescriptor& d) {
  const std::string table(d.table);
  std::vector<std::pair<std::string, std::string>> rewrites;  // id, list text
  // Runs parallel to rewrites: entry i is the text that rewrite i replaces, and the two are only
  // appended to together.
  std::vector<std::string> before;
  {
    // Only texts that open an object can be such a map; a list is never touched.
    auto st = conn.prepare("SELECT id,structured_summary FROM " + table +
                           " WHERE ltrim(structured_summary) LIKE '{%' ORDER BY id");
    if (!st) return std::unexpected(st.error().message);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error().message);
      if (!*more) break;
      auto text = st->column_text(1);
      // Text that opens with a brace but is not the expected map, including broken JSON, yields
      // nothing and is skipped without an error.
      if (auto list = list_form_of_map(d, text)) {
        rewrites.emplace_back(st->column_text(0), std::move(*list));
        before.push_back(std::move(text));
      }
    }
  }
  for (std::size_t i = 0; i < rewrites.size(); ++i) {
    // Guarded by the text read above: a row changed meanwhile is left for the next start.
    auto changed = conn.execute("UPDATE " + table + " SET structured_summary=?1 WHERE id=?2 AND structured_summary=?3",
                                {rewrites[i].second, rewrites[i].first, before[i]});
    if (!changed) return std::unexpected(changed.error().message);
    // The stored text is read again after the update, and a difference from what was written stops
    // the table.
    auto now = conn.query_value("SELECT structured_summary FROM " + table + " WHERE id=?1", {rewrites[i].first});
    if (!now) return std::unexpected(now.error().message);
    const auto* text = *now ? std::get_if<std::string>(&**now) : nullptr;
    // Compared only when the update hit its row. With zero rows changed the guard did not match,
    // and the differing text is expected.
    if (*changed == 1 && (!text || *text != rewrites[i].second))
      return std::unexpected("read-back mismatch for " + rewrites[i].first);
  }
  return static_cast<int>(rewrites.size());
}

}  // namespace

// Gives each table its own transaction, so a failure in one is noted in the report and the others
// are still repaired. A table with nothing to convert appears in neither list.
OutputsSummaryRepair repair_outputs_summary_maps(Connection& conn) {
  OutputsSummaryRepair report;
  for (const auto& d : kinds) {
    const std::string table(d.table);
    // IMMEDIATE takes the write lock at the start, so other connections cannot write between the
    // scan and the updates. If the lock is not granted, there is no transaction to roll back and
    // the loop moves on.
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE;"); !begun) {
      report.failures.push_back(table + ": " + begun.error().message);
      continue;
    }
    auto repaired = repair_table(conn, d);
    // A count of zero skips the commit and reaches the rollback below, which merely closes the
    // transaction; it is not recorded as a failure.
    if (repaired && *repaired > 0) {
      if (auto committed = conn.execute_batch("COMMIT;"); committed) {
        report.rewritten.emplace_back(table, *repaired);
        continue;
      } else {
        // A failed commit becomes an error result, so it takes the same rollback and reporting
        // path as a failed repair.
        repaired = std::unexpected(committed.error().message);
      }
    }
    (void)conn.execute_batch("ROLLBACK;");
    if (!repaired) report.failures.push_back(table + ": " + repaired.error());
  }
  return report;
}

// Created on the first call and shared from then on; the handler has no fields, so calls for
// different owner kinds do not affect each other.
const ReferenceOwnerHandler& outputs_formal_switch_handler() {
  static const OutputsHandler handler;
  return handler;
}

}  // namespace db::formal_switch
