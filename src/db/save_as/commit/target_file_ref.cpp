// Registration, lookup and read shape of the save-as target file reference.
#include "db/save_as/commit/target_file_ref.h"

#include "core/json.h"
#include "db/column_reader.h"

namespace db::save_as {
namespace {

constexpr std::string_view select_columns =
    "SELECT id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, file_type, path, "
    "path_identity_key, title, description, candidate_request_id, candidate_occurred_at, schema_version, source, "
    "custom_fields, created_at, updated_at, deleted_at FROM file_refs ";

SaveAsTargetFileRef map_file_ref(ColumnReader& r) {
  SaveAsTargetFileRef f;
  f.id = r.text(0);
  f.owner_type = r.text(1);
  f.owner_id = r.text(2);
  f.manuscript_channel = r.text(3);
  f.resource_kind = r.text(4);
  f.file_role = r.text(5);
  f.location_mode = r.text(6);
  f.file_type = r.text(7);
  f.path = r.text(8);
  f.path_identity_key = r.text(9);
  f.title = r.text(10);
  f.description = r.opt_text(11);
  f.candidate_request_id = r.opt_text(12);
  f.candidate_occurred_at = r.opt_text(13);
  f.schema_version = r.integer(14);
  f.source = r.text(15);
  auto custom = nlohmann::ordered_json::parse(r.text(16), nullptr, false);
  f.custom_fields = custom.is_discarded() ? nlohmann::ordered_json::array() : std::move(custom);
  f.created_at = r.text(17);
  f.updated_at = r.text(18);
  f.deleted_at = r.opt_text(19);
  return f;
}

std::expected<std::optional<SaveAsTargetFileRef>, DbError> first_file_ref(Connection& conn, const std::string& sql,
                                                                          const std::vector<Value>& params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SaveAsTargetFileRef>();
  ColumnReader reader(*st);
  auto ref = map_file_ref(reader);
  if (reader.error()) return std::unexpected(*reader.error());
  return std::optional<SaveAsTargetFileRef>(std::move(ref));
}

SaveAsAuthorityRejection file_ref_conflict(std::string_view reason, std::optional<std::string> actual) {
  return build_save_as_rejection("conflict", "D2_UNKNOWN_FILE_REF_CONFLICT", reason, "identity", std::nullopt,
                                 std::move(actual), false);
}

}  // namespace

nlohmann::ordered_json serialize_save_as_target_file_ref(const SaveAsTargetFileRef& f) {
  nlohmann::ordered_json j;
  j["id"] = f.id;
  j["ownerType"] = f.owner_type;
  j["ownerId"] = f.owner_id;
  j["manuscriptChannel"] = f.manuscript_channel;
  j["resourceKind"] = f.resource_kind;
  j["fileRole"] = f.file_role;
  j["locationMode"] = f.location_mode;
  j["fileType"] = f.file_type;
  j["path"] = f.path;
  j["pathIdentityKey"] = f.path_identity_key;
  j["title"] = f.title;
  j["description"] = core::ordered_json_or_null(f.description);
  j["candidateRequestId"] = core::ordered_json_or_null(f.candidate_request_id);
  j["candidateOccurredAt"] = core::ordered_json_or_null(f.candidate_occurred_at);
  j["schemaVersion"] = f.schema_version;
  j["source"] = f.source;
  j["customFields"] = f.custom_fields;
  j["createdAt"] = f.created_at;
  j["updatedAt"] = f.updated_at;
  j["deletedAt"] = core::ordered_json_or_null(f.deleted_at);
  return j;
}

std::expected<std::optional<SaveAsTargetFileRef>, DbError> find_save_as_target_file_ref(
    Connection& conn, const SaveAsOperationRecord& op) {
  static const std::string sql = std::string(select_columns) +
                                 "WHERE owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3 "
                                 "AND path_identity_key=?4 AND resource_kind='file' "
                                 "AND file_role='manuscript' LIMIT 1";
  return first_file_ref(conn, sql, {op.owner_type, op.owner_id, op.channel, op.target_path_identity_key});
}

std::expected<std::optional<SaveAsTargetFileRef>, DbError> read_save_as_d2_file_ref(Connection& conn,
                                                                                     std::string_view id) {
  static const std::string sql = std::string(select_columns) + "WHERE id=?1";
  return first_file_ref(conn, sql, {std::string(id)});
}

bool save_as_target_file_ref_is_exact(const SaveAsTargetFileRef& f, const SaveAsOperationRecord& op) {
  return !f.deleted_at && f.owner_type == op.owner_type && f.owner_id == op.owner_id &&
         f.manuscript_channel == op.channel && f.resource_kind == "file" && f.file_role == "manuscript" &&
         f.location_mode == op.target_location_mode && f.path_identity_key == op.target_path_identity_key;
}

std::expected<RegisteredTargetFileRef, SaveAsAuthorityRejection> register_save_as_target_file_ref(
    Connection& conn, const SaveAsOperationRecord& op, const std::string& timestamp) {
  auto found = find_save_as_target_file_ref(conn, op);
  if (!found) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef identity readback failed"));
  if (*found) {
    if (!save_as_target_file_ref_is_exact(**found, op))
      return std::unexpected(file_ref_conflict("target FileRef identity exists with a non-exact contract", (*found)->id));
    return RegisteredTargetFileRef{std::move(**found), "reused"};
  }
  const std::string id = "save-as-d2-" + op.operation_id;
  // The insert's row count is not examined: the read-back below proves the row.
  auto inserted = conn.execute(
      "INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, "
      "file_type, path, path_identity_key, title, description, candidate_request_id, candidate_occurred_at, "
      "schema_version, source, custom_fields, created_at, updated_at, deleted_at) "
      "VALUES (?1,?2,?3,?4,'file','manuscript',?5,'markdown',?6,?7,?6,NULL,"
      "?8,?9,2,'system','[]',?9,?9,NULL)",
      {id, op.owner_type, op.owner_id, op.channel, op.target_location_mode, op.target_display_path,
       op.target_path_identity_key, op.operation_id + ":" + std::to_string(op.operation_generation), timestamp});
  if (!inserted)
    return std::unexpected(file_ref_conflict("target FileRef registration conflicted with durable identity", std::nullopt));
  auto back = read_save_as_d2_file_ref(conn, id);
  if (!back) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef readback failed"));
  if (!*back) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef readback returned no row"));
  if (!save_as_target_file_ref_is_exact(**back, op))
    return std::unexpected(file_ref_conflict("registered target FileRef failed exact readback", (*back)->id));
  return RegisteredTargetFileRef{std::move(**back), "created"};
}

}  // namespace db::save_as
