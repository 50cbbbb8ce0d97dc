/*
 * Removes archive marker lines from the target manuscript of a prepared switch and reports how the
 * file stands afterwards. cleanup_target_action loads the operation, reads the file and asks
 * TargetCleanupProcessState for the one attempt. It then compares the request's plan with the
 * stored candidate, the file and its own marker scan. When they agree and markers exist, it writes
 * the new text and reads the file again, and classify turns both outcomes into one word. The
 * process state is shared between calls under a lock, and register_prepared must have run for the
 * operation first.
 */
#include "db/formal_switch/bridge/target_cleanup.h"

#include "core/sha256.h"
#include "core/text.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/archive_markers.h"
#include "db/formal_switch/bridge/file_refs.h"
#include "db/formal_switch/bridge/post_text.h"
#include "db/formal_switch/repository.h"

namespace db::formal_switch {
namespace {

using Json = nlohmann::ordered_json;

Json answer(const std::string& operation_id, bool attempted, std::string_view classification,
            const std::string& revision, std::uint64_t length) {
  return Json{{"status", "targetCleanup"}, {"operationId", operation_id}, {"attempted", attempted},
              {"classification", classification}, {"actualPhysicalRevision", revision},
              {"actualRawByteLength", length}};
}

bool spans_equal(const std::vector<StructuredOutlineArchiveMarker>& scanned,
                 const std::vector<ReferenceOwnerTargetCleanupSpanInput>& planned) {
  // Order counts: the same spans listed in a different order are not equal.
  if (scanned.size() != planned.size()) return false;
  for (std::size_t i = 0; i < scanned.size(); ++i)
    if (scanned[i].line_start_byte != planned[i].line_start_byte ||
        scanned[i].owned_end_byte != planned[i].owned_end_byte || scanned[i].marker_kind != planned[i].marker_kind)
      return false;
  return true;
}

// The bytes outside the spans, or nothing when the spans overlap, run backwards or pass the end.
std::optional<std::string> post_image(std::string_view pre, const std::vector<StructuredOutlineArchiveMarker>& spans) {
  // Spans may touch but not overlap: after one that ends at 20, a start of 20 passes and a start
  // of 15 is refused. This runs before the removal, which works from the same offsets.
  std::uint64_t previous_end = 0;
  for (const auto& s : spans) {
    if (s.line_start_byte < previous_end || s.owned_end_byte < s.line_start_byte || s.owned_end_byte > pre.size())
      return std::nullopt;
    previous_end = s.owned_end_byte;
  }
  return remove_archive_marker_lines(pre, spans);
}

// What the write and the re-read say about the file.
std::string_view classify(const std::expected<manuscripts::ManuscriptSettlementWriteOutcome, std::string>& written,
                          const Digest& expected_post_hash, bool matches) {
  using C = manuscripts::ManuscriptSettlementClass;
  // An error from the write does not tell whether the bytes reached the file, so the re-read
  // decides.
  if (!written) return matches ? "CLEAN" : "NOT_CLEANED";
  switch (written->settlement_class) {
    case C::AlreadyApplied: return matches ? "CLEAN" : "RESIDUE";
    // The writer's digest and the re-read must both fit the expected text; if either is off, the
    // answer is RESIDUE.
    case C::Applied: return written->sha256 == expected_post_hash && matches ? "CLEAN" : "RESIDUE";
    case C::PreconditionMismatch:
    case C::SpanMismatch: return "TARGET_CHANGED";
    case C::AppliedDigestMismatch: break;
  }
  return "RESIDUE";
}

}  // namespace

TargetCleanupProcessState& TargetCleanupProcessState::instance() {
  static auto* state = new TargetCleanupProcessState();  // never dropped
  return *state;
}

bool TargetCleanupProcessState::register_prepared(const std::string& operation_id) {
  auto guard = mu_.lock();
  if (guard.broken()) return false;
  prepared_operation_ids_.insert(operation_id);
  attempted_operation_ids_.erase(operation_id);
  return true;
}

TargetCleanupProcessState::Gate TargetCleanupProcessState::try_attempt(const std::string& operation_id,
                                                                       bool activation_pending) {
  auto guard = mu_.lock();
  if (guard.broken()) return Gate::poisoned;
  // The test and the insert below happen under one lock, so two calls for the same operation
  // cannot both pass. A refusal leaves the attempt unspent.
  if (!prepared_operation_ids_.contains(operation_id) || attempted_operation_ids_.contains(operation_id) ||
      !activation_pending)
    return Gate::refused;
  attempted_operation_ids_.insert(operation_id);
  return Gate::passed;
}

std::expected<Json, std::string> cleanup_target_action(Connection& conn, const bridge_request::CleanupTarget& r) {
  auto op = load_formal_switch_operation(conn, r.operation_id);
  if (!op) return std::unexpected(op.error());
  auto owner = parse_formal_switch_owner_type(op->record.owner_type);
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, op->record.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  const auto& e = op->envelope;
  auto ref = read_formal_switch_file_ref(conn, *owner, *channel, e.owner_id, e.target_file_ref_identity);
  if (!ref) return std::unexpected(ref.error());
  auto pre = read_formal_switch_manuscript_file(*ref);
  if (!pre) return std::unexpected(pre.error());
  // Built from the first read and shared by the refusals below, which all happen before a write.
  auto not_cleaned = answer(r.operation_id, false, "NOT_CLEANED", pre->revision, pre->bytes.size());
  // Passing spends the attempt even if a later check stops short of the write, and
  // register_prepared is what makes it available again. The load and read errors above come
  // earlier and cost nothing.
  switch (TargetCleanupProcessState::instance().try_attempt(r.operation_id, op->record.phase == "activation_pending")) {
    case TargetCleanupProcessState::Gate::poisoned:
      return std::unexpected("FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED");
    case TargetCleanupProcessState::Gate::refused: return not_cleaned;
    case TargetCleanupProcessState::Gate::passed: break;
  }
  const auto& c = r.cleanup;
  const auto& candidate = e.candidate;
  // The request must first agree with the recorded candidate, and then the file must. A plan that
  // is off gives NOT_CLEANED, while a file that has moved on gives TARGET_CHANGED.
  if (c.expected_revision != candidate.physical_revision || c.expected_pre_byte_length != candidate.byte_length)
    return not_cleaned;
  if (pre->revision != candidate.physical_revision || pre->sha256 != candidate.sha256 ||
      pre->bytes.size() != candidate.byte_length || pre->encoding != candidate.encoding)
    return answer(r.operation_id, false, "TARGET_CHANGED", pre->revision, pre->bytes.size());
  auto spans = parse_structured_outline_archive_markers(pre->bytes);
  // The removal works from this scan of the current bytes; the caller's spans are just compared
  // with it.
  if (!spans_equal(spans, c.exact_marker_spans)) return not_cleaned;
  // Without markers the file is already as wanted, so the answer is CLEAN with attempted false and
  // no write takes place.
  if (spans.empty()) return answer(r.operation_id, false, "CLEAN", pre->revision, pre->bytes.size());
  auto post = post_image(pre->bytes, spans);
  // The computed text must equal the caller's byte for byte. A size exactly at the limit still
  // passes.
  if (!post || *post != c.expected_post_text || post->size() > formal_switch_manuscript_byte_limit ||
      !core::is_valid_utf8(*post))
    return not_cleaned;
  // The span to replace is the whole file, from 0 to its size, so this one hash serves as both the
  // pre-image and the span digest.
  const Digest pre_hash = core::sha256(pre->bytes);
  const Digest post_hash = core::sha256(*post);
  auto written = manuscripts::write_explicit_manuscript_for_switch(
      {.file_path = ref->path, .expected_path_identity = ref->path_identity_key, .expected_file_name = ref->file_name,
       .expected_revision = c.expected_revision, .expected_pre_image_sha256 = pre_hash,
       .expected_span_sha256 = pre_hash, .replacement = *post, .expected_post_image_sha256 = post_hash,
       .location_mode = ref->location_mode, .span_start = 0, .span_end = pre->bytes.size(),
       .configured_root = ref->managed_root});
  // Runs whatever the write returned, since classify needs the bytes now on disk. If this read
  // fails, its error is returned even though the write may have taken effect.
  auto reread = read_formal_switch_manuscript_file(*ref);
  if (!reread) return std::unexpected(reread.error());
  auto classification = classify(written, post_hash, reread->bytes == *post);
  return answer(r.operation_id, true, classification, reread->revision, reread->bytes.size());
}

}  // namespace db::formal_switch
