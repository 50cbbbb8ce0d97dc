/*
 * Sets up one experiment on a real database and real files in a temporary folder, and derives from
 * them what a formal switch needs. The constructor seeds the owner row, three file references and
 * the binding. build_envelope then reads that state back through the production functions, and
 * prepare hands the envelope on together with its confirmation and runtime evidence. The query
 * helpers each open their own connection, so they see what is committed and not what a caller's
 * connection has pending. The identifiers exp-1, b1, fr-old, fr-default and fr-target tie the seed
 * rows, the envelope and the runtime evidence together, so a change to one has to be made in them
 * all.
 */
#include "switch_scenario.h"

#include <unistd.h>

#include <fstream>

#include "core/sha256.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/begin.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/schema/initialize.h"
#include "manuscripts/path_rules.h"

namespace formal_switch_test {

using namespace db::formal_switch;

namespace {

// Binary mode and truncation make the file hold exactly these bytes, which matters because sizes
// and hashes are later taken from it.
void write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ASSERT macros need a void function, so a failure is recorded without stopping and the caller
// goes on with a default Digest.
Digest must(const CanonicalResult<Digest>& d) {
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  return d ? *d : Digest{};
}

}  // namespace

SwitchScenario::SwitchScenario(std::string old_text, std::string archive)
    : old_text_(std::move(old_text)), archive_(std::move(archive)) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
  // not a literal.
  std::string pattern = "/tmp/marlune-fs-XXXXXX";
  // canonical resolves links, so the paths stored below have no link in them even where /tmp is
  // one itself.
  root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
  std::filesystem::create_directories(data_dir());
  auto path = db::schema::initialize_database_at(data_dir());
  EXPECT_TRUE(path.has_value()) << (path ? "" : path.error());
  write(old_path(), old_text_);
  write(target_path(), "# Target\nnew text\n");
  // method_summary is NULL while the other text columns hold old values, so the replacement set in
  // build_envelope meets both kinds of starting value.
  exec("INSERT INTO experiments(id,project_id,title,purpose_and_question,condition_summary,method_summary,"
       "conclusion_and_next_steps,other,experiment_name,machine_object,fault_type,sensor_config,data_path,"
       "result_summary,created_local_date,created_local_time,created_at,updated_at,workspace_title_identity) "
       "VALUES('exp-1','p1','Exp','old purpose','old condition',NULL,'old conclusion','old other','n','m','f','s',"
       "'d','old result','2026-01-01','1000','2026-01-01T10:00:00.000Z','2026-01-01T10:00:00.000Z','Exp')");
  // default.md gets a row but no file here: build_envelope uses only the id of the default
  // reference, while it reads the old and target files from disk.
  const std::pair<const char*, std::string> refs[] = {
      {"fr-old", old_path()}, {"fr-default", (root_ / "default.md").string()}, {"fr-target", target_path()}};
  // The identity key comes from the same function that build_envelope uses when it reads the
  // files, so the stored key and the computed key agree.
  for (const auto& [id, p] : refs)
    exec("INSERT INTO file_refs(id,owner_type,owner_id,file_type,path,title,created_at,updated_at,resource_kind,"
         "file_role,location_mode,path_identity_key,manuscript_channel) VALUES(?1,'experiment','exp-1','markdown',?2,"
         "'t','2026-01-01T10:00:00.000Z','2026-01-01T10:00:00.000Z','file','manuscript','external',?3,'primary')",
         {std::string(id), p, manuscripts::path_identity_key_of_path(p)});
  // Current is fr-old and default is fr-default. With the target as a third reference, mixing up
  // two of these roles changes the recorded ids.
  exec("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,default_manuscript_file_ref_id,"
       "current_file_ref_id,created_at,updated_at) VALUES('b1','experiment','exp-1','primary','fr-default','fr-old',"
       "'2026-01-01T10:00:00.000Z','2026-01-01T10:00:00.000Z')");
}

SwitchScenario::~SwitchScenario() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(root_, ec);
}

db::Connection SwitchScenario::connect() const {
  auto conn = db::open_database_file_with_foreign_keys(database_path());
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
  return std::move(*conn);
}

// ASSERT is possible here because the function returns void. It leaves exec alone: the constructor
// or test that called it carries on with the failure recorded.
void SwitchScenario::exec(const std::string& sql, const std::vector<db::Value>& params) const {
  auto conn = connect();
  auto r = conn.execute(sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

std::string SwitchScenario::text(const std::string& sql) const {
  auto conn = connect();
  auto v = conn.query_value(sql);
  if (!v || !*v) return "<none>";
  if (const auto* t = std::get_if<std::string>(&**v)) return *t;
  if (const auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
  return "<null>";
}

// A failed query records a test failure and gives -1, so the caller still gets a number to
// compare.
std::int64_t SwitchScenario::integer(const std::string& sql) const {
  auto conn = connect();
  auto v = conn.query_int(sql);
  EXPECT_TRUE(v.has_value()) << sql;
  return v ? *v : -1;
}

// Fills the envelope in order of dependence: identities first, then the digests of rows and files
// read with them, then the encodings that cover the fields set before. Moving a field below an
// encoding that includes it would leave that encoding describing an older envelope.
FormalSwitchImmutableEnvelopeV1 SwitchScenario::build_envelope(db::Connection& conn, const std::string& operation_id,
                                                              std::int64_t created_at_ms) const {
  FormalSwitchImmutableEnvelopeV1 e;
  e.operation_id = operation_id;
  e.formal_switch_operation_id = operation_id;
  e.owner_type = ManuscriptOwnerType::experiment;
  e.owner_id = "exp-1";
  // manuscript_channel is not assigned in this function, so the descriptor and the later calls use
  // the value the envelope type starts with.
  auto descriptor = formal_switch_owner_descriptor(e.owner_type, e.manuscript_channel, std::nullopt);
  e.descriptor_identity = descriptor.identity;
  e.descriptor_hash = core::sha256(descriptor.text);
  e.old_current_file_ref_identity = "fr-old";
  e.default_file_ref_identity = "fr-default";
  e.target_file_ref_identity = "fr-target";
  // old_runtime and target_runtime repeat these two session strings literally, so they have to be
  // changed together.
  e.old_current_logical_session_identity = "experiment:exp-1:primary:current:fr-old";
  e.target_logical_session_identity = "experiment:exp-1:primary:independent:fr-target";
  // Revision, hash, size and encoding are taken from the file as it is now. An edit after this
  // point makes the candidate outdated, which the first containment cause relies on.
  auto target = manuscripts::read_explicit_manuscript_for_switch(
      target_path(), manuscripts::path_identity_key_of_path(target_path()), "target.md", "external", std::nullopt);
  EXPECT_TRUE(target.has_value());
  e.candidate = {"fr-target", target->revision, target->sha256, target->bytes.size(), target->encoding};
  // The set mixes three kinds of entry: new text, an empty string for the column seeded as NULL,
  // and nullopt, which carries no text at all.
  const KeyedText replacements[] = {{"purposeAndQuestion", "new purpose"}, {"conditionSummary", "new condition"},
                                    {"methodSummary", ""},                 {"resultSummary", std::nullopt},
                                    {"conclusionAndNextSteps", std::nullopt}, {"other", "new other"}};
  auto admitted = admit_formal_switch_replacement_set(e.owner_type, e.manuscript_channel, std::nullopt, replacements);
  EXPECT_TRUE(admitted.has_value());
  e.replacement_dto = *admitted;
  const auto& handler = formal_switch_owner_handler(e.owner_type);
  // The three reads receive the partly filled envelope, so the owner and reference identities
  // above have to be set before them.
  auto binding = read_formal_switch_binding(conn, e);
  auto lifecycle = handler.read_owner_lifecycle(conn, e);
  auto state = handler.read_owner_state(conn, e);
  EXPECT_TRUE(binding && lifecycle && state);
  // This digest is an input of the protected row digest on the next statement, so the two cannot
  // trade places.
  e.lifecycle_coverage_digest = must(compute_formal_switch_lifecycle_coverage_digest(e, *lifecycle, *binding));
  e.owner_protected_row_digest = must(compute_formal_switch_protected_row_digest(e, *state, e.lifecycle_coverage_digest));
  e.binding_digest = must(compute_formal_switch_binding_digest(*binding));
  auto old = manuscripts::read_explicit_manuscript_for_switch(
      old_path(), manuscripts::path_identity_key_of_path(old_path()), "old.md", "external", std::nullopt);
  EXPECT_TRUE(old.has_value());
  e.old_current_expected_physical_revision = old->revision;
  // With the default texts both sizes are 11 and the archive has 18 bytes, so the hash of old
  // bytes plus archive covers 29 bytes: the old manuscript as it should stand after the append.
  e.settlement_plan = {old->bytes.size(), old->bytes.size(), old->sha256, core::sha256(""), archive_,
                       core::sha256(old->bytes + archive_), "ABSENT", "PRESERVE_SNAPSHOT_EXACT", "NONE", operation_id};
  e.success_operation_log_id = "log-" + operation_id;
  e.activation_logical_identity = "experiment:exp-1:primary:current";
  e.created_at_epoch_ms = created_at_ms;
  // Both identities are computed from the envelope itself, so they hold a placeholder until the
  // encodings below can supply them.
  e.operation_custody_identity = "pending";
  e.finalization_identity = "pending";
  auto payload = encode_formal_switch_transaction_payload(e);
  EXPECT_TRUE(payload.has_value());
  e.transaction_payload = *payload;
  auto finalization = encode_formal_switch_finalization_result(e);
  EXPECT_TRUE(finalization.has_value());
  e.finalization_identity = *finalization;
  // The confirmation comes last because it is built from the envelope with its payload and
  // finalization identity in place.
  e.operation_custody_identity = confirmation(e).confirmation_digest;
  return e;
}

// The preview id is derived from the operation id, so calling this again for the same operation
// uses the same one, as prepare does after build_envelope.
FormalSwitchFinalConfirmation SwitchScenario::confirmation(const FormalSwitchImmutableEnvelopeV1& e) const {
  auto dto = must(encode_formal_switch_replacement_dto(e.replacement_dto));
  auto hashed = encode_formal_switch_final_confirmation_evidence(
      formal_switch_confirmation_of(e, "preview-" + e.operation_id, dto));
  EXPECT_TRUE(hashed.has_value());
  return *hashed;
}

ReferenceOwnerRuntimeEvidenceInput SwitchScenario::old_runtime() const {
  return {"handle-old", "consumer", "experiment:exp-1:primary:current:fr-old", "fr-old", 1};
}

// The target session is "independent" where the old one is "current", matching the target session
// identity in the envelope.
ReferenceOwnerRuntimeEvidenceInput SwitchScenario::target_runtime() const {
  return {"handle-target", "consumer", "experiment:exp-1:primary:independent:fr-target", "fr-target", 1};
}

// Errors are returned and not asserted, so a test can check a refusal. The two file references are
// read from the database at the time of the call, not taken from the envelope.
std::expected<PreparedFormalSwitchOperation, std::string> SwitchScenario::prepare(
    db::Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const {
  auto old_ref = read_formal_switch_file_ref(conn, e.owner_type, e.manuscript_channel, e.owner_id, "fr-old");
  auto target_ref = read_formal_switch_file_ref(conn, e.owner_type, e.manuscript_channel, e.owner_id, "fr-target");
  if (!old_ref) return std::unexpected(old_ref.error());
  if (!target_ref) return std::unexpected(target_ref.error());
  auto c = confirmation(e);
  // The context repeats the digest and runtime evidence passed as arguments, so the two sides
  // agree unless a test builds its own context.
  PrepareRevalidationContext ctx{c.confirmation_digest, old_runtime(), target_runtime(), *old_ref, *target_ref,
                                 &formal_switch_owner_handler(e.owner_type)};
  return prepare_formal_switch_operation(conn, e, c, old_runtime(), target_runtime(), ctx);
}

// The connection lives just for this call. What comes back has to be usable without it, and later
// steps open their own.
PreparedFormalSwitchOperation SwitchScenario::prepared(const std::string& operation_id) {
  auto conn = connect();
  auto e = build_envelope(conn, operation_id);
  auto p = prepare(conn, e);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return std::move(*p);
}

std::string SwitchScenario::fingerprint() const {
  std::string out;
  out += text("SELECT json_array(purpose_and_question,condition_summary,method_summary,result_summary,"
              "conclusion_and_next_steps,other,updated_at) FROM experiments WHERE id='exp-1'");
  out += "|" + text("SELECT json_array(current_file_ref_id,updated_at) FROM manuscript_bindings WHERE id='b1'");
  // confirmationId is cut out of the logged JSON, so two runs that differ just in that id give
  // equal fingerprints.
  out += "|" + text("SELECT json_array(id,json_remove(confirmation,'$.confirmationId'),created_at) FROM operation_logs WHERE operation_type='formal_switch'");
  out += "|" + text("SELECT group_concat(phase) FROM formal_switch_operations");
  // The raw bytes are included, so an archive appended twice shows up as a difference.
  std::ifstream old(old_path(), std::ios::binary);
  out += "|" + std::string(std::istreambuf_iterator<char>(old), {});
  return out;
}

// One unfinished legacy experiment switch recovery: every required column filled with a value its
// CHECK admits.
void insert_legacy_recovery(const SwitchScenario& s) {
  auto conn = s.connect();
  // Reading the columns from the schema lets the row follow the table's definition. The name
  // notnull is quoted because it is also an SQLite keyword.
  auto stmt = conn.prepare("SELECT name,type,\"notnull\" FROM pragma_table_info('experiment_manuscript_switch_recoveries')");
  ASSERT_TRUE(stmt.has_value());
  std::string columns, values;
  while (*stmt->step()) {
    // Nullable columns are left to their defaults, but operation_id is filled even when the schema
    // reports it as nullable.
    if (stmt->column_int(2) == 0 && stmt->column_text(0) != "operation_id") continue;
    // A text column gets its own name as value, so column x holds 'x'. The checks below replace
    // that for special columns, so they have to come after it.
    std::string name = stmt->column_text(0), value = "'" + name + "'";
    if (stmt->column_text(1) == "INTEGER") value = name == "deterministic_writeback_version" ? "1" : "0";
    if (name == "owner_type") value = "'experiment'";
    if (name == "manuscript_channel") value = "'primary'";
    if (name == "phase") value = "'prepared'";
    if (name.ends_with("location_mode")) value = "'external'";
    columns += (columns.empty() ? "" : ",") + name;
    values += (values.empty() ? "" : ",") + value;
  }
  // The row stands alone: its references to bindings and file references are not what is tested.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF").has_value());
  // The foreign key setting belongs to this connection alone, so the scenario's other connections
  // still enforce references.
  auto inserted = conn.execute("INSERT INTO experiment_manuscript_switch_recoveries(" + columns + ") VALUES(" + values + ")");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
}

// The first three change a file or row that the prepared operation recorded, and end as blocked.
// The last moves the binding to the target while the owner row keeps its old text, a half-done
// state that is reported as inconsistent and ends as contained.
std::vector<ContainmentCause> containment_causes() {
  return {
      {"target edited after prepare", [](SwitchScenario& s) { std::ofstream(s.target_path()) << "changed"; },
       "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT", "blocked"},
      {"old manuscript edited after prepare", [](SwitchScenario& s) { std::ofstream(s.old_path()) << "changed"; },
       "FORMAL_SWITCH_SETTLEMENT_CONFLICT", "blocked"},
      {"owner row changed before the database step",
       [](SwitchScenario& s) { s.exec("UPDATE experiments SET purpose_and_question='edited' WHERE id='exp-1'"); },
       "FORMAL_SWITCH_DB_CAS_CONFLICT", "blocked"},
      {"binding already at the target",
       [](SwitchScenario& s) { s.exec("UPDATE manuscript_bindings SET current_file_ref_id='fr-target' WHERE id='b1'"); },
       "FORMAL_SWITCH_DB_INCONSISTENT", "contained"},
  };
}

}  // namespace formal_switch_test
