#include "db/save_as/create/d1/create_new.h"

#include <tuple>

#include "core/sha256.h"
#include "core/text.h"
#include "db/save_as/create/values.h"
#include "db/save_as/create/d1/file.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/transition.h"
#include "manuscripts/content_digest.h"
#include "manuscripts/identity.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/physical_freshness.h"

namespace db::save_as {
namespace {

constexpr std::uint64_t max_frozen_bytes = 16 * 1024 * 1024;
using Failed = std::unexpected<std::string>;

bool non_blank(std::string_view s) { return !core::trim_white_space(s).empty(); }

std::expected<SaveAsOperationRecord, std::string> transition(const D1Context& context,
                                                             const SaveAsOperationRecord& record,
                                                             SaveAsOperationMutation mutation) {
  auto conn = context.open();
  if (!conn) return Failed(conn.error());
  SaveAsOperationTransitionInput input{record.operation_id, build_save_as_operation_expectation(record),
                                       std::move(mutation)};
  auto applied = apply_save_as_transition(*conn, input, context.clock);
  if (!applied) return Failed(applied.error().code);
  return std::move(*applied);
}

// The row as the request restates it, field by field in a fixed order.
bool row_matches_request(const SaveAsOperationRecord& row, const SaveAsD1Request& r) {
  const auto& s = r.source;
  const auto& c = r.claim_identity;
  return std::tie(row.revision, row.operation_generation, row.producer_process_generation,
                  row.source_path_identity_key, row.source_revision, row.source_runtime_generation,
                  row.snapshot_sha256, row.snapshot_byte_length, row.encoding_contract_version,
                  row.newline_contract_version, row.target_path_identity_key, row.target_parent_path_identity_key,
                  row.target_parent_physical_identity_hash) ==
             std::tie(r.j0_revision, s.operation_generation, s.process_generation, s.source_path_identity_key,
                      s.source_revision, s.source_runtime_generation, s.snapshot_sha256, s.snapshot_byte_length,
                      s.encoding_contract_version, s.newline_contract_version, r.target.path_identity_key,
                      r.target.parent_path_identity_key, r.target.parent_physical_identity_hash) &&
         row.stage == SaveAsOperationStage::pre_d1_claimed && row.d1_commit_state == SaveAsCommitState::not_started &&
         row.claim_token == c.claim_token && row.claim_revision == c.claim_revision &&
         row.claim_process_generation == c.claim_process_generation &&
         row.observation_generation == c.observation_generation && row.observation_revision == c.observation_revision;
}

// Codes that show nothing was created: the operation is closed under them.
bool nothing_written(std::string_view code) {
  return code == "SAVE_AS_PATH_INVALID" || code == "SAVE_AS_PARENT_MISSING" || code == "SAVE_AS_PERMISSION_DENIED" ||
         code == "SAVE_AS_TARGET_ALREADY_EXISTS" || code == "SAVE_AS_TARGET_CANDIDATE_INVALID";
}

// The target check's observation of a target that is free and still the request's candidate.
std::expected<manuscripts::TargetPhysicalObservation, std::string_view> observe_free_target(const SaveAsD1Request& r) {
  auto observed = manuscripts::observe_target_physical_identity(r.target.display_path);
  if (!observed) return std::unexpected("SAVE_AS_TARGET_CANDIDATE_INVALID");
  if (observed->target_physical_identity_hash) return std::unexpected("SAVE_AS_TARGET_ALREADY_EXISTS");
  if (manuscripts::derive_path_identity_key(observed->normalized_target_path) != r.target.path_identity_key ||
      manuscripts::derive_path_identity_key(observed->canonical_parent_path) != r.target.parent_path_identity_key ||
      observed->parent_physical_identity_hash != r.target.parent_physical_identity_hash)
    return std::unexpected("SAVE_AS_TARGET_CANDIDATE_INVALID");
  return std::move(*observed);
}

std::string final_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The effect on disk and its proof, under the row in doubt: a fresh look at the target, the
// durable create, the read-back and the proof of what now lies there.
std::expected<SaveAsD1Result, std::string> write_and_prove(const SaveAsD1Request& r) {
  // The source check is pure and passed on this same request: only the target is looked at again,
  // and the file is created where that fresh look found it.
  auto observed = observe_free_target(r);
  if (!observed) return Failed(std::string(observed.error()));
  auto name = final_component(observed->normalized_target_path);
  if (name.empty() || name == "." || name == "..") return Failed("SAVE_AS_PATH_INVALID");
  // The revision's content digest is that of the frozen text once the read-back equals it, so it
  // is hashed while the write waits on the disk.
  manuscripts::ContentDigest content_digest(r.frozen_raw_text);
  auto created = create_new_file_durably(observed->canonical_parent_path, name, r.target.parent_physical_identity_hash,
                                         r.frozen_raw_text);
  if (!created) return Failed(std::string(created.error().code));

  auto read = manuscripts::read_manuscript_bytes_with_physical_identity(r.target.display_path, max_frozen_bytes + 1);
  if (!read) return Failed("SAVE_AS_D1_READBACK_FAILED");
  if (read->bytes.size() > max_frozen_bytes || read->bytes != r.frozen_raw_text)
    return Failed("SAVE_AS_D1_READBACK_MISMATCH");
  if (!core::is_valid_utf8(read->bytes)) return Failed("SAVE_AS_ENCODING_NEWLINE_MISMATCH");
  auto after = manuscripts::observe_target_physical_identity(r.target.display_path);
  if (!after || !after->target_physical_identity_hash) return Failed("SAVE_AS_D1_READBACK_FAILED");
  if (r.source_physical_identity_hash && *r.source_physical_identity_hash == *after->target_physical_identity_hash)
    return Failed("SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL");
  // The bytes read back equal the frozen text (compared above), whose digest the source check
  // proved to be the snapshot's: hashing them again would give the same text.
  std::string digest = r.source.snapshot_sha256;

  SaveAsD1Result result;
  result.proof = {r.target.path_identity_key,
                  *after->target_physical_identity_hash,
                  std::move(digest),
                  manuscripts::format_manuscript_physical_revision_from_digest(
                      r.target.path_identity_key, read->physical_identity, read->metadata, read->bytes.size(),
                      content_digest.get()),
                  static_cast<std::int64_t>(r.frozen_raw_text.size()),
                  r.source.encoding_contract_version,
                  r.source.newline_contract_version,
                  r.source.operation_generation};
  result.readback_text = std::move(read->bytes);
  return result;
}

}  // namespace

std::optional<std::string_view> check_save_as_d1_source_snapshot(const SaveAsD1Request& r) {
  const auto& s = r.source;
  const std::string_view text = r.frozen_raw_text;
  // The size comes first so an oversized text is refused before it is hashed.
  const bool valid = non_blank(s.operation_id) && s.operation_generation > 0 && non_blank(s.process_generation) &&
                     non_blank(s.source_revision) && s.source_runtime_generation >= 0 &&
                     text.size() <= max_frozen_bytes &&
                     s.snapshot_byte_length == static_cast<std::int64_t>(text.size()) &&
                     is_lower_hex_64(s.snapshot_sha256) && s.snapshot_sha256 == core::sha256_hex_lower(text) &&
                     non_blank(s.encoding_contract_version) && non_blank(s.newline_contract_version);
  if (!valid) return "SAVE_AS_SOURCE_SNAPSHOT_INVALID";
  if (s.source_path_identity_key == r.target.path_identity_key) return "SAVE_AS_SOURCE_TARGET_SAME_PATH";
  return std::nullopt;
}

std::optional<std::string_view> check_save_as_d1_target(const SaveAsD1Request& r) {
  auto observed = observe_free_target(r);
  if (!observed) return observed.error();
  return std::nullopt;
}

std::expected<SaveAsOperationRecord, std::string> confirm_save_as_d1(const D1Context& context,
                                                                    const SaveAsOperationRecord& record,
                                                                    const SaveAsD1Proof& proof) {
  return transition(context, record,
                    ConfirmD1{proof.physical_target_identity_hash, proof.d1_readback_sha256, proof.d1_readback_revision,
                              proof.byte_length, proof.proof_generation});
}

std::expected<SaveAsOperationRecord, std::string> block_save_as_d1(const D1Context& context,
                                                                  const SaveAsOperationRecord& record,
                                                                  SaveAsFailureCode code) {
  return transition(context, record, BlockReconciliation{code});
}

std::expected<SaveAsD1Result, std::string> save_as_create_new_with_readback(const D1Context& context,
                                                                           const SaveAsD1Request& r) {
  // Ends a path that gives the guard back: the release's own failure wins over the code.
  auto release = [&](std::string code) -> std::expected<SaveAsD1Result, std::string> {
    if (auto consumed = context.authority.consume(context.window_label, r.guard_proof); !consumed)
      return Failed(std::string(consumed.error()));
    return Failed(std::move(code));
  };

  if (auto code = check_save_as_d1_source_snapshot(r)) return Failed(std::string(*code));
  if (auto code = check_save_as_d1_target(r)) return release(std::string(*code));

  SaveAsOperationRecord row;
  {
    auto conn = context.open();
    if (!conn) return release(conn.error());
    auto read = read_save_as_operation_row(*conn, r.source.operation_id);
    if (!read) return release("SAVE_AS_J0_RESPONSE_LOSS");
    if (!*read || !row_matches_request(**read, r)) return release("SAVE_AS_J0_CAS_CONFLICT");
    row = std::move(**read);
  }
  auto doubt = transition(context, row, EnterD1CommitUnknown{});
  if (!doubt) return release(doubt.error());
  row = std::move(*doubt);

  // The guard must still be this window's, for this target; from here D1 owns it.
  auto identity = authorities::normalize_save_as_target_candidate(r.target);
  std::string guard_failure;
  if (!identity) {
    guard_failure = identity.error();
  } else if (auto claimed = context.authority.claim(context.window_label, r.guard_proof, *identity); !claimed) {
    guard_failure = claimed.error();
  }
  if (!guard_failure.empty()) {
    auto blocked = block_save_as_d1(context, row, SaveAsFailureCode::guard_stale);
    if (!blocked) return Failed(blocked.error());
    return Failed(guard_failure);
  }

  auto proven = write_and_prove(r);
  if (!proven) {
    const std::string& code = proven.error();
    if (!nothing_written(code)) return Failed(code);  // the effect is in doubt: the row stays for reconciliation
    auto blocked = block_save_as_d1(context, row, *parse_failure_code(code));
    if (!blocked) return Failed(blocked.error());
    return release(code);
  }
  auto confirmed = confirm_save_as_d1(context, row, proven->proof);
  if (!confirmed) return Failed(confirmed.error());
  if (auto consumed = context.authority.consume(context.window_label, r.guard_proof); !consumed)
    return Failed(std::string(consumed.error()));
  return std::move(*proven);
}

}  // namespace db::save_as
