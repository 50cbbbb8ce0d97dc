/*
 * Reads a manuscript at an expected location and replaces its bytes only while the caller's
 * revision still holds. Both public functions rest on one internal read, which checks the path
 * against the expected identity, loads the bytes and builds the revision token. A save runs that
 * read twice, first to compare the revision and then to prove what reached the disk, with the slot
 * and the save lock taken before the first read. A short mutex-guarded list of recently written
 * contents lets the first read skip hashing when the disk still holds what this process wrote.
 * Failures come back as snapshots with an error code, not as exceptions thrown here.
 */
#include "manuscripts/explicit_manuscript.h"

#include <deque>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "manuscripts/atomic_write.h"
#include "manuscripts/content_digest.h"
#include "manuscripts/identity.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/save_guards.h"

namespace manuscripts {
namespace {

// The atomic write's code as the explicit save reports it.
std::string explicit_write_code(const std::string& code) {
  // Two codes pass through unchanged and one is renamed; whatever else the writer reports
  // collapses into the last code, so a caller of the save sees at most four codes from this step.
  if (code == "MANUSCRIPT_WRITE_FAILED") return "MANUSCRIPT_TEMPORARY_WRITE_FAILED";
  if (code == "MANUSCRIPT_PERMISSION_DENIED" || code == "MANUSCRIPT_ATOMIC_REPLACE_FAILED") return code;
  return "MANUSCRIPT_ATOMIC_WRITE_FAILED";
}

}  // namespace

// `success` keeps its default of false and the data fields stay empty. Reads leave both write
// flags unset, which become JSON null, while the save passes definite values.
ManuscriptFileSnapshot ManuscriptFileSnapshot::error(std::string code, std::string message,
                                                     std::optional<bool> write_applied,
                                                     std::optional<bool> recovery_required) {
  ManuscriptFileSnapshot s;
  s.error_code = std::move(code);
  s.error_message = std::move(message);
  s.write_applied = write_applied;
  s.recovery_required = recovery_required;
  return s;
}

// Works on a temporary copy, so this snapshot keeps its content; the temporary selects the moving
// overload below, so the call does not recurse.
nlohmann::ordered_json ManuscriptFileSnapshot::to_json() const& { return ManuscriptFileSnapshot(*this).to_json(); }

// Empties the fields it moves from, so the snapshot should not be used again afterwards.
nlohmann::ordered_json ManuscriptFileSnapshot::to_json() && {
  // Room for every member first: growing the member list copies its values, content included.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Thirteen is the number of keys assigned below. Raise it together with any new key, or the last
  // insertion may reallocate and copy the content after all.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(13);
  j["status"] = success ? "success" : "error";
  j["content"] = core::ordered_json_or_null(std::move(content));
  j["fileName"] = core::ordered_json_or_null(std::move(file_name));
  j["pathIdentity"] = core::ordered_json_or_null(std::move(path_identity));
  j["physicalIdentity"] = core::ordered_json_or_null(std::move(physical_identity));
  j["revision"] = core::ordered_json_or_null(std::move(revision));
  j["byteLength"] = core::ordered_json_or_null(std::move(byte_length));
  j["lineEnding"] = core::ordered_json_or_null(std::move(line_ending));
  // No field holds the encoding: a successful read has already passed the UTF-8 check, so success
  // alone decides it.
  j["encoding"] = success ? nlohmann::ordered_json("utf-8") : nlohmann::ordered_json(nullptr);
  j["writeApplied"] = core::ordered_json_or_null(std::move(write_applied));
  j["recoveryRequired"] = core::ordered_json_or_null(std::move(recovery_required));
  j["errorCode"] = core::ordered_json_or_null(std::move(error_code));
  j["errorMessage"] = core::ordered_json_or_null(std::move(error_message));
  return j;
}

namespace {

// What the caller already knows of bytes it expects to read back: equal bytes reuse the digest.
struct KnownContent {
  // Borrowed, so the string must outlive the read. Null means nothing is known and the bytes are
  // hashed.
  const std::string* bytes = nullptr;
  // Must be the fnv1a64_text of `*bytes`; the read trusts the pairing and does not check it.
  std::string digest_text;
};

// The bytes this process wrote last to each of the few manuscripts saved most recently, with their
// digest. The next save of a manuscript finds them on disk, and comparing them costs a fraction of
// hashing them again.
struct LastWritten {
  std::string path_key;
  // Shared, so a lookup copies a pointer rather than the content, and the bytes stay alive for
  // that reader even if the entry is dropped meanwhile.
  std::shared_ptr<const std::string> bytes;
  std::string digest;
};

constexpr std::size_t remembered_manuscripts = 4;
// Guards `last_written`; it is held only for list work, not while files are read or bytes
// compared.
std::mutex last_written_mutex;
std::deque<LastWritten> last_written;  // newest first

// Returns a copy, because a reference into the list could dangle once the mutex is released. An
// unknown path gives an entry with null `bytes`, which makes the read hash as usual.
LastWritten last_written_to(const std::string& path_key) {
  std::lock_guard lock(last_written_mutex);
  for (const LastWritten& entry : last_written)
    if (entry.path_key == path_key) return entry;
  return {};
}

// Keeps one entry per path and puts the newest in front. After saves of A, B, C, D and then E, the
// size is 5, so A is dropped; saving B again only moves it to the front.
void remember_written(std::string path_key, std::string bytes, std::string digest) {
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(last_written_mutex);
  // Has to run before the push, which moves `path_key` away and would otherwise leave two entries
  // for one path.
  std::erase_if(last_written, [&](const LastWritten& entry) { return entry.path_key == path_key; });
  last_written.push_front({std::move(path_key), std::move(kept), std::move(digest)});
  if (last_written.size() > remembered_manuscripts) last_written.pop_back();
}

ManuscriptFileSnapshot read_snapshot(const ExplicitTarget& t, const KnownContent& known);

}  // namespace

ManuscriptFileSnapshot explicit_read_snapshot(const ExplicitTarget& t) { return read_snapshot(t, {}); }

namespace {

// Shared by the public read and both reads of a save. The path is validated and matched against
// the expected identity before any manuscript bytes are read, so a mismatched target yields no
// content.
ManuscriptFileSnapshot read_snapshot(const ExplicitTarget& t, const KnownContent& known) {
  if (core::trim_white_space(t.expected_path_identity).empty() || core::trim_white_space(t.expected_file_name).empty())
    return ManuscriptFileSnapshot::error("MANUSCRIPT_FILE_PATH_MISMATCH",
                                         "Explicit manuscript path identity and filename are required.");
  std::string path = core::trim_white_space(t.file_path);
  if (auto r = check_no_reparse_ancestors(path); !r)
    return ManuscriptFileSnapshot::error(r.error(), "Explicit manuscript physical identity is ambiguous or unavailable.");
  auto resolved = resolve_manuscript_path(path, t.location_mode, t.configured_root);
  if (!resolved)
    return ManuscriptFileSnapshot::error(map_explicit_path_code(resolved.error()),
                                         "Explicit manuscript path validation failed.");
  if (!explicit_identity_matches(*resolved, t.expected_path_identity, t.expected_file_name))
    return ManuscriptFileSnapshot::error("MANUSCRIPT_FILE_PATH_MISMATCH",
                                         "Explicit manuscript path identity does not match the target.");
  auto observed = read_manuscript_bytes_with_physical_identity(*resolved, manuscript_size_limit);
  if (!observed) return ManuscriptFileSnapshot::error(observed.error(), "Manuscript bytes could not be read.");
  std::string key = path_identity_key_of_path(*resolved);
  // A stale or missing known content costs only time: the digest is reused after a full byte
  // comparison, and otherwise computed from what was just read. Either way it describes the
  // observed bytes.
  std::string digest = known.bytes && *known.bytes == observed->bytes ? known.digest_text : fnv1a64_text(observed->bytes);
  std::string revision = format_manuscript_physical_revision_from_digest(
      key, observed->physical_identity, observed->metadata, observed->bytes.size(), digest);
  // The content leaves as a JSON string, which must be valid UTF-8, so other bytes are refused
  // rather than repaired.
  if (!core::is_valid_utf8(observed->bytes))
    return ManuscriptFileSnapshot::error("MANUSCRIPT_ENCODING_INVALID", "Manuscript is not valid UTF-8.");

  ManuscriptFileSnapshot s;
  s.success = true;
  s.file_name = final_component(*resolved);
  s.path_identity = std::move(key);
  s.physical_identity = observed->physical_identity;
  s.revision = std::move(revision);
  s.byte_length = observed->bytes.size();
  s.line_ending = classify_line_ending(observed->bytes);
  // Moved last, because the length and the line ending above are still taken from these bytes.
  s.content = std::move(observed->bytes);
  return s;
}

}  // namespace

// Until the atomic write starts, each failure reports both write flags as false, telling the
// caller that this save left the file alone. From the write onwards the flags depend on how far it
// got.
ManuscriptFileSnapshot save_explicit_manuscript(const ExplicitTarget& t, const std::string& expected_revision,
                                                std::string content) {
  using S = ManuscriptFileSnapshot;
  if (core::trim_white_space(expected_revision).empty())
    return S::error("MANUSCRIPT_REVISION_CONFLICT", "Expected manuscript revision is required.", false, false);
  if (content.size() > manuscript_size_limit)
    return S::error("MANUSCRIPT_FILE_TOO_LARGE", "Manuscript exceeds the safe size limit.", false, false);
  std::string path = core::trim_white_space(t.file_path);
  auto resolved = resolve_manuscript_path(path, t.location_mode, t.configured_root);
  if (!resolved)
    return S::error(map_explicit_path_code(resolved.error()), "Manuscript target changed before save coordination.",
                    false, false);
  if (!explicit_identity_matches(*resolved, t.expected_path_identity, t.expected_file_name))
    return S::error("MANUSCRIPT_FILE_PATH_MISMATCH", "Explicit manuscript path identity does not match the target.",
                    false, false);

  // The slot is taken before the save lock, and both locals live until the function returns. That
  // way the revision check, the write, the read-back and the update of the remembered bytes belong
  // to one coordinated step.
  auto slot = acquire_manuscript_path_slot(*resolved);
  if (!slot) return S::error(slot.error(), "In-process manuscript save coordination failed.", false, false);
  auto lock = acquire_manuscript_save_lock(*resolved);
  if (!lock) return S::error(lock.error(), "Exclusive manuscript save coordination failed.", false, false);

  const std::string path_key = normalize_path_identity_key(t.expected_path_identity);
  // Must stay a named local: the read below borrows a raw pointer to the bytes this entry keeps
  // alive.
  const LastWritten earlier = last_written_to(path_key);
  S before = read_snapshot(t, {earlier.bytes.get(), earlier.digest});
  if (!before.success) {
    // The read leaves the write flags unset; a save answers with definite values, even for a read
    // failure.
    before.write_applied = false;
    before.recovery_required = false;
    return before;
  }
  // The whole token is compared, including the last-write time. A file rewritten elsewhere with
  // the very same bytes therefore conflicts too.
  if (*before.revision != expected_revision)
    return S::error("MANUSCRIPT_REVISION_CONFLICT", "Manuscript revision changed after it was read.", false, false);
  // Comes after the revision check, so a stale revision is a conflict even when the content is
  // identical. Skipping the write keeps the revision the caller already holds valid.
  if (*before.content == content) {
    before.write_applied = false;
    before.recovery_required = false;
    return before;
  }
  // The path is resolved afresh just before the write, and the write uses this result.
  auto again = resolve_manuscript_path(path, t.location_mode, t.configured_root);
  if (!again)
    return S::error(map_explicit_path_code(again.error()), "Manuscript target changed before atomic replacement.",
                    false, false);
  // Hash the new bytes while the write waits on the disk; the read-back reuses the digest when
  // it finds exactly these bytes.
  ContentDigest digest(content);
  auto written = atomic_write_manuscript(*again, content, CreateMode::never);
  // Borrows `content`, which therefore may not be moved or changed until the read-back has been
  // compared with it.
  KnownContent known{&content, digest.get()};
  if (auto& w = written; !w) {
    // `published` sets both flags: a failure after publication reports an applied write that needs
    // recovery, one before it reports neither.
    bool applied = w.error().published;
    return S::error(explicit_write_code(w.error().code), "Atomic manuscript replacement failed.", applied, applied);
  }

  S after = read_snapshot(t, known);
  if (!after.success)
    return S::error("MANUSCRIPT_PHYSICAL_REREAD_FAILED", "Manuscript was replaced but physical reread failed.", true,
                    true);
  // The re-read token's content digest was computed from the re-read bytes, so once those bytes
  // equal the content the token's digest matches it too; hashing 1 MiB again would add nothing.
  if (after.content != content || after.byte_length != content.size() || !after.revision || !after.path_identity ||
      *after.path_identity != path_key)
    return S::error("MANUSCRIPT_PHYSICAL_VERIFY_FAILED", "Manuscript was replaced but physical verification failed.",
                    true, true);
  after.byte_length = content.size();
  after.write_applied = true;
  after.recovery_required = false;
  // Only verified bytes are remembered. This is the last use of `content`, since the snapshot
  // returned holds its own copy from the disk.
  remember_written(path_key, std::move(content), std::move(known.digest_text));
  return after;
}

}  // namespace manuscripts
