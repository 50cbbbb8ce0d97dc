/*
 * Looks up an owner's project and, for an experiment run, its parent experiment. The owner type
 * picks a query, a failure code and whether the project may be NULL; read_owner_texts then runs
 * the query and checks the types. Reviews return early with both fields empty and no query run.
 */
#include "db/formal_switch/bridge/relationships.h"

#include "db/formal_switch/bridge/owner_kit.h"

namespace db::formal_switch {
namespace {

struct RelationshipRead {
  const char* sql;
  const char* code;
  // When false, a NULL project makes the read fail instead of giving an empty project_id;
  // literature is the one owner that sets it.
  bool project_nullable;
};

RelationshipRead relationship_read(ManuscriptOwnerType owner) {
  using O = ManuscriptOwnerType;
  switch (owner) {
    case O::experiment:
      return {"SELECT project_id FROM experiments WHERE id=?1", "FORMAL_SWITCH_EXPERIMENT_RELATIONSHIP_READ_FAILED", false};
    case O::experiment_run:
      return {"SELECT experiment_id,project_id FROM experiment_runs WHERE id=?1",
              "FORMAL_SWITCH_RUN_RELATIONSHIP_READ_FAILED", false};
    case O::literature:
      return {"SELECT primary_project_id FROM literatures WHERE id=?1",
              "FORMAL_SWITCH_LITERATURE_RELATIONSHIP_READ_FAILED", true};
    case O::result_item:
      return {"SELECT project_id FROM result_items WHERE id=?1", "FORMAL_SWITCH_RESULT_ITEM_RELATIONSHIP_READ_FAILED",
              false};
    case O::finding:
      return {"SELECT project_id FROM findings WHERE id=?1", "FORMAL_SWITCH_FINDING_RELATIONSHIP_READ_FAILED", false};
    case O::output_candidate:
      return {"SELECT project_id FROM output_candidates WHERE id=?1",
              "FORMAL_SWITCH_OUTPUT_CANDIDATE_RELATIONSHIP_READ_FAILED", false};
    case O::output_gap:
      return {"SELECT project_id FROM output_gaps WHERE id=?1", "FORMAL_SWITCH_OUTPUT_GAP_RELATIONSHIP_READ_FAILED",
              false};
    // Research outputs use the return after the switch. The reader below handles review before it
    // calls this function.
    case O::research_output:
    case O::review: break;
  }
  return {"SELECT project_id FROM outputs WHERE id=?1", "FORMAL_SWITCH_RESEARCH_OUTPUT_RELATIONSHIP_READ_FAILED", false};
}

}  // namespace

std::expected<FormalSwitchOwnerRelationship, std::string> read_formal_switch_owner_relationship(
    Connection& conn, ManuscriptOwnerType owner, std::string_view owner_id) {
  if (owner == ManuscriptOwnerType::review) return FormalSwitchOwnerRelationship{};
  RelationshipRead read = relationship_read(owner);
  bool run = owner == ManuscriptOwnerType::experiment_run;
  const OwnerColumn project = read.project_nullable ? OwnerColumn::nullable_text : OwnerColumn::text;
  auto row = run ? read_owner_texts(conn, read.sql, owner_id, {OwnerColumn::text, project}, read.code)
                 : read_owner_texts(conn, read.sql, owner_id, {project}, read.code);
  if (!row) return std::unexpected(row.error());
  FormalSwitchOwnerRelationship out;
  // The parent is read as a text column, so a NULL has already failed and the dereference has a
  // value. The query must select parent first and project last: a run row (e1, p1) gives parent e1
  // and project p1, while in a one-column row back() is the project too.
  if (run) out.parent_owner_id = *row->front();
  out.project_id = row->back();
  return out;
}

}  // namespace db::formal_switch
