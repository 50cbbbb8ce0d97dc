/*
 * Compares what is on disk with what the database says about it, for the folder and manuscripts a
 * scope expects. inspect_mainline_custody runs before work starts or continues: absent entries are
 * fine, but an existing one needs a matching file ref or an explanation from the operation chain.
 * verify_mainline_ready_custody is the stricter check for finished work, where every entry, file
 * ref and binding must exist and agree. Both compare normalised path keys, read the disk without
 * following a final link, and write nothing.
 */
#include "provisioning/mainline/custody.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <sqlite3.h>

#include "db/provisioning/repository.h"
#include "manuscripts/bindings.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"
#include "provisioning/identity/mainline_identity.h"
#include "provisioning/mainline/environment.h"

namespace provisioning::mainline {
namespace {

constexpr std::string_view file_ref_read_failed = "PROVISIONING_MAINLINE_FILE_REF_READ_FAILED";
constexpr std::string_view identity_conflict = "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT";
constexpr std::string_view readback_failed = "PROVISIONING_MAINLINE_PHYSICAL_READBACK_FAILED";
constexpr std::string_view binding_custody_conflict = "PROVISIONING_MAINLINE_BINDING_CUSTODY_CONFLICT";
// Limits how far back a chain is followed. The limit is tested before the end of the chain: 31
// attempts without an explanation give false, while 32 give the too-deep error.
constexpr int max_chain_attempts = 32;

// map_file_ref reads these columns by position, so their order and its indexes must change
// together. The text ends in a space because a WHERE clause is appended to it.
constexpr std::string_view file_ref_columns =
    "SELECT id,owner_type,owner_id,manuscript_channel,resource_kind, file_role,location_mode,path,path_identity_key,"
    "deleted_at FROM file_refs ";

std::unexpected<std::string> custody_fail(std::string_view code) { return std::unexpected(std::string(code)); }

// SQLite columns can hold values of another type than declared, so the stored type is checked
// before the text is taken. The first nine columns must be text; only deleted_at, at index 9, may
// be NULL.
std::expected<MainlineFileRefRow, std::string> map_file_ref(const db::Statement& row) {
  for (int i = 0; i < 9; ++i)
    if (row.column_type(i) != SQLITE_TEXT) return custody_fail(file_ref_read_failed);
  if (row.column_type(9) != SQLITE_TEXT && row.column_type(9) != SQLITE_NULL) return custody_fail(file_ref_read_failed);
  return MainlineFileRefRow{row.column_text(0), row.column_text(1), row.column_text(2),
                            row.column_text(3), row.column_text(4), row.column_text(5),
                            row.column_text(6), row.column_text(7), row.column_text(8),
                            row.column_opt_text(9)};
}

// The where text becomes part of the statement, so it has to be fixed text with values passed
// through params. One unreadable row fails the whole query rather than being left out, since a
// missing row could look like an unrecorded entry.
std::expected<std::vector<MainlineFileRefRow>, std::string> query_file_refs(db::Connection& conn,
                                                                           std::string_view where,
                                                                           const std::vector<db::Value>& params) {
  auto statement = conn.prepare(std::string(file_ref_columns) + std::string(where));
  if (!statement || !statement->bind_all(params)) return custody_fail(file_ref_read_failed);
  std::vector<MainlineFileRefRow> rows;
  while (true) {
    auto more = statement->step();
    if (!more) return custody_fail(file_ref_read_failed);
    if (!*more) return rows;
    auto row = map_file_ref(*statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Kind, role, location and path must all fit; a folder ref of the owner at another path is not a
// match.
bool is_default_folder_ref(const MainlineFileRefRow& r, std::string_view directory_key) {
  return r.manuscript_channel == "primary" && r.resource_kind == "folder" && r.file_role == "defaultFolder" &&
         r.location_mode == "managed" && file_ref_matches_path_key(r, directory_key);
}

bool is_manuscript_ref(const MainlineFileRefRow& r, std::string_view channel, std::string_view key) {
  return r.manuscript_channel == channel && r.resource_kind == "file" && r.file_role == "manuscript" &&
         r.location_mode == "managed" && file_ref_matches_path_key(r, key);
}

// The result points into refs, so that vector must neither change nor go away while the matches
// are in use.
std::vector<const MainlineFileRefRow*> matches(const std::vector<MainlineFileRefRow>& refs, auto predicate) {
  std::vector<const MainlineFileRefRow*> out;
  for (const auto& r : refs)
    if (predicate(r)) out.push_back(&r);
  return out;
}

// Judges the manuscript a binding currently points to. This is looser than is_manuscript_ref: the
// path is not compared and an external location is allowed, because the current manuscript may
// differ from the default one. A missing row gives false, and only a failed read gives an error.
std::expected<bool, std::string> is_valid_current_manuscript_ref(db::Connection& conn, std::string_view id,
                                                                 const pid::ProvisioningScope& scope,
                                                                 std::string_view channel) {
  auto row = read_mainline_file_ref_by_id(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  const auto& r = **row;
  // The lookup by id also returns deleted rows, so deleted_at has to be tested here.
  return r.owner_type == pid::word(scope.owner_type) && r.owner_id == scope.owner_id &&
         r.manuscript_channel == channel && r.resource_kind == "file" && r.file_role == "manuscript" &&
         (r.location_mode == "managed" || r.location_mode == "external") && !r.deleted_at;
}

// An empty regular file, not a link: what the plan itself makes of a manuscript without content.
// (Initial content other than the empty text is not recorded with the plan, so a non-empty file is
// never taken for the chain's own.)
bool is_plan_made_manuscript(const std::string& key) {
  // lstat describes a link itself instead of its target, so a link to an empty file fails the
  // regular-file test.
  auto st = platform::fs().lstat(key);
  return st && S_ISREG(st->st_mode) && st->st_size == 0;
}

// A folder that holds nothing but plan-made manuscripts at the expected paths.
bool is_plan_made_folder(const std::string& key, const std::vector<MainlineExpectedManuscriptPath>& expected) {
  // Only expected paths directly inside this folder are allowed. A path that cannot be normalised,
  // or that lies deeper, is left out, and an entry found there then counts as foreign.
  std::set<std::string> allowed;
  for (const auto& e : expected)
    if (auto k = pid::normalize_mainline_path_key(e.path); k && manuscripts::parent_path(*k) == key)
      allowed.insert(*k);
  // O_NOFOLLOW refuses a link in place of the folder, and O_DIRECTORY anything else that is not a
  // folder. Failing to open or list it gives false, so an unreadable folder is never taken for the
  // plan's own.
  auto fd = platform::fs().open(key, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return false;
  auto names = platform::fs().list_directory(fd->get());
  if (!names) return false;
  // A folder with no names passes. Otherwise one unexpected name, or one expected file with
  // content, is enough to refuse the folder.
  return std::ranges::all_of(*names, [&](const std::string& name) {
    std::string child = key;
    // Avoids a double slash when the folder is the root: "/" and "a" give "/a", while "/x" and "a"
    // give "/x/a".
    if (child != "/") child += '/';
    child += name;
    return allowed.contains(child) && is_plan_made_manuscript(child);
  });
}

// Checks an existing binding against the file refs matched by path. No binding is acceptable,
// because a scope still being set up may not have one yet; the ids inside a binding may be absent
// for the same reason, but those present must agree.
std::expected<void, std::string> check_binding_against_matches(db::Connection& conn,
                                                              const pid::ProvisioningScope& scope,
                                                              std::string_view channel,
                                                              const MainlineFileRefRow* folder_match,
                                                              const MainlineFileRefRow& manuscript_match) {
  auto binding = manuscripts::read_validated_manuscript_binding(conn, pid::word(scope.owner_type), scope.owner_id,
                                                                channel);
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return {};
  const auto& b = **binding;
  if (b.current_file_ref_id) {
    auto valid = is_valid_current_manuscript_ref(conn, *b.current_file_ref_id, scope, channel);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) return custody_fail(binding_custody_conflict);
  }
  // A default folder id needs a matched folder ref to compare with, so a binding that names one
  // while no ref matched is a conflict.
  if (b.default_folder_file_ref_id && (!folder_match || *b.default_folder_file_ref_id != folder_match->id))
    return custody_fail(binding_custody_conflict);
  if (b.default_manuscript_file_ref_id && *b.default_manuscript_file_ref_id != manuscript_match.id)
    return custody_fail(binding_custody_conflict);
  if (b.deleted_at) return custody_fail(binding_custody_conflict);
  return {};
}

// The folder step is recorded under the aggregate's own scope for an aggregate and under primary
// for every channel scope, including the outline and notes channels. The lookup in the chain must
// use the same word.
pid::StepScope directory_step_scope(const pid::ProvisioningScope& scope) {
  return scope.scope_kind == pid::ScopeKind::literature_aggregate ? pid::StepScope::literature_aggregate
                                                                   : pid::StepScope::primary;
}

}  // namespace

// Deleted refs are left out, so they neither account for an entry nor count as duplicates.
std::expected<std::vector<MainlineFileRefRow>, std::string> list_mainline_owner_file_refs(db::Connection& conn,
                                                                                         std::string_view owner_type,
                                                                                         std::string_view owner_id) {
  return query_file_refs(conn, "WHERE owner_type=?1 AND owner_id=?2 AND deleted_at IS NULL",
                         {std::string(owner_type), std::string(owner_id)});
}

std::expected<std::optional<MainlineFileRefRow>, std::string> read_mainline_file_ref_by_id(db::Connection& conn,
                                                                                          std::string_view id) {
  auto rows = query_file_refs(conn, "WHERE id=?1 LIMIT 1", {std::string(id)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Both the path and the stored identity key must normalise to the wanted key; a row where the two
// disagree matches nothing. The key passed in must already be normalised.
bool file_ref_matches_path_key(const MainlineFileRefRow& row, std::string_view key) {
  auto path = pid::normalize_mainline_path_key(row.path);
  auto identity = pid::normalize_mainline_path_key(row.path_identity_key);
  return path && identity && *path == key && *identity == key;
}

bool is_entry_of_kind(mode_t mode, EntryKind kind) {
  return kind == EntryKind::file ? S_ISREG(mode) : S_ISDIR(mode);
}

// Distinguishes three cases: false for nothing there, true for an entry of the right kind, and an
// error for an entry of the wrong kind or a failed look. Callers may therefore read false as true
// absence.
std::expected<bool, std::string> probe_mainline_physical_entry(const std::string& key, EntryKind kind) {
  auto st = platform::fs().lstat(key);
  if (!st) {
    // ENOTDIR means that a parent in the path is not a folder, so the entry itself cannot exist
    // either.
    if (st.error() == ENOENT || st.error() == ENOTDIR) return false;
    return custody_fail(readback_failed);
  }
  if (!is_entry_of_kind(st->st_mode, kind)) return custody_fail(identity_conflict);
  return true;
}

// Tells whether an attempt in the chain accounts for an entry that no file ref covers. It walks
// from operation_id back through the predecessors and accepts either a converged step with the
// same evidence hash or an unfinished step whose entry still looks untouched. False means
// unexplained; errors mean that the chain could not be judged.
std::expected<bool, std::string> chain_explains_physical_entry(
    db::Connection& conn, const std::optional<std::string>& operation_id, const pid::ProvisioningScope& scope,
    pid::StepKind step_kind, pid::StepScope step_scope, std::string_view path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths) {
  auto key = pid::normalize_mainline_path_key(path);
  if (!key) return std::unexpected(key.error());
  auto evidence = pid::compute_mainline_step_evidence_hash(scope, step_kind, step_scope, *key, std::nullopt);
  if (!evidence) return std::unexpected(evidence.error());
  // Tested after the path and hash are computed, so an invalid path is reported even when there is
  // no chain.
  if (!operation_id) return false;

  // Kept across all attempts of the walk, so the disk is looked at once at most.
  std::optional<bool> plan_made;  // looked at only when a started step asks for it
  auto entry_is_plan_made = [&] {
    if (!plan_made)
      plan_made = step_kind == pid::StepKind::ensure_directory
                      ? is_plan_made_folder(*key, expected_manuscript_paths)
                      : is_plan_made_manuscript(*key);
    return *plan_made;
  };

  std::set<std::string> visited;
  std::optional<std::string> current = operation_id;
  for (int examined = 0;; ++examined) {
    if (examined >= max_chain_attempts) return custody_fail("PROVISIONING_MAINLINE_OPERATION_CHAIN_TOO_DEEP");
    if (!current) return false;
    // An id seen before means that the predecessors form a loop. It is reported as a conflict at
    // once, without waiting for the depth limit.
    if (!visited.insert(*current).second) return custody_fail("PROVISIONING_MAINLINE_OPERATION_CHAIN_CONFLICT");
    auto attempt = db::provisioning::read_provisioning_attempt(conn, *current);
    if (!attempt) return std::unexpected(provisioning_operation_error_code(attempt.error()));
    if (!*attempt) return custody_fail("PROVISIONING_MAINLINE_ATTEMPT_MISSING");
    const auto& a = **attempt;
    auto channel = pid::channel_word(scope.manuscript_channel);
    // Every attempt on the way must belong to the same scope; otherwise another owner's steps
    // could explain this entry. The channel is compared as an optional, so absent equals only
    // absent.
    if (a.owner_type != pid::word(scope.owner_type) || a.owner_id != scope.owner_id ||
        a.scope_kind != pid::word(scope.scope_kind) ||
        a.manuscript_channel != (channel ? std::optional<std::string>(*channel) : std::nullopt))
      return custody_fail("PROVISIONING_MAINLINE_OPERATION_CHAIN_CONFLICT");
    auto steps = db::provisioning::list_provisioning_attempt_steps(conn, *current);
    if (!steps) return std::unexpected(provisioning_operation_error_code(steps.error()));
    for (const auto& s : *steps) {
      if (s.step_kind != pid::word(step_kind) || s.step_scope != pid::word(step_scope)) continue;
      // The hash covers scope, step kind, step scope and path key, which ties the recorded effect
      // to this very entry. It was computed without a resource record, so a step that names one is
      // not accepted.
      if (s.boundary == "converged" && (s.effect_outcome == "created" || s.effect_outcome == "reused") &&
          s.observed_identity_hash == *evidence && !s.resource_record_id)
        return true;
      // Not yet observed: the interface performs a step before finish records any of its
      // boundaries, so a crash in between leaves it intended (or started, inside finish).
      if ((s.boundary == "intended" || s.boundary == "started") && entry_is_plan_made()) return true;
    }
    current = a.previous_operation_id;
  }
}

// The operation id is the attempt whose chain may explain entries, or nullopt for a scope without
// one. Ambiguous refs are refused even if nothing is on disk, as the later steps rely on at most
// one match for each path.
std::expected<void, std::string> inspect_mainline_custody(
    db::Connection& conn, const std::optional<std::string>& operation_id, const pid::ProvisioningScope& scope,
    std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths) {
  auto directory_key = pid::normalize_mainline_path_key(expected_directory_path);
  if (!directory_key) return std::unexpected(directory_key.error());
  auto refs = list_mainline_owner_file_refs(conn, pid::word(scope.owner_type), scope.owner_id);
  if (!refs) return std::unexpected(refs.error());
  // Zero folder refs is allowed here, unlike in the ready check, because the folder may not have
  // been registered yet.
  auto folders = matches(*refs, [&](const auto& r) { return is_default_folder_ref(r, *directory_key); });
  if (folders.size() > 1) return custody_fail("PROVISIONING_MAINLINE_FOLDER_CUSTODY_CONFLICT");
  const MainlineFileRefRow* folder_match = folders.empty() ? nullptr : folders.front();

  struct Looked {
    std::string key;
    std::vector<const MainlineFileRefRow*> refs;
    bool present = false;
  };
  // Gathers the facts about one expected manuscript: its key, its at most one matching ref and
  // whether the file exists. It runs in both loops below, so the second loop works from a fresh
  // look at the disk.
  auto look = [&](const MainlineExpectedManuscriptPath& expected) -> std::expected<Looked, std::string> {
    auto key = pid::normalize_mainline_path_key(expected.path);
    if (!key) return std::unexpected(key.error());
    auto found = matches(*refs, [&](const auto& r) { return is_manuscript_ref(r, expected.manuscript_channel, *key); });
    if (found.size() > 1) return custody_fail("PROVISIONING_MAINLINE_MANUSCRIPT_CUSTODY_CONFLICT");
    auto present = probe_mainline_physical_entry(*key, EntryKind::file);
    if (!present) return std::unexpected(present.error());
    return Looked{*key, std::move(found), *present};
  };

  // This pass must finish before the folder is judged: a manuscript that is present and registered
  // also accounts for the folder around it, even when the folder has no ref of its own.
  bool any_accounted = false;
  for (const auto& expected : expected_manuscript_paths) {
    auto looked = look(expected);
    if (!looked) return std::unexpected(looked.error());
    if (looked->present && looked->refs.size() == 1) any_accounted = true;
  }

  auto directory_present = probe_mainline_physical_entry(*directory_key, EntryKind::folder);
  if (!directory_present) return std::unexpected(directory_present.error());
  // The chain is asked only when neither a folder ref nor a registered manuscript accounts for the
  // folder. An absent folder needs no explanation.
  if (*directory_present && !folder_match && !any_accounted) {
    auto explained = chain_explains_physical_entry(conn, operation_id, scope, pid::StepKind::ensure_directory,
                                                   directory_step_scope(scope), *directory_key,
                                                   expected_manuscript_paths);
    if (!explained) return std::unexpected(explained.error());
    if (!*explained) return custody_fail("PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_DIRECTORY");
  }

  for (const auto& expected : expected_manuscript_paths) {
    auto looked = look(expected);
    if (!looked) return std::unexpected(looked.error());
    // Nothing on disk means nothing to account for, so the binding is not compared either.
    if (!looked->present) continue;
    if (looked->refs.empty()) {
      // The ensure_manuscript step is recorded under a step scope with the same word as the
      // channel, so the channel text is decoded as a step scope.
      auto step_scope = pid::decode_step_scope(expected.manuscript_channel);
      if (!step_scope) return std::unexpected(step_scope.error());
      auto explained = chain_explains_physical_entry(conn, operation_id, scope, pid::StepKind::ensure_manuscript,
                                                     *step_scope, looked->key, expected_manuscript_paths);
      if (!explained) return std::unexpected(explained.error());
      if (!*explained) return custody_fail("PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_MANUSCRIPT");
      // A file explained by the chain has no ref yet, so there is no id to compare a binding with.
      continue;
    }
    // look has refused more than one match and the empty case is handled above, so front is the
    // single ref.
    if (auto bound = check_binding_against_matches(conn, scope, expected.manuscript_channel, folder_match,
                                                   *looked->refs.front());
        !bound)
      return bound;
  }
  return {};
}

// Demands the complete end state, in which absence is an error. It goes from disk to file refs to
// bindings, so the code returned names the first layer that does not hold.
std::expected<void, std::string> verify_mainline_ready_custody(
    db::Connection& conn, const pid::ProvisioningScope& scope, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths) {
  auto directory_key = pid::normalize_mainline_path_key(expected_directory_path);
  if (!directory_key) return std::unexpected(directory_key.error());
  auto directory_present = probe_mainline_physical_entry(*directory_key, EntryKind::folder);
  if (!directory_present) return std::unexpected(directory_present.error());
  if (!*directory_present) return custody_fail("PROVISIONING_MAINLINE_PHYSICAL_DIRECTORY_MISSING");
  auto refs = list_mainline_owner_file_refs(conn, pid::word(scope.owner_type), scope.owner_id);
  if (!refs) return std::unexpected(refs.error());
  auto folders = matches(*refs, [&](const auto& r) { return is_default_folder_ref(r, *directory_key); });
  // Exactly one is required, which is also what makes folders.front() valid in the loop below.
  if (folders.size() != 1) return custody_fail("PROVISIONING_MAINLINE_FOLDER_CUSTODY_CONFLICT");

  for (const auto& expected : expected_manuscript_paths) {
    auto key = pid::normalize_mainline_path_key(expected.path);
    if (!key) return std::unexpected(key.error());
    auto present = probe_mainline_physical_entry(*key, EntryKind::file);
    if (!present) return std::unexpected(present.error());
    if (!*present) return custody_fail("PROVISIONING_MAINLINE_PHYSICAL_MANUSCRIPT_MISSING");
    // The refs were read once before the loop; only the disk and the binding are looked up for
    // each path.
    auto found = matches(*refs, [&](const auto& r) { return is_manuscript_ref(r, expected.manuscript_channel, *key); });
    if (found.size() != 1) return custody_fail("PROVISIONING_MAINLINE_MANUSCRIPT_CUSTODY_CONFLICT");
    const auto owner = pid::word(scope.owner_type);
    // The owner and channel words are validated separately because the plain row reader is used
    // here, not the validating one of the inspection.
    if (auto valid = manuscripts::validate_binding_owner_and_channel(owner, expected.manuscript_channel); !valid)
      return std::unexpected(valid.error());
    auto binding = manuscripts::read_manuscript_binding_row(conn, owner, scope.owner_id, expected.manuscript_channel);
    if (!binding) return std::unexpected(binding.error());
    if (!*binding) return custody_fail("PROVISIONING_MAINLINE_BINDING_CUSTODY_MISSING");
    const auto& b = **binding;
    // Tested before the id is dereferenced in the next call.
    if (!b.current_file_ref_id) return custody_fail(binding_custody_conflict);
    auto valid = is_valid_current_manuscript_ref(conn, *b.current_file_ref_id, scope, expected.manuscript_channel);
    if (!valid) return std::unexpected(valid.error());
    // The default ids are optionals compared with plain ids, so an absent one is unequal and
    // refused. Here both defaults must be set, whereas the inspection lets them be missing.
    if (!*valid || b.deleted_at || b.default_folder_file_ref_id != folders.front()->id ||
        b.default_manuscript_file_ref_id != found.front()->id)
      return custody_fail(binding_custody_conflict);
  }
  return {};
}

}  // namespace provisioning::mainline
