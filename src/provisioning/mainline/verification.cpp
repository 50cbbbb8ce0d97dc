/*
 * Holds each step report of a finishing attempt against the plan, the expected paths, the database
 * and the disk, then moves that step's stored progress to converged.
 * verify_mainline_observed_steps takes the reports in order and, for each, runs check_report
 * before advance, so a row moves after its evidence has held. check_report rebuilds the identity
 * text and its hash, then looks at the effect itself through check_file_ref, check_binding_custody
 * and read_back_physical_entry. The Verifier works on the caller's context: advance replaces rows
 * in its steps, and the next move depends on the revision stored there.
 */
#include "provisioning/mainline/verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/text.h"
#include "db/provisioning/step_progress.h"
#include "manuscripts/bindings.h"
#include "platform/linux/fs.h"
#include "provisioning/identity/mainline_identity.h"
#include "provisioning/mainline/checks.h"

namespace provisioning::mainline {
namespace {

namespace dbp = ::db::provisioning;
using pid::StepKind;

constexpr std::string_view verification_identity_conflict = "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT";
constexpr std::string_view verification_readback_failed = "PROVISIONING_MAINLINE_PHYSICAL_READBACK_FAILED";
constexpr std::string_view file_ref_identity_conflict = "PROVISIONING_MAINLINE_FILE_REF_IDENTITY_CONFLICT";
constexpr std::string_view custody_conflict = "PROVISIONING_MAINLINE_BINDING_CUSTODY_CONFLICT";

std::unexpected<std::string> verification_fail(std::string_view code) { return std::unexpected(std::string(code)); }

using Check = std::expected<void, std::string>;

// Gives the normalized path key the finish input expects for a channel. The first entry for the
// channel wins, so a later duplicate is not looked at; a channel without an entry is an error
// rather than an empty key.
std::expected<std::string, std::string> expected_manuscript_key(const MainlineFinishInput& input,
                                                                std::string_view channel) {
  for (const auto& e : input.expected_manuscript_paths)
    if (e.manuscript_channel == channel) return pid::normalize_mainline_path_key(e.path);
  return verification_fail("PROVISIONING_MAINLINE_MANUSCRIPT_CHANNEL_MISSING");
}

// The outer result carries a read error and the inner optional an id without a row, so both must
// be tested before the row is moved out.
std::expected<MainlineFileRefRow, std::string> named_file_ref(db::Connection& conn,
                                                             const std::optional<std::string>& id) {
  if (!id) return verification_fail("PROVISIONING_MAINLINE_FILE_REF_ID_MISSING");
  auto row = read_mainline_file_ref_by_id(conn, *id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return verification_fail("PROVISIONING_MAINLINE_FILE_REF_MISSING");
  return std::move(**row);
}

// Keeps a reference to the context, which must outlive it, and the plan's scope, worked out once
// since it enters each evidence hash.
struct Verifier {
  VerificationContext& c;
  pid::ProvisioningScope scope;

  // Compares a registered row with the plan's owner, the step's kind and the expected path. An
  // aggregate's folder belongs to the primary channel whatever scope the report names; otherwise
  // the channel is the reported one. A folder step wants folder and defaultFolder, a manuscript
  // step file and manuscript.
  Check check_file_ref(const MainlineFileRefRow& row, const MainlineObservedStepInput& report, StepKind kind) {
    const bool folder = kind == StepKind::register_folder_fileref;
    std::string channel = folder && scope.scope_kind == pid::ScopeKind::literature_aggregate ? "primary"
                                                                                            : report.step_scope;
    if (row.id != report.resource_record_id || row.owner_type != c.plan.owner_type ||
        row.owner_id != c.plan.owner_id || row.manuscript_channel != channel ||
        row.resource_kind != (folder ? "folder" : "file") || row.file_role != (folder ? "defaultFolder" : "manuscript") ||
        row.location_mode != "managed" || row.deleted_at || core::trim_white_space(row.path_identity_key).empty())
      return verification_fail(file_ref_identity_conflict);
    auto key = folder ? pid::normalize_mainline_path_key(c.input.expected_directory_path)
                      : expected_manuscript_key(c.input, report.step_scope);
    if (!key) return std::unexpected(key.error());
    if (!file_ref_matches_path_key(row, *key)) return verification_fail(file_ref_identity_conflict);
    return {};
  }

  // Proves that the binding holds together: its three file references exist, belong to the plan's
  // owner and fill the right roles, and the default folder and manuscript are on disk.
  Check check_binding_custody(const MainlineObservedStepInput& report, StepKind kind) {
    auto binding = manuscripts::read_validated_manuscript_binding(c.conn, c.plan.owner_type, c.plan.owner_id,
                                                                  report.step_scope);
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return verification_fail("PROVISIONING_MAINLINE_BINDING_MISSING");
    const auto& b = **binding;
    if (b.deleted_at || !b.default_folder_file_ref_id || !b.default_manuscript_file_ref_id ||
        !b.current_file_ref_id || (kind == StepKind::establish_binding && report.resource_record_id != b.id))
      return verification_fail("PROVISIONING_MAINLINE_BINDING_IDENTITY_CONFLICT");
    // One expected file reference of the binding. The id is a reference into `binding` and the
    // views point at literals or the report, so a slot must not outlive this call.
    struct Slot {
      const std::string& id;
      std::string_view missing, channel, kind, role;
      bool external_allowed;
    };
    // The order matters: rows is filled in the same order, so index 0 is the default folder and
    // index 1 the default manuscript in the readbacks below. Only the current manuscript may be
    // external.
    const Slot slots[] = {
        {*b.default_folder_file_ref_id, "PROVISIONING_MAINLINE_FOLDER_CUSTODY_MISSING", "primary", "folder",
         "defaultFolder", false},
        {*b.default_manuscript_file_ref_id, "PROVISIONING_MAINLINE_MANUSCRIPT_CUSTODY_MISSING", report.step_scope,
         "file", "manuscript", false},
        {*b.current_file_ref_id, "PROVISIONING_MAINLINE_CURRENT_CUSTODY_MISSING", report.step_scope, "file",
         "manuscript", true}};
    std::vector<MainlineFileRefRow> rows;
    // All three rows are fetched before one is judged, so a missing reference is reported ahead of
    // a conflict in another.
    for (const auto& slot : slots) {
      auto row = read_mainline_file_ref_by_id(c.conn, slot.id);
      if (!row) return std::unexpected(row.error());
      if (!*row) return verification_fail(slot.missing);
      rows.push_back(std::move(**row));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const auto& s = slots[i];
      bool mode_ok = r.location_mode == "managed" || (s.external_allowed && r.location_mode == "external");
      if (r.owner_type != c.plan.owner_type || r.owner_id != c.plan.owner_id || r.deleted_at ||
          r.manuscript_channel != s.channel || r.resource_kind != s.kind || r.file_role != s.role || !mode_ok)
        return verification_fail(custody_conflict);
    }
    if (auto r = read_back_physical_entry(rows[0].path, EntryKind::folder); !r) return std::unexpected(r.error());
    if (auto r = read_back_physical_entry(rows[1].path, EntryKind::file); !r) return std::unexpected(r.error());
    return {};
  }

  // The observed identity text, its hash, and the effect on disk and in the database.
  Check check_report(const MainlineObservedStepInput& report, StepKind kind, pid::StepScope step_scope) {
    std::string observed;
    std::optional<MainlineFileRefRow> file_ref;
    std::optional<std::string> readback_key;
    switch (kind) {
      case StepKind::ensure_directory:
      case StepKind::ensure_manuscript: {
        auto key = pid::normalize_mainline_path_key(report.readback_path.value_or(""));
        if (!key) return std::unexpected(key.error());
        readback_key = *key;
        observed = *key;
        break;
      }
      case StepKind::register_folder_fileref:
      case StepKind::register_manuscript_fileref: {
        auto row = named_file_ref(c.conn, report.resource_record_id);
        if (!row) return std::unexpected(row.error());
        auto key = pid::normalize_mainline_path_key(row->path_identity_key);
        if (!key) return std::unexpected(key.error());
        observed = *key;
        break;
      }
      case StepKind::establish_binding:
        if (!report.resource_record_id) return verification_fail("PROVISIONING_MAINLINE_BINDING_ID_MISSING");
        observed = *report.resource_record_id;
        break;
      case StepKind::converge_default_current: {
        if (auto valid = manuscripts::validate_binding_owner_and_channel(c.plan.owner_type, report.step_scope); !valid)
          return std::unexpected(valid.error());
        auto binding = manuscripts::read_manuscript_binding_row(c.conn, c.plan.owner_type, c.plan.owner_id,
                                                                report.step_scope);
        if (!binding) return std::unexpected(binding.error());
        if (!*binding) return verification_fail("PROVISIONING_MAINLINE_BINDING_MISSING");
        const auto& b = **binding;
        // An unset id leaves an empty place, so positions stay fixed: folder f1 and manuscript m1
        // without a current one give "f1|m1|". Even with a matching hash, check_binding_custody
        // then refuses such a binding.
        observed = b.default_folder_file_ref_id.value_or("") + "|" + b.default_manuscript_file_ref_id.value_or("") +
                   "|" + b.current_file_ref_id.value_or("");
        break;
      }
      case StepKind::converge_owner_metadata:
        // This text comes from the plan alone, and the second switch adds no check for this kind,
        // so the hash comparison decides.
        observed = c.plan.owner_type + "|" + c.plan.owner_id;
        break;
    }

    // Rebuilt from the values gathered above and compared before the effect is examined, so
    // evidence for another scope, kind or record id stops here with its own code.
    auto hash = pid::compute_mainline_step_evidence_hash(scope, kind, step_scope, observed, report.resource_record_id);
    if (!hash) return std::unexpected(hash.error());
    if (*hash != report.observed_identity_hash) return verification_fail("PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT");

    switch (kind) {
      case StepKind::ensure_directory:
      case StepKind::ensure_manuscript: {
        const bool folder = kind == StepKind::ensure_directory;
        auto expected = folder ? pid::normalize_mainline_path_key(c.input.expected_directory_path)
                               : expected_manuscript_key(c.input, report.step_scope);
        if (!expected) return std::unexpected(expected.error());
        // A report can carry a hash that fits its own path, so that path must also equal the
        // expected key before the entry is opened.
        if (*expected != *readback_key) return verification_fail(verification_identity_conflict);
        if (auto r = read_back_physical_entry(*readback_key, folder ? EntryKind::folder : EntryKind::file); !r)
          return std::unexpected(r.error());
        return {};
      }
      case StepKind::register_folder_fileref:
      case StepKind::register_manuscript_fileref: {
        auto row = named_file_ref(c.conn, report.resource_record_id);
        if (!row) return std::unexpected(row.error());
        if (auto r = check_file_ref(*row, report, kind); !r) return r;
        auto entry = kind == StepKind::register_folder_fileref ? EntryKind::folder : EntryKind::file;
        if (auto r = read_back_physical_entry(row->path, entry); !r) return std::unexpected(r.error());
        return {};
      }
      case StepKind::establish_binding:
      case StepKind::converge_default_current:
        return check_binding_custody(report, kind);
      case StepKind::converge_owner_metadata:
        return {};
    }
    return {};
  }

  // The row's progress_revision goes into the request as the compare-and-set value, so this must
  // be called on the latest row; each call also takes a fresh time.
  dbp::StepProgressRequest request_for(const dbp::ProvisioningStepProgress& row) {
    return {c.input.operation_id, c.plan.plan_id,  row.step_id,
            c.claim.claim_id,     c.claim.claim_owner_token, mainline_now(c.runtime),
            row.progress_revision};
  }

  // Finds the row, accepts a converged repeat, else moves it on to converged.
  Check advance(const MainlineObservedStepInput& report, StepKind kind, pid::StepScope step_scope) {
    auto it = std::find_if(c.steps.begin(), c.steps.end(), [&](const auto& s) {
      return s.step_kind == pid::word(kind) && s.step_scope == pid::word(step_scope);
    });
    if (it == c.steps.end()) return verification_fail("PROVISIONING_MAINLINE_STEP_IDENTITY_CONFLICT");
    if (!pid::is_identity_hash(report.observed_identity_hash))
      return verification_fail("PROVISIONING_MAINLINE_OBSERVED_IDENTITY_INVALID");
    const auto& effect = report.effect_outcome;
    // These are known words that claim no effect, so they get another code than a word that is not
    // known at all.
    if (effect == "unobserved" || effect == "no-effect-proven") return verification_fail("PROVISIONING_MAINLINE_EFFECT_INVALID");
    if (effect != "created" && effect != "reused" && effect != "updated" && effect != "preserved")
      return verification_fail(pid::enum_decode_invalid);
    if (it->boundary == "converged") {
      // A repeat must bring the same hash and record id. The effect word is not compared, so a
      // step stored as created may be repeated as reused.
      if (it->observed_identity_hash == report.observed_identity_hash &&
          it->resource_record_id == report.resource_record_id)
        return {};
      return verification_fail("PROVISIONING_MAINLINE_STEP_EVIDENCE_CONFLICT");
    }
    // Does nothing unless the row stands at `from`, which lets the four calls below run one after
    // another and resume midway: a row at effect-observed skips two of them and takes
    // VerifyReadback, then Converge. The returned row replaces the old one, giving the next call
    // its boundary and revision.
    auto move = [&](std::string_view from, const dbp::StepProgressTransition& transition) -> Check {
      if (it->boundary != from) return {};
      auto moved = dbp::record_provisioning_step_progress(c.conn, request_for(*it), std::nullopt, transition);
      if (!moved) return std::unexpected(provisioning_operation_error_code(moved.error()));
      *it = std::move(moved->step);
      return {};
    };
    if (auto r = move("intended", dbp::transition::Start{}); !r) return r;
    if (auto r = move("started", dbp::transition::ObserveEffect{effect, report.observed_identity_hash,
                                                                report.resource_record_id});
        !r)
      return r;
    if (auto r = move("effect-observed", dbp::transition::VerifyReadback{}); !r) return r;
    if (auto r = move("readback-verified", dbp::transition::Converge{}); !r) return r;
    if (it->boundary != "converged") return verification_fail("PROVISIONING_MAINLINE_STEP_DID_NOT_CONVERGE");
    return {};
  }
};

}  // namespace

// A failed lstat and an entry of the wrong kind get different codes before anything is opened.
// O_PATH yields a descriptor that serves for finding the path without needing read permission on
// the entry.
std::expected<std::string, std::string> read_back_physical_entry(const std::string& path, EntryKind kind) {
  auto st = platform::fs().lstat(path);
  if (!st) return verification_fail(verification_readback_failed);
  if (!is_entry_of_kind(st->st_mode, kind)) return verification_fail(verification_identity_conflict);
  auto fd = platform::fs().open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return verification_fail(verification_readback_failed);
  auto canonical = platform::final_path_of(fd->get());
  if (!canonical) return verification_fail(verification_readback_failed);
  return *canonical;
}

std::expected<void, std::string> verify_mainline_observed_steps(VerificationContext& context) {
  Verifier verifier{context, plan_scope(context.plan)};
  for (const auto& report : context.input.steps) {
    auto kind = pid::decode_step_kind(report.step_kind);
    if (!kind) return std::unexpected(kind.error());
    auto step_scope = pid::decode_step_scope(report.step_scope);
    if (!step_scope) return std::unexpected(step_scope.error());
    // If the third of five reports fails, the first two rows stay converged; sending the same
    // reports again passes them through the repeat branch of advance.
    if (auto r = verifier.check_report(report, *kind, *step_scope); !r) return r;
    if (auto r = verifier.advance(report, *kind, *step_scope); !r) return r;
  }
  return {};
}

}  // namespace provisioning::mainline
