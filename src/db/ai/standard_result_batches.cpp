// Standard-result batches of a settled parse_draft attempt: validated against the attempt,
// written as PENDING rows, and compared field by field when the settlement is replayed.
#include <set>

#include "db/ai/call_attempt_checks.h"
#include "db/ai/context_outputs.h"
#include "db/ai/standard_result_targets.h"
#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

using nlohmann::json;

AiError invalid(std::string_view message) { return ai_durable_error("AI_STANDARD_RESULT_INVALID", message); }
// One answer for many source checks: it does not tell which field was missing or mismatched.
AiError provenance_failure() { return invalid("Standard Result source provenance is incomplete or mismatched"); }

// The pair counts, not the single words: DATA_OPERATION with NEW_MANUSCRIPT is refused though both
// occur in the table. A new combination has to be added here before a batch can use it.
constexpr std::pair<std::string_view, std::string_view> allowed_pairs[] = {{"DATA_OPERATION", "CREATE"},
                                                                           {"DATA_OPERATION", "UPDATE"},
                                                                           {"DATA_OPERATION", "DELETE_SUGGESTION"},
                                                                           {"MANUSCRIPT_RESULT", "NEW_MANUSCRIPT"}};

bool allowed_pair(const NewAIStandardResultInput& r) {
  return std::ranges::any_of(allowed_pairs, [&](const auto& p) { return p.first == r.category && p.second == r.action; });
}

// A required source text equal to `expected`: absent is the required-key error, different the
// provenance failure.
AiResult<void> source_text_equal(const json& source, std::string_view key, std::string_view expected) {
  auto t = require_standard_result_text(source, key);
  if (!t) return std::unexpected(t.error());
  if (*t != expected) return std::unexpected(provenance_failure());
  return {};
}

// A missing key, an explicit null and a value of another type all fail. An empty array or object
// passes, since only the type is looked at.
bool members_are(const json& o, std::initializer_list<std::string_view> keys, json::value_t type) {
  return std::ranges::all_of(keys, [&](std::string_view k) {
    const json* v = member(o, k);
    return v && v->type() == type;
  });
}

// Ties the source of result `i` to the attempt and to the result's own target. It takes the whole
// batch and an index because the selection check needs them.
AiResult<void> check_source(const AICallAttempt& attempt, const NewAIStandardResultBatchInput& batch, std::size_t i) {
  const NewAIStandardResultInput& r = batch.results[i];
  const json& source = r.source;
  if (!source.is_object()) return std::unexpected(provenance_failure());
  if (auto c = source_text_equal(source, "conversationId", attempt.conversation_id); !c) return c;
  // The project id is dereferenced without a test, so the target checks in validate_result have to
  // run before this function.
  if (auto c = source_text_equal(source, "projectId", *member_text(r.target, "projectId")); !c) return c;
  for (auto key : {"contextReviewFingerprint", "discussionFingerprint", "triggerMessageId"}) {
    auto t = require_standard_result_text(source, key);
    if (!t) return std::unexpected(t.error());
    // The limit counts bytes: 200 pass, 201 are refused.
    if (t->size() > 200) return std::unexpected(provenance_failure());
  }
  // The conditions short-circuit, so check_target_selection runs only once these members are known
  // to be arrays. Reordering them would let it meet a source of the wrong shape.
  if (!members_are(source,
                   {"discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds",
                    "selectedExperimentRunIds", "experimentRunParentRelations", "selectedLiteratureIds",
                    "literatureAssociationTuples"},
                   json::value_t::array) ||
      !check_target_selection(batch, i) ||
      !member_is(source, "literatureSelectionAggregateEligibility", "ALLOWED"))
    return std::unexpected(provenance_failure());
  return {};
}

// Holds the JSON columns of one row as text. encode_result hands it out only when all of them
// could be encoded.
struct EncodedResult {
  std::string target, source, original_payload, visible_payload, validation_issues;
};

AiResult<EncodedResult> encode_result(const NewAIStandardResultInput& r, bool named_fields) {
  // The switch affects only the field label handed to the encoder: "standardResult.target" when
  // set, plain "standardResult" when not. The encoded fields are the same.
  auto field = [&](std::string_view name) { return named_fields ? "standardResult." + std::string(name) : "standardResult"; };
  EncodedResult out;
  const std::pair<const json*, std::string*> columns[] = {{&r.target, &out.target},
                                                           {&r.source, &out.source},
                                                           {&r.original_payload, &out.original_payload},
                                                           {&r.visible_payload, &out.visible_payload},
                                                           {&r.validation_issues, &out.validation_issues}};
  // Runs parallel to `columns`: entry k names the field encoded from column k. A new column needs
  // an entry in both arrays and a higher loop bound, or errors would carry the wrong label.
  const char* names[] = {"target", "source", "originalPayload", "visiblePayload", "validationIssues"};
  for (std::size_t k = 0; k < 5; ++k) {
    auto text = encode_ai_json_field(*columns[k].first, field(names[k]));
    if (!text) return std::unexpected(text.error());
    *columns[k].second = std::move(*text);
  }
  return out;
}

// Checks one result, with `ids` shared across the batch. The first broken rule decides the error,
// so the order of the checks also fixes what a caller sees when several are broken.
AiResult<void> validate_result(const AICallAttempt& attempt, const NewAIStandardResultBatchInput& batch, std::size_t i,
                               std::set<std::string_view>& ids) {
  const NewAIStandardResultInput& r = batch.results[i];
  if (auto v = validate_ai_text_fields({{&r.id, "standardResult.id", 200},
                                        {&r.visible_payload_fingerprint, "standardResult.visiblePayloadFingerprint", 200}});
      !v)
    return v;
  // Ordinals start at 1 and follow the position: the result at index 0 needs 1, the next needs 2,
  // so 1 and 3 fail at the second result. The insert into `ids` fails on an id already seen in
  // this batch.
  if (r.ordinal != static_cast<std::int64_t>(i) + 1 || !ids.insert(r.id).second)
    return std::unexpected(invalid("Standard Result identities and ordinals must be unique and contiguous"));
  if (!allowed_pair(r)) return std::unexpected(invalid("Standard Result category/action pair is outside the shared contract"));
  // Comes before check_source, which reads the project id out of the target without testing for
  // it.
  if (auto t = check_standard_result_target(r); !t) return t;
  if (!check_source_quick_analysis_target(r))
    return std::unexpected(invalid("Quick Analysis Standard Results require one exact canonical owner/channel/source target"));
  if (auto s = check_source(attempt, batch, i); !s) return s;
  if (!check_parse_context(attempt, r)) return std::unexpected(provenance_failure());
  if (!members_are(r.source, {"authorizedMaterialFileRefIds", "approvedContextRequestContributions"},
                   json::value_t::array) ||
      !members_are(r.source, {"contextBudget"}, json::value_t::object))
    return std::unexpected(provenance_failure());
  if (!r.original_payload.is_object() || !r.visible_payload.is_object() || !r.validation_issues.is_array())
    return std::unexpected(invalid("Standard Result payloads and validation issues have invalid shapes"));
  // A trial run whose text is thrown away: a value that cannot be encoded refuses the batch here,
  // before any row is written.
  if (auto e = encode_result(r, false); !e) return std::unexpected(e.error());
  // This fingerprint is optional; its limit applies only when it is present.
  if (r.target_snapshot_fingerprint)
    if (auto v = validate_ai_text_field(*r.target_snapshot_fingerprint, "standardResult.targetSnapshotFingerprint", 200);
        !v)
      return v;
  return {};
}

AiError replay_conflict(std::string_view message) { return ai_durable_error("AI_DURABLE_TERMINAL_CONFLICT", message); }

}  // namespace

// Insertion and replay both go through here, so a resent batch has to meet the same rules as a new
// one before it is compared.
AiResult<void> validate_standard_result_batch(const AICallAttempt& attempt, const NewAIStandardResultBatchInput& batch) {
  if (auto v = validate_ai_text_fields(
          {{&batch.id, "standardResultBatch.id", 200}, {&batch.created_at, "standardResultBatch.createdAt", 80}});
      !v)
    return v;
  // An empty batch is an error, not a way to say "no results"; that is said by leaving the batch
  // out. One and eight results pass, nine are refused.
  if (batch.results.empty() || batch.results.size() > 8)
    return std::unexpected(invalid("A Standard Result batch must contain between one and eight results"));
  // Holds views of the ids inside `batch` and lives for this call only, so uniqueness is checked
  // within the batch and not against stored rows.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < batch.results.size(); ++i)
    if (auto r = validate_result(attempt, batch, i, ids); !r) return r;
  return {};
}

AiResult<void> insert_standard_result_batch(Session& s, const AICallAttempt& attempt,
                                            const NewAIStandardResultBatchInput& batch) {
  // The whole batch is validated before the first INSERT, so a bad third result is found before
  // the first two are written.
  if (auto v = validate_standard_result_batch(attempt, batch); !v) return v;
  // Rows go in one at a time with no transaction opened here. If one fails, the error makes the
  // surrounding settlement return before its commit, and that keeps a partial batch from being
  // committed.
  for (const NewAIStandardResultInput& r : batch.results) {
    auto e = encode_result(r, true);
    if (!e) return std::unexpected(e.error());
    // The batch's creation time is bound once and used twice, so both timestamps of a new row
    // start out equal. Conversation and attempt ids come from the stored attempt and not from the
    // input.
    auto done = execute_cached(
        s,
        "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
        "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
        "target_snapshot_fingerprint,validation_issues_json,disposition,created_at,updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,'PENDING',?15,?15)",
        {r.id, batch.id, r.ordinal, attempt.conversation_id, attempt.id, r.category, r.action, e->target, e->source,
         e->original_payload, e->visible_payload, r.visible_payload_fingerprint,
         optional_value(r.target_snapshot_fingerprint), e->validation_issues, batch.created_at});
    if (!done) return std::unexpected(ai_post_provider_write_error(done.error()));
  }
  return {};
}

AiResult<void> check_standard_result_batch_replay(Session& s, const AICallAttempt& attempt,
                                                  const SettleAICallAttemptSuccessInput& in) {
  // The list covers the whole conversation; the loop below narrows it to the rows of this attempt.
  auto all = list_conversation_standard_results(s, attempt.conversation_id);
  if (!all) return std::unexpected(all.error());
  // Points into `all`, which has to stay alive and unchanged until the comparison is done.
  std::vector<const AIStandardResult*> kept;
  for (const auto& row : *all)
    if (row.parse_call_attempt_id == attempt.id) kept.push_back(&row);
  if (!in.standard_result_batch) {
    // No batch then and none now is the normal replay of a success without results. Stored rows
    // with no batch in the input mean the request has changed, which is a conflict.
    if (kept.empty()) return {};
    return std::unexpected(replay_conflict("CallAttempt Standard Result batch cannot be removed on replay"));
  }
  const NewAIStandardResultBatchInput& batch = *in.standard_result_batch;
  // A batch that breaks the rules gets its validation error here, not the conflict below.
  if (auto v = validate_standard_result_batch(attempt, batch); !v) return v;
  // The sizes are compared first, and the loop does not start if they differ; that keeps the index
  // k valid in both lists.
  bool same = kept.size() == batch.results.size();
  // Rows and results are paired by position. As validated ordinals run 1, 2, 3, the ordinal test
  // also turns rows read in another order into a conflict. The loop stops at the first difference.
  for (std::size_t k = 0; same && k < kept.size(); ++k) {
    const AIStandardResult& row = *kept[k];
    const NewAIStandardResultInput& r = batch.results[k];
    // Ids and times must match as well as content, so a batch generated anew with fresh ids is a
    // conflict even if its payloads are the same. Two absent target fingerprints count as equal.
    same = row.id == r.id && row.batch_id == batch.id && row.ordinal == r.ordinal && row.category == r.category &&
           row.action == r.action && json_values_equal(row.target, r.target) &&
           json_values_equal(row.source, r.source) && json_values_equal(row.original_payload, r.original_payload) &&
           row.target_snapshot_fingerprint == r.target_snapshot_fingerprint && row.created_at == batch.created_at;
  }
  if (!same) return std::unexpected(replay_conflict("CallAttempt Standard Result batch cannot be overwritten"));
  return {};
}

}  // namespace db::ai
