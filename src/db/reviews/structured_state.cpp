// Reading a review's structured state, its compare-and-set write, and the provisioning,
// migration and replacement transactions around them.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/time.h"
#include "db/reviews/row_columns.h"
#include "db/reviews/structured_state.h"
#include "db/reviews/structured_state_internal.h"

namespace db::reviews {
namespace {

// Keeps each review's outline in one table row and checks it on both sides of the database: input
// becomes canonical text before a write, and a row is checked again when it is read. Provisioning
// and migration insert at revision 0 with this statement, which skips a conflicting row and
// reports 0 changes instead of failing. Replacement updates a row only while its revision and
// descriptor are the ones the caller expects. These writers derive the lifecycle evidence and
// write inside one immediate transaction, and the states they return are read back from the table,
// not copied from the input.
constexpr std::string_view insert_state_sql =
    "INSERT OR IGNORE INTO review_structured_states(\n"
    "review_id,review_type,descriptor_identity,outline_sections_json,\n"
    "structured_revision,created_at,updated_at\n"
    ") VALUES(?1,?2,?3,?4,0,?5,?5)";

std::string read_failed(const std::string& e) { return "REVIEW_STRUCTURED_STATE_READ_FAILED:" + e; }

// The two column values computed from an input, ready to bind. The sections are not kept here, so
// later comparisons go back to the input itself.
struct Validated {
  std::string descriptor;
  std::string outline_text;
};

// Needs no connection, so provisioning and migration can run it before they take the write lock.
// The descriptor comes first, so an unusable type is reported before its sections are looked at.
std::expected<Validated, StateError> validate(std::string_view review_id, std::string_view type,
                                             const std::vector<ReviewOutlineSectionRecord>& sections) {
  auto descriptor = format_review_descriptor_identity(type);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto text = validate_review_outline_sections(review_id, type, sections);
  if (!text) return std::unexpected(text.error());
  return Validated{std::move(*descriptor), std::move(*text)};
}

// Turns a missing row into an error, for callers that cannot go on without one.
std::expected<ReviewStructuredState, StateError> read_required(Connection& conn, std::string_view review_id) {
  auto state = read_review_structured_state(conn, review_id);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(StateError("SECOND_LAYER_NOT_PROVISIONED"));
  return std::move(**state);
}

}  // namespace

// Reads the row, proves it canonical, then adds the lifecycle derived by a separate read. The two
// belong to one snapshot only when the caller holds a transaction.
std::expected<std::optional<ReviewStructuredState>, StateError> read_review_structured_state(Connection& conn,
                                                                                           std::string_view review_id) {
  std::string type, descriptor, outline, created, updated;
  std::int64_t revision = 0;
  // The targets after the id are filled by position, so they must keep the order of the SELECT
  // list.
  auto found = read_first_row_into(
      conn,
      "SELECT review_type,descriptor_identity,outline_sections_json,structured_revision,created_at,updated_at\n"
      "FROM review_structured_states WHERE review_id=?1",
      {std::string(review_id)}, type, descriptor, outline, revision, created, updated);
  if (!found) return std::unexpected(read_failed(found.error()));
  // A missing row is a success holding an empty optional; callers must test both layers.
  if (!*found) return std::optional<ReviewStructuredState>();

  auto parsed = core::parse_json(outline);
  if (!parsed) return std::unexpected("REVIEW_STRUCTURED_STATE_CORRUPT:" + parsed.error());
  auto sections = decode_sections(*parsed);
  if (!sections) return std::unexpected("REVIEW_STRUCTURED_STATE_CORRUPT:" + sections.error());
  // Checks against the type stored in the row. Sections that do not fit that type return the
  // validator's own code, not the corrupt code.
  auto canonical = validate_review_outline_sections(review_id, type, *sections);
  if (!canonical) return std::unexpected(canonical.error());
  // Any other spelling of the same outline is refused, never rewritten: the stored text is the authority.
  if (*canonical != outline) return std::unexpected(StateError("REVIEW_STRUCTURED_STATE_CORRUPT"));
  // The descriptor must equal what the formatter gives today: type "x" needs
  // "review/primary/x/v1". Changing that format makes existing rows read as corrupt until they are
  // migrated.
  auto expected_descriptor = format_review_descriptor_identity(type);
  if (!expected_descriptor) return std::unexpected(expected_descriptor.error());
  if (*expected_descriptor != descriptor) return std::unexpected(StateError("REVIEW_STRUCTURED_STATE_CORRUPT"));
  auto evidence = derive_review_lifecycle_evidence(conn, review_id);
  if (!evidence) return std::unexpected(evidence.error());

  ReviewStructuredState state;
  state.review_id = std::string(review_id);
  // The moves stay below the checks, because those still read the type, the descriptor and the
  // sections.
  state.review_type = std::move(type);
  state.descriptor_identity = std::move(descriptor);
  state.outline_sections = std::move(*sections);
  state.structured_revision = revision;
  state.lifecycle_evidence = std::move(evidence->evidence);
  state.lifecycle_status = std::move(evidence->status);
  state.created_at = std::move(created);
  state.updated_at = std::move(updated);
  return std::optional<ReviewStructuredState>(std::move(state));
}

// The order of the checks decides which code a caller sees: input, lifecycle evidence, lifecycle
// status, missing row, revision, descriptor. Nothing is written until they have all passed.
std::expected<ReviewStructuredState, StateError> cas_review_structured_state(
    Connection& conn, const ReplaceReviewStructuredStateInput& in, std::string_view timestamp) {
  auto next = validate(in.review_id, in.review_type, in.outline_sections);
  if (!next) return std::unexpected(next.error());
  auto evidence = derive_review_lifecycle_evidence(conn, in.review_id);
  if (!evidence) return std::unexpected(evidence.error());
  // Evidence is compared before status, so a caller with an outdated view gets the stale code even
  // if the review has since been deleted. The conflict code means the view was current but the
  // review is not active.
  if (evidence->evidence != in.expected_lifecycle_evidence)
    return std::unexpected(StateError("REVIEW_STRUCTURED_LIFECYCLE_STALE"));
  if (evidence->status != "active") return std::unexpected(StateError("REVIEW_STRUCTURED_LIFECYCLE_CONFLICT"));
  auto current = read_required(conn, in.review_id);
  if (!current) return std::unexpected(current.error());
  if (current->structured_revision != in.expected_structured_revision)
    return std::unexpected(StateError("REVIEW_STRUCTURED_REVISION_STALE"));
  if (current->descriptor_identity != in.expected_descriptor_identity)
    return std::unexpected(StateError("REVIEW_DESCRIPTOR_IDENTITY_STALE"));

  // The WHERE clause repeats the revision and descriptor checks, so the write itself is
  // conditional. With an expected revision of 4, it matches only a row at 4 and leaves it at 5; a
  // second write still expecting 4 changes no row and is reported as stale.
  auto changed = conn.execute(
      "UPDATE review_structured_states\n"
      "SET review_type=?1,descriptor_identity=?2,outline_sections_json=?3,\n"
      "structured_revision=structured_revision+1,updated_at=?4\n"
      "WHERE review_id=?5 AND structured_revision=?6 AND descriptor_identity=?7",
      {in.review_type, next->descriptor, next->outline_text, std::string(timestamp), in.review_id,
       in.expected_structured_revision, in.expected_descriptor_identity});
  if (!changed) return std::unexpected("REVIEW_STRUCTURED_WRITE_FAILED:" + changed.error().message);
  if (*changed != 1) return std::unexpected(StateError("REVIEW_STRUCTURED_REVISION_STALE"));

  auto written = read_required(conn, in.review_id);
  if (!written) return std::unexpected(written.error());
  // Compares the row as read back with what was asked for, including expected revision plus one
  // and the exact timestamp text. The evidence must also be unchanged by the write.
  if (written->review_type != in.review_type || written->descriptor_identity != next->descriptor ||
      written->outline_sections != in.outline_sections ||
      written->structured_revision != in.expected_structured_revision + 1 ||
      written->lifecycle_evidence != in.expected_lifecycle_evidence || written->lifecycle_status != "active" ||
      written->updated_at != timestamp)
    return std::unexpected(StateError("REVIEW_STRUCTURED_WRITE_POST_CONDITION_FAILED"));
  return written;
}

// One unreadable row fails the whole list. Since ids without a row are dropped, positions in the
// result need not match positions in the input; a repeated id gives a repeated state.
std::expected<std::vector<ReviewStructuredState>, StateError> read_review_structured_state_list(
    Connection& conn, const std::vector<std::string>& review_ids) {
  std::vector<ReviewStructuredState> out;
  out.reserve(review_ids.size());
  for (const auto& id : review_ids) {
    auto state = read_review_structured_state(conn, id);
    if (!state) return std::unexpected(state.error());
    if (*state) out.push_back(std::move(**state));
  }
  return out;
}

std::expected<ReviewStructuredState, StateError> replace_review_structured_state(
    Connection& conn, const ReplaceReviewStructuredStateInput& input) {
  // Taking the write lock before the first read keeps other connections from changing the row or
  // the lifecycle between the checks and the update.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected("REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:" + tx.error().message);
  auto state = cas_review_structured_state(conn, input, core::now_rfc3339_utc());
  if (!state) return state;  // the transaction rolls back as it leaves scope
  if (auto c = tx->commit(); !c) return std::unexpected("REVIEW_STRUCTURED_WRITE_COMMIT_FAILED:" + c.error().message);
  return state;
}

// Can be repeated: the same input finds its row and returns it unchanged, whatever revision it has
// reached.
std::expected<ReviewStructuredState, StateError> provision_review_structured_state(
    Connection& conn, const ProvisionReviewStructuredStateInput& in) {
  auto checked = validate(in.review_id, in.review_type, in.outline_sections);
  if (!checked) return std::unexpected(checked.error());
  {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected("REVIEW_STRUCTURED_PROVISION_BEGIN_FAILED:" + tx.error().message);
    auto evidence = derive_review_lifecycle_evidence(conn, in.review_id);
    if (!evidence) return std::unexpected(evidence.error());
    if (evidence->status != "active") return std::unexpected(StateError("REVIEW_STRUCTURED_LIFECYCLE_CONFLICT"));
    auto inserted = conn.execute(insert_state_sql, {in.review_id, in.review_type, checked->descriptor,
                                                    checked->outline_text, core::now_rfc3339_utc()});
    if (!inserted) return std::unexpected("REVIEW_STRUCTURED_PROVISION_WRITE_FAILED:" + inserted.error().message);
    // No insert means a row was already there. It is accepted when type, descriptor and outline
    // match; revision is not compared. Once a replacement has changed the outline, provisioning
    // with the first outline is a conflict.
    if (*inserted == 0) {
      auto existing = read_required(conn, in.review_id);
      if (!existing) return std::unexpected(existing.error());
      if (existing->review_type != in.review_type || existing->descriptor_identity != checked->descriptor ||
          existing->outline_sections != in.outline_sections)
        return std::unexpected(StateError("REVIEW_STRUCTURED_PROVISION_IDENTITY_CONFLICT"));
    }
    if (auto c = tx->commit(); !c) return std::unexpected("REVIEW_STRUCTURED_PROVISION_COMMIT_FAILED:" + c.error().message);
  }
  // Runs after the commit and outside the transaction, so it reports the row as it stands at that
  // moment.
  return read_required(conn, in.review_id);
}

// Either the whole batch is committed or none of it. All inputs are validated before the
// transaction starts, so one bad outline costs no lock.
std::expected<std::vector<ReviewStructuredState>, StateError> migrate_review_structured_states(
    Connection& conn, const std::vector<ProvisionReviewStructuredStateInput>& inputs) {
  std::vector<Validated> checked;
  checked.reserve(inputs.size());
  for (const auto& in : inputs) {
    auto v = validate(in.review_id, in.review_type, in.outline_sections);
    if (!v) return std::unexpected(v.error());
    checked.push_back(std::move(*v));
  }
  {
    auto tx = Transaction::begin_immediate(conn);
    if (!tx) return std::unexpected("REVIEW_STRUCTURED_MIGRATION_BEGIN_FAILED:" + tx.error().message);
    // One timestamp for the batch, so its new rows share the same created_at and updated_at.
    const std::string now = core::now_rfc3339_utc();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Deleted reviews are migrated too; only an action in flight stops the batch.
      auto evidence = derive_review_lifecycle_evidence(conn, inputs[i].review_id);
      if (!evidence) return std::unexpected(evidence.error());
      if (evidence->status == "transition_pending") return std::unexpected(StateError("REVIEW_STRUCTURED_LIFECYCLE_CONFLICT"));
      // The change count is not examined: unlike provisioning, an existing row is kept without
      // comparing it, and the returned state may then differ from the input. checked[i] belongs to
      // inputs[i] because both were filled in the same order.
      auto inserted = conn.execute(insert_state_sql, {inputs[i].review_id, inputs[i].review_type, checked[i].descriptor,
                                                      checked[i].outline_text, now});
      if (!inserted) return std::unexpected("REVIEW_STRUCTURED_MIGRATION_WRITE_FAILED:" + inserted.error().message);
    }
    if (auto c = tx->commit(); !c) return std::unexpected("REVIEW_STRUCTURED_MIGRATION_COMMIT_FAILED:" + c.error().message);
  }
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (const auto& in : inputs) ids.push_back(in.review_id);
  return read_review_structured_state_list(conn, ids);
}

}  // namespace db::reviews
