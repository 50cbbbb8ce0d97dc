// Handlers of experiments and experiment runs: six summary columns of the owner's own row.
#include <array>

#include "db/formal_switch/bridge/handler_kinds.h"
#include "db/formal_switch/bridge/owner_kit.h"

namespace db::formal_switch {
namespace {

using State = std::expected<ReferenceOwnerState, std::string>;
using Lifecycle = std::expected<ReferenceOwnerLifecycle, std::string>;

// What differs between the two owner kinds: statements, codes and keys.
struct OwnerSql {
  // The order is binding: key i names protected column i of owner_read and parameter i+1 of
  // update. Moving a key alone would send texts to the wrong column.
  std::array<std::string_view, 6> keys;
  std::string_view owner_read, owner_code;
  // Also tells the two kinds apart: 1 means an experiment, 2 a run with its experiment id in
  // front. The project id is the last leading column in both.
  int owner_leading;  // columns before the six protected values
  std::string_view context_read, context_code;
  // Must equal the number of columns context_read selects, as unowned_columns must for
  // unowned_read.
  int context_columns;
  // The columns a replacement must leave alone. The protected columns and updated_at are missing
  // from the list because update writes them, so the digest is the same before and after a
  // replacement.
  std::string_view unowned_read, unowned_code;
  int unowned_columns;
  std::string_view update, applier_code, cas_code;
};

// The context row is title, rating and tags plus the six summaries, hence 9 columns.
constexpr OwnerSql experiment_sql{
    {"purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"},
    "SELECT project_id,purpose_and_question,condition_summary,method_summary,result_summary,conclusion_and_next_steps,"
    "other FROM experiments WHERE id=?1",
    "FORMAL_SWITCH_EXPERIMENT_OWNER_READ_FAILED",
    1,
    "SELECT title,rating,tags,purpose_and_question,condition_summary,method_summary,result_summary,"
    "conclusion_and_next_steps,other FROM experiments WHERE id=?1",
    "FORMAL_SWITCH_EXPERIMENT_CONTEXT_READ_FAILED",
    9,
    "SELECT id,project_id,route_id,task_id,title,status,rating,tags,usable_for_paper,usable_for_report,"
    "usable_for_patent,schema_version,source,condition_items,method_steps,variables,materials,custom_fields,legacy,"
    "migrated_from_legacy,experiment_name,machine_object,fault_type,speed,load,sensor_config,data_path,sampling_rate,"
    "duration,problem_notes,next_action,created_local_date,created_local_time,workspace_title_identity,created_at,"
    "deleted_at FROM experiments WHERE id=?1",
    "FORMAL_SWITCH_EXPERIMENT_UNOWNED_READ_FAILED",
    36,
    "UPDATE experiments SET purpose_and_question=?1,condition_summary=?2,method_summary=?3,result_summary=?4,"
    "conclusion_and_next_steps=?5,other=?6,updated_at=?7 WHERE id=?8 AND deleted_at IS NULL",
    "FORMAL_SWITCH_EXPERIMENT_APPLIER_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_APPLIER_CAS_FAILED"};

// Keys and columns pair by position, not by name: "conclusionNotes" is the column conclusion and
// "other" is summary_other. The context adds the experiment's title, which makes 10 columns, so
// renaming the experiment changes a run's context digest. The inner join gives no row when the
// experiment is missing.
constexpr OwnerSql run_sql{
    {"conditionSummary", "variableParameterSummary", "methodSummary", "resultSummary", "conclusionNotes", "other"},
    "SELECT experiment_id,project_id,condition_summary,variable_parameter_summary,method_summary,result_summary,"
    "conclusion,summary_other FROM experiment_runs WHERE id=?1",
    "FORMAL_SWITCH_RUN_OWNER_READ_FAILED",
    2,
    "SELECT r.title,r.rating,r.tags,e.title,r.condition_summary,r.variable_parameter_summary,r.method_summary,"
    "r.result_summary,r.conclusion,r.summary_other FROM experiment_runs r JOIN experiments e ON e.id=r.experiment_id "
    "WHERE r.id=?1",
    "FORMAL_SWITCH_RUN_CONTEXT_READ_FAILED",
    10,
    "SELECT id,experiment_id,project_id,route_id,task_id,title,run_label,status,started_at,completed_at,rating,tags,"
    "schema_version,source,condition_items,method_steps,variables,materials,custom_fields,legacy,created_local_date,"
    "created_local_time,workspace_title_identity,created_at,deleted_at FROM experiment_runs WHERE id=?1",
    "FORMAL_SWITCH_RUN_UNOWNED_READ_FAILED",
    25,
    "UPDATE experiment_runs SET condition_summary=?1,variable_parameter_summary=?2,method_summary=?3,result_summary=?4,"
    "conclusion=?5,summary_other=?6,updated_at=?7 WHERE id=?8 AND deleted_at IS NULL",
    "FORMAL_SWITCH_RUN_APPLIER_FAILED",
    "FORMAL_SWITCH_RUN_APPLIER_CAS_FAILED"};

// One implementation for both owner kinds. It keeps nothing but its table of statements, and every
// call reads the rows afresh through the connection it is given.
class SummaryColumnsHandler : public ReferenceOwnerHandler {
 public:
  explicit SummaryColumnsHandler(const OwnerSql& sql) : sql_(sql) {}

  State read_owner_state(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto owner = read_owner_row_values(conn, sql_.owner_read, e.owner_id, sql_.owner_leading + 6, sql_.owner_code);
    if (!owner) return std::unexpected(owner.error());
    ReferenceOwnerState s;
    // Column 0 for an experiment and column 1 for a run, whose column 0 is the experiment id.
    int project_at = sql_.owner_leading - 1;
    auto project = value_text((*owner)[project_at], project_at);
    if (!project) return owner_failure(sql_.owner_code, project.error());
    s.project_id = *project;
    if (sql_.owner_leading == 2) {
      auto parent = value_text((*owner)[0], 0);
      if (!parent) return owner_failure(sql_.owner_code, parent.error());
      s.parent_identity = ParentIdentity{"experiment", *parent};
    }
    for (int i = 0; i < 6; ++i) {
      // For a run, i = 2 gives column 4, method_summary, which matches the key "methodSummary".
      int at = sql_.owner_leading + i;
      auto v = value_opt_text((*owner)[at], at);
      if (!v) return owner_failure(sql_.owner_code, v.error());
      s.protected_fields.push_back({std::string(sql_.keys[i]), *v});
    }
    // The context includes the six summaries, so this digest moves when they are replaced, unlike
    // the unowned digest below.
    auto context = read_owner_row_values(conn, sql_.context_read, e.owner_id, sql_.context_columns, sql_.context_code);
    if (!context) return std::unexpected(context.error());
    s.context_summary_input_digest = compute_owner_row_digest(*context);
    auto unowned = read_owner_row_values(conn, sql_.unowned_read, e.owner_id, sql_.unowned_columns, sql_.unowned_code);
    if (!unowned) return std::unexpected(unowned.error());
    s.unowned_state_digest = compute_owner_row_digest(*unowned);
    return s;
  }

  Lifecycle read_owner_lifecycle(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    // Experiments take the short way, as they have no parent to read.
    if (sql_.owner_leading == 1) return experiment_lifecycle(conn, e.owner_id);
    auto run = read_owner_texts(conn, "SELECT experiment_id,project_id,deleted_at FROM experiment_runs WHERE id=?1",
                                e.owner_id, {OwnerColumn::text, OwnerColumn::text, OwnerColumn::nullable_text},
                                "FORMAL_SWITCH_RUN_LIFECYCLE_READ_FAILED");
    if (!run) return std::unexpected(run.error());
    // The id comes from the run's own row, so the parent that is checked is the one the run points
    // to now.
    const std::string& experiment_id = *(*run)[0];
    auto parent = read_owner_texts(conn, "SELECT project_id,deleted_at FROM experiments WHERE id=?1", experiment_id,
                                   {OwnerColumn::text, OwnerColumn::nullable_text},
                                   "FORMAL_SWITCH_RUN_PARENT_LIFECYCLE_READ_FAILED");
    if (!parent) return std::unexpected(parent.error());
    // Run and experiment each store a project id, and a disagreement is refused rather than
    // settled in favour of one.
    if (*(*parent)[0] != *(*run)[1]) return std::unexpected("FORMAL_SWITCH_RUN_PARENT_PROJECT_MISMATCH");
    // Deletion times are only reported here. Refusing a deleted run or experiment is left to the
    // caller, as read_owner does during begin.
    return ReferenceOwnerLifecycle{{{"experiment", experiment_id, (*parent)[1]}}, (*run)[2]};
  }

  std::expected<void, std::string> apply_owner_replacements(Connection& conn,
                                                            const FormalSwitchImmutableEnvelopeV1& e) const override {
    // The set is checked against this owner's keys before any write, and the lookup by key makes
    // its order irrelevant.
    auto admitted = admit_owner_replacement_set(e.replacement_dto, sql_.keys);
    if (!admitted) return std::unexpected(admitted.error());
    // The time comes from the envelope, not the clock, so applying the same envelope again writes
    // the same updated_at.
    auto updated_at = format_formal_switch_timestamp(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    std::vector<Value> params;
    for (auto key : sql_.keys) {
      const auto& v = admitted->at(std::string(key));
      // A key without a value writes SQL NULL and so clears its column; it does not mean "leave
      // unchanged".
      params.push_back(v ? Value(*v) : Value(nullptr));
    }
    params.push_back(*updated_at);
    params.push_back(e.owner_id);
    auto changed = conn.execute(sql_.update, params);
    if (!changed) return owner_failure(sql_.applier_code, changed.error().message);
    // No row changes when the id is unknown or the owner has been deleted meanwhile. That is a
    // lost race rather than a database failure, so it has its own code.
    if (*changed != 1) return std::unexpected(std::string(sql_.cas_code));
    return {};
  }

 private:
  // The parent chain is empty, so only the experiment's own deletion time can count against it.
  static Lifecycle experiment_lifecycle(Connection& conn, const std::string& owner_id) {
    auto row = read_owner_texts(conn, "SELECT project_id,deleted_at FROM experiments WHERE id=?1", owner_id,
                                {OwnerColumn::text, OwnerColumn::nullable_text},
                                "FORMAL_SWITCH_EXPERIMENT_LIFECYCLE_READ_FAILED");
    if (!row) return std::unexpected(row.error());
    return ReferenceOwnerLifecycle{{}, (*row)[1]};
  }

  // Held by reference, so the table must outlive the handler; both tables in use are constants of
  // static storage.
  const OwnerSql& sql_;
};

}  // namespace

// The handler is built on the first call and lives until the program ends, so callers may keep its
// address.
const ReferenceOwnerHandler& experiment_formal_switch_handler() {
  static const SummaryColumnsHandler handler{experiment_sql};
  return handler;
}

const ReferenceOwnerHandler& experiment_run_formal_switch_handler() {
  static const SummaryColumnsHandler handler{run_sql};
  return handler;
}

}  // namespace db::formal_switch
