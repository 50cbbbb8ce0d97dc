/*
 * Turns a request to move an owner from its current manuscript file to a target file into a
 * prepared operation. The owner is admitted first, then the input is checked, the files are read,
 * and an envelope is composed from what was read rather than from what was claimed. The live owner
 * rows add their digests to that envelope, and sealing it replaces the pending identities. The
 * envelope is filled in stages, so the steps cannot be reordered: later digests and encodings take
 * the earlier fields as input. Each step hands back a refusal code as its error.
 */
#include "db/formal_switch/bridge/begin.h"

#include "core/sha256.h"
#include "core/text.h"
#include "core/time.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/bridge/post_text.h"
#include "db/formal_switch/bridge/review_handler.h"
#include "db/formal_switch/bridge/target_cleanup.h"

namespace db::formal_switch {
namespace {

using O = ManuscriptOwnerType;
template <class T>
using Step = std::expected<T, std::string>;

// What admission settles about the owner, except created_at_epoch_ms, which stays 0 until
// check_input has parsed the instant.
struct BeginOwner {
  O owner = O::experiment;
  ManuscriptChannel channel = ManuscriptChannel::primary;
  std::optional<ReviewType> subtype;
  FormalSwitchOwnerDescriptor descriptor;
  std::string prefix;  // "{ownerType}:{ownerId}:{channel}"
  std::int64_t created_at_epoch_ms = 0;
};

// The default file is held only as a reference; content is read just for the old and the target
// file.
struct BeginFiles {
  FormalSwitchFileRef old_ref, default_ref, target_ref;
  manuscripts::SwitchManuscriptRead old_file, target_file;
};

// The owner is admitted: legacy drain, admission, the reviews' cross-subtype guard and the descriptor.
Step<BeginOwner> admit_owner(Connection& conn, const ReferenceOwnerBeginInput& in) {
  // The drain comes before any look at the request: one count other than zero refuses every owner
  // type.
  auto drain = inspect_legacy_switch_recovery_drain(conn);
  if (!drain) return std::unexpected(drain.error());
  for (auto count : *drain)
    if (count != 0) return std::unexpected("LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  BeginOwner b;
  auto owner = parse_formal_switch_owner_type(in.owner_type);
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, in.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  auto subtype = admit_formal_switch_owner_subtype(*owner, in.owner_subtype);
  if (!subtype) return std::unexpected(subtype.error());
  b.owner = *owner;
  b.channel = *channel;
  b.subtype = *subtype;
  // An unresolved operation on the same review and channel blocks a begin for another subtype. The
  // row with this request's own operation id is passed over, so it cannot block itself. Reading
  // *b.subtype relies on the subtype admission, which refuses a review without one.
  if (b.owner == O::review) {
    auto rows = list_unresolved_formal_switch_operations(conn);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows)
      if (row.operation_id != in.operation_id && row.owner_type == "review" && row.owner_id == in.owner_id &&
          row.manuscript_channel == manuscript_channel_text(b.channel) &&
          row.owner_subtype != formal_switch_review_type_text(*b.subtype))
        return std::unexpected("FORMAL_SWITCH_REVIEW_CROSS_SUBTYPE_RECOVERY_PENDING");
  }
  // The descriptor may be asked for only now that owner, channel and subtype are all admitted.
  b.descriptor = formal_switch_owner_descriptor(b.owner, b.channel, b.subtype);
  b.prefix = std::string(owner_type_text(b.owner)) + ":" + in.owner_id + ":" +
             std::string(manuscript_channel_text(b.channel));
  return b;
}

// The input holds together: the review fields, the instant and the input's own consistency.
Step<void> check_input(const ReferenceOwnerBeginInput& in, BeginOwner& b) {
  // A review must bring all three expectations, and any other owner must bring none. Revision 0 is
  // accepted; a blank lifecycle evidence is not.
  bool second_layer_ok =
      b.owner == O::review
          ? in.expected_structured_revision && *in.expected_structured_revision >= 0 &&
                in.expected_descriptor_identity == b.descriptor.identity && in.expected_lifecycle_evidence &&
                !core::is_blank(*in.expected_lifecycle_evidence)
          : !in.expected_structured_revision && !in.expected_descriptor_identity && !in.expected_lifecycle_evidence;
  // An unreadable instant has its own code, so it is answered before the combined check below.
  auto instant = core::parse_rfc3339_epoch_ms(in.occurred_at);
  if (!instant) return std::unexpected("FORMAL_SWITCH_OCCURRED_AT_INVALID");
  b.created_at_epoch_ms = *instant;
  // With prefix P, old file a and target file b, the sessions must be named P:current:a and
  // P:independent:b. This ties each runtime to its owner, its channel and its role in the switch.
  const std::string current_identity = b.prefix + ":current:" + in.old_current_file_ref_id;
  const std::string target_identity = b.prefix + ":independent:" + in.target_file_ref_id;
  const auto& cur = in.current_runtime;
  const auto& tgt = in.target_runtime;
  // The instant arrives twice and both forms must agree: "1970-01-01T00:00:01Z" goes only with
  // 1000 ms. The default file id is not compared here; read_owner matches it against the binding.
  bool valid = !core::is_blank(in.operation_id) && !core::is_blank(in.owner_id) && *instant == in.occurred_at_epoch_ms &&
               !core::is_blank(in.preview_snapshot_identity) && in.old_current_file_ref_id != in.target_file_ref_id &&
               cur.file_ref_id == in.old_current_file_ref_id && tgt.file_ref_id == in.target_file_ref_id &&
               cur.logical_identity == current_identity && tgt.logical_identity == target_identity &&
               !core::is_blank(cur.actual_runtime_handle) && !core::is_blank(tgt.actual_runtime_handle) &&
               !core::is_blank(cur.runtime_consumer_id) && !core::is_blank(tgt.runtime_consumer_id) && second_layer_ok;
  if (!valid) return std::unexpected("FORMAL_SWITCH_BRIDGE_INPUT_INVALID");
  return {};
}

// The three files are read, and the post text is derived from the old text just read.
Step<BeginFiles> read_files(Connection& conn, const ReferenceOwnerBeginInput& in, const BeginOwner& b) {
  // References are looked up under the admitted owner, channel and owner id, not by file id alone.
  auto old_ref = read_formal_switch_file_ref(conn, b.owner, b.channel, in.owner_id, in.old_current_file_ref_id);
  if (!old_ref) return std::unexpected(old_ref.error());
  auto default_ref = read_formal_switch_file_ref(conn, b.owner, b.channel, in.owner_id, in.default_file_ref_id);
  if (!default_ref) return std::unexpected(default_ref.error());
  auto target_ref = read_formal_switch_file_ref(conn, b.owner, b.channel, in.owner_id, in.target_file_ref_id);
  if (!target_ref) return std::unexpected(target_ref.error());
  // check_input has only shown that the two ids differ. Two ids can still lead to one path, and
  // then there would be nothing to switch to.
  if (target_ref->path_identity_key == old_ref->path_identity_key)
    return std::unexpected("FORMAL_SWITCH_TARGET_CONFLICT");
  auto old_file = read_formal_switch_manuscript_file(*old_ref);
  if (!old_file) return std::unexpected(old_file.error());
  auto target_file = read_formal_switch_manuscript_file(*target_ref);
  if (!target_file) return std::unexpected(target_file.error());
  // The caller's revisions must equal those of the content just read, so an edit made since they
  // were taken is refused here.
  if (old_file->revision != in.old_current_physical_revision ||
      target_file->revision != in.target_physical_revision)
    return std::unexpected("FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT");
  // Either both the old file and the post text carry a byte order mark or neither does. The
  // settlement plan takes its mark setting from the old file's encoding, so a post text that
  // disagreed would contradict its own plan.
  bool post_bom = in.expected_old_current_post_text.starts_with("\xEF\xBB\xBF");
  if ((old_file->encoding == "utf-8-bom") != post_bom)
    return std::unexpected("FORMAL_SWITCH_OLD_CURRENT_ENCODING_CONFLICT");
  // The two experiment kinds have their post text checked in the header form, the other owners in
  // the other form.
  bool header_form = b.owner == O::experiment || b.owner == O::experiment_run;
  if (auto derived = check_formal_switch_post_text(old_file->bytes, in.expected_old_current_post_text, header_form);
      !derived)
    return std::unexpected(derived.error());
  return BeginFiles{std::move(*old_ref), std::move(*default_ref), std::move(*target_ref), std::move(*old_file),
                    std::move(*target_file)};
}

// The envelope, with its digests still zero and its identities "pending".
Step<FormalSwitchImmutableEnvelopeV1> compose_envelope(const ReferenceOwnerBeginInput& in, const BeginOwner& b,
                                                       const BeginFiles& f) {
  // The request's replacements are copied into the codec's type, then admitted as a set. The
  // envelope keeps the admitted set, which is in descriptor order, so the order in the request has
  // no influence on it.
  std::vector<KeyedText> replacements;
  for (const auto& r : in.replacements) replacements.push_back({r.stable_key, r.value});
  auto admitted = admit_formal_switch_replacement_set(b.owner, b.channel, b.subtype, replacements);
  if (!admitted) return std::unexpected(admitted.error());
  FormalSwitchImmutableEnvelopeV1 e;
  e.operation_id = in.operation_id;
  e.descriptor_identity = b.descriptor.identity;
  // The hash covers the descriptor's text, while its identity is stored beside it as a separate
  // field.
  e.descriptor_hash = core::sha256(b.descriptor.text);
  e.owner_type = b.owner;
  e.owner_id = in.owner_id;
  e.manuscript_channel = b.channel;
  e.owner_subtype = b.subtype;
  e.old_current_file_ref_identity = f.old_ref.id;
  e.default_file_ref_identity = f.default_ref.id;
  e.target_file_ref_identity = f.target_ref.id;
  e.old_current_logical_session_identity = in.current_runtime.logical_identity;
  e.target_logical_session_identity = in.target_runtime.logical_identity;
  // The candidate describes the target bytes as read in read_files, so revision, hash, length and
  // encoding belong to one and the same read.
  e.candidate = {f.target_ref.id, f.target_file.revision, f.target_file.sha256, f.target_file.bytes.size(),
                 f.target_file.encoding};
  e.replacement_dto = std::move(*admitted);
  e.old_current_expected_physical_revision = f.old_file.revision;
  // The plan spans the old file from 0 to its length: 1200 bytes give 0 and 1200. The post text
  // goes in whole with its own hash, and may differ in length.
  const std::string& post = in.expected_old_current_post_text;
  // The controlled region is the whole file, so its pre-image hash is the snapshot's own.
  e.settlement_plan = {0,
                       f.old_file.bytes.size(),
                       f.old_file.sha256,
                       f.old_file.sha256,
                       post,
                       core::sha256(post),
                       f.old_file.encoding == "utf-8-bom" ? "UTF8_BOM" : "ABSENT",
                       "PRESERVE_SNAPSHOT_EXACT",
                       "NONE",
                       in.operation_id};
  // One operation id serves as the log id, the switch operation id and the plan's last field, so
  // these records can be matched by it.
  e.success_operation_log_id = in.operation_id;
  e.formal_switch_operation_id = in.operation_id;
  // Unlike the session identities this one ends without a file id: P:current rather than
  // P:current:a. It therefore stays the same whichever file is current.
  e.activation_logical_identity = b.prefix + ":current";
  // Both placeholders are replaced in seal_envelope, so an envelope still holding them must not go
  // to the prepare step.
  e.finalization_identity = "pending";
  e.operation_custody_identity = "pending";
  e.created_at_epoch_ms = b.created_at_epoch_ms;
  return e;
}

// The stored binding must name the same current and default file, owner and channel as the
// request. A binding marked deleted never matches, even if all its ids agree.
bool binding_matches(const FormalSwitchBindingRow& binding, const ReferenceOwnerBeginInput& in, const BeginOwner& b) {
  return binding.current_file_ref_id == in.old_current_file_ref_id &&
         binding.default_manuscript_file_ref_id == in.default_file_ref_id &&
         binding.owner_type == owner_type_text(b.owner) && binding.owner_id == in.owner_id &&
         binding.manuscript_channel == manuscript_channel_text(b.channel) && !binding.deleted_at;
}

// Compares the review's second layer with what the caller expected. check_input has already made
// sure that the three expectations are present, so each comparison is against a real value. Even a
// full match is refused unless the lifecycle status is "active".
Step<void> check_review_state(Connection& conn, const ReferenceOwnerBeginInput& in,
                              const FormalSwitchImmutableEnvelopeV1& e) {
  auto state = read_review_second_layer(conn, e);
  if (!state) return std::unexpected(state.error());
  if (state->structured_revision != in.expected_structured_revision ||
      state->descriptor_identity != in.expected_descriptor_identity ||
      state->lifecycle_evidence != in.expected_lifecycle_evidence || state->lifecycle_status != "active")
    return std::unexpected("FORMAL_SWITCH_REVIEW_STRUCTURED_EVIDENCE_CONFLICT");
  return {};
}

// The owner as it stands: binding, lifecycle and state, and the three digests of the live rows.
Step<ReferenceOwnerState> read_owner(Connection& conn, const ReferenceOwnerBeginInput& in, const BeginOwner& b,
                                     FormalSwitchImmutableEnvelopeV1& e) {
  // The envelope already holds the owner identity that these reads look up, so composing it must
  // come first.
  auto binding = read_formal_switch_binding(conn, e);
  if (!binding) return std::unexpected(binding.error());
  if (!binding_matches(*binding, in, b)) return std::unexpected("FORMAL_SWITCH_BINDING_IDENTITY_CONFLICT");
  const auto& handler = formal_switch_owner_handler(b.owner);
  auto lifecycle = handler.read_owner_lifecycle(conn, e);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  // Covers the lifecycle and the binding together, and is stored at once because the protected-row
  // digest below takes it as input.
  auto coverage = compute_formal_switch_lifecycle_coverage_digest(e, *lifecycle, *binding);
  if (!coverage) return std::unexpected(coverage.error());
  e.lifecycle_coverage_digest = *coverage;
  auto binding_digest = compute_formal_switch_binding_digest(*binding);
  if (!binding_digest) return std::unexpected(binding_digest.error());
  e.binding_digest = *binding_digest;
  auto state = handler.read_owner_state(conn, e);
  if (!state) return std::unexpected(state.error());
  if (b.owner == O::review)
    if (auto checked = check_review_state(conn, in, e); !checked) return std::unexpected(checked.error());
  // Literature and reviews may stand without a project; every other owner type is refused when its
  // state has none.
  bool project_needed = b.owner != O::literature && b.owner != O::review;
  // A deleted parent counts like a deleted owner: a live run is refused when its experiment has a
  // deletion time.
  bool parent_deleted = std::ranges::any_of(lifecycle->parent_chain, [](const auto& p) { return p.deleted_at.has_value(); });
  if ((project_needed && !state->project_id) || lifecycle->owner_deleted_at || parent_deleted)
    return std::unexpected("FORMAL_SWITCH_OWNER_LIFECYCLE_CONFLICT");
  // Computed last because it needs both the owner state and the finished coverage digest.
  auto row = compute_formal_switch_protected_row_digest(e, *state, e.lifecycle_coverage_digest);
  if (!row) return std::unexpected(row.error());
  e.owner_protected_row_digest = *row;
  return std::move(*state);
}

// The sealed envelope: payload, finalization identity and the final confirmation evidence.
Step<FormalSwitchFinalConfirmation> seal_envelope(const ReferenceOwnerBeginInput& in,
                                                  FormalSwitchImmutableEnvelopeV1& e) {
  // The payload is stored before the finalization result is encoded, since that encoder receives
  // the same envelope. During both encodings the custody identity still reads "pending"; it is
  // known only at the end.
  auto payload = encode_formal_switch_transaction_payload(e);
  if (!payload) return std::unexpected(payload.error());
  e.transaction_payload = std::move(*payload);
  auto finalization = encode_formal_switch_finalization_result(e);
  if (!finalization) return std::unexpected(finalization.error());
  e.finalization_identity = std::move(*finalization);
  // The confirmation carries only this digest of the replacements, not their values.
  auto dto = encode_formal_switch_replacement_dto(e.replacement_dto);
  if (!dto) return std::unexpected(dto.error());
  auto encoded = encode_formal_switch_final_confirmation_evidence(
      formal_switch_confirmation_of(e, in.preview_snapshot_identity, *dto));
  if (!encoded) return std::unexpected(encoded.error());
  // The confirmation digest becomes the custody identity, which links the sealed envelope to the
  // evidence prepared with it. The confirmation itself copies neither pending identity, so there
  // is no circle.
  e.operation_custody_identity = encoded->confirmation_digest;
  return std::move(*encoded);
}

}  // namespace

// Copies the identifying fields out of the envelope, with the enums turned into their text forms.
// The preview identity and the replacement digest come from the caller. The confirmation digest is
// left unset here; seal_envelope gets it from the encoder.
FormalSwitchFinalConfirmation formal_switch_confirmation_of(const FormalSwitchImmutableEnvelopeV1& e,
                                                            std::string preview_snapshot_identity,
                                                            const Digest& replacement_dto_sha256) {
  FormalSwitchFinalConfirmation c;
  c.operation_id = e.operation_id;
  c.owner_type = owner_type_text(e.owner_type);
  c.owner_id = e.owner_id;
  c.manuscript_channel = manuscript_channel_text(e.manuscript_channel);
  c.entry_kind = entry_kind_text(e.entry_kind);
  c.old_current_file_ref_identity = e.old_current_file_ref_identity;
  c.target_file_ref_identity = e.target_file_ref_identity;
  c.candidate_file_ref_identity = e.candidate.file_ref_identity;
  c.candidate_physical_revision = e.candidate.physical_revision;
  c.candidate_sha256 = e.candidate.sha256;
  c.candidate_byte_length = e.candidate.byte_length;
  c.replacement_dto_sha256 = replacement_dto_sha256;
  c.descriptor_identity = e.descriptor_identity;
  c.descriptor_version = e.descriptor_version;
  c.descriptor_sha256 = e.descriptor_hash;
  c.preview_snapshot_identity = std::move(preview_snapshot_identity);
  return c;
}

// The named checks above, in order; the first refusal is the answer.
std::expected<PreparedFormalSwitchOperation, std::string> begin_reference_owner_formal_switch(
    Connection& conn, const ReferenceOwnerBeginInput& in) {
  auto owner = admit_owner(conn, in);
  if (!owner) return std::unexpected(owner.error());
  if (auto checked = check_input(in, *owner); !checked) return std::unexpected(checked.error());
  auto files = read_files(conn, in, *owner);
  if (!files) return std::unexpected(files.error());
  auto envelope = compose_envelope(in, *owner, *files);
  if (!envelope) return std::unexpected(envelope.error());
  // The returned state is dropped on purpose: what later steps need from it is already in the
  // envelope as digests.
  if (auto state = read_owner(conn, in, *owner, *envelope); !state) return std::unexpected(state.error());
  auto confirmation = seal_envelope(in, *envelope);
  if (!confirmation) return std::unexpected(confirmation.error());
  // Hands the prepare step the file references read above and a pointer to the owner's handler, so
  // that handler must outlive the call.
  PrepareRevalidationContext context{confirmation->confirmation_digest, in.current_runtime, in.target_runtime,
                                     files->old_ref, files->target_ref, &formal_switch_owner_handler(owner->owner)};
  auto prepared = prepare_formal_switch_operation(conn, *envelope, *confirmation, in.current_runtime,
                                                  in.target_runtime, context);
  if (!prepared) return std::unexpected(prepared.error());
  // Registration follows a successful prepare, so an operation refused earlier never enters the
  // process state.
  if (!TargetCleanupProcessState::instance().register_prepared(prepared->operation.envelope.operation_id))
    return std::unexpected("FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED");
  return prepared;
}

}  // namespace db::formal_switch
