// Registration, lookup and read shape of the save-as target file reference.
#include "db/save_as/commit/target_file_ref.h"

#include "core/field_list.h"
#include "db/save_as/row_fields.h"

namespace db::save_as {
namespace {

// The twenty members in read and serialisation order.
constexpr auto file_ref_fields = [](auto& r, auto&& v) {
  // This one visitor supplies the SELECT columns, the row reader and the JSON members, so adding
  // or moving a line changes all three together and keeps column positions in step with the reads.
  v("id", r.id);
  v("ownerType", r.owner_type);
  v("ownerId", r.owner_id);
  v("manuscriptChannel", r.manuscript_channel);
  v("resourceKind", r.resource_kind);
  v("fileRole", r.file_role);
  v("locationMode", r.location_mode);
  v("fileType", r.file_type);
  v("path", r.path);
  v("pathIdentityKey", r.path_identity_key);
  v("title", r.title);
  v("description", r.description);
  v("candidateRequestId", r.candidate_request_id);
  v("candidateOccurredAt", r.candidate_occurred_at);
  v("schemaVersion", r.schema_version);
  v("source", r.source);
  v("customFields", r.custom_fields);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("deletedAt", r.deleted_at);
};

// Built once on first use and shared by both lookups. The trailing space lets a caller append its
// WHERE clause directly.
const std::string& select_file_ref() {
  static const std::string sql = "SELECT " + row_columns<SaveAsTargetFileRef>(file_ref_fields) + " FROM file_refs ";
  return sql;
}

// Runs the query and takes at most one row. The outer error means the database failed; an empty
// inner optional means the query worked and matched nothing, and callers treat the two
// differently.
std::expected<std::optional<SaveAsTargetFileRef>, DbError> first_file_ref(Connection& conn, const std::string& sql,
                                                                          const std::vector<Value>& params) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SaveAsTargetFileRef>();
  ColumnReader reader(*st);
  auto ref = read_row<SaveAsTargetFileRef>(reader, file_ref_fields);
  // Column faults are collected in the reader while the whole row is read, so `ref` may be used
  // only after this test.
  if (reader.error()) return std::unexpected(*reader.error());
  return std::optional<SaveAsTargetFileRef>(std::move(ref));
}

// Shared by the refusals in registration. `actual` carries the id of the row that stands in the
// way, or nothing when the insert itself failed.
SaveAsAuthorityRejection file_ref_conflict(std::string_view reason, std::optional<std::string> actual) {
  return build_save_as_rejection("conflict", "D2_UNKNOWN_FILE_REF_CONFLICT", reason, "identity", std::nullopt,
                                 std::move(actual), false);
}

}  // namespace

nlohmann::ordered_json serialize_save_as_target_file_ref(const SaveAsTargetFileRef& ref) {
  return core::fields_json(ref, file_ref_fields);
}

std::expected<std::optional<SaveAsTargetFileRef>, DbError> find_save_as_target_file_ref(
    Connection& conn, const SaveAsOperationRecord& op) {
  // Neither `deleted_at` nor `location_mode` is filtered on purpose of the lookup's result: a
  // deleted row, or one of the other mode, is still found, so registration refuses it as non-exact
  // and does not insert a second row beside it.
  static const std::string sql = select_file_ref() +
                                 "WHERE owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3 "
                                 "AND path_identity_key=?4 AND resource_kind='file' "
                                 "AND file_role='manuscript' LIMIT 1";
  return first_file_ref(conn, sql, {op.owner_type, op.owner_id, op.channel, op.target_path_identity_key});
}

std::expected<std::optional<SaveAsTargetFileRef>, DbError> read_save_as_d2_file_ref(Connection& conn,
                                                                                     std::string_view id) {
  static const std::string sql = select_file_ref() + "WHERE id=?1";
  return first_file_ref(conn, sql, {std::string(id)});
}

bool save_as_target_file_ref_is_exact(const SaveAsTargetFileRef& f, const SaveAsOperationRecord& op) {
  // The kind and role are tested here although the identity lookup already filters on them,
  // because registration also applies this rule to a row fetched by id alone.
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
    // A reused row is returned untouched: `timestamp` is not applied, so its `updated_at` stays
    // what it was.
    return RegisteredTargetFileRef{std::move(**found), "reused"};
  }
  // For operation "op-7" at generation 2 the row id is "save-as-d2-op-7" and the candidate request
  // id is "op-7:2". In the insert, the display path (?6) fills both path and title, and
  // `timestamp` (?9) fills the candidate, created and updated times.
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
  // Any insert error is reported as an identity conflict, not as a storage rejection, and names no
  // actual id because no row was read.
  if (!inserted)
    return std::unexpected(file_ref_conflict("target FileRef registration conflicted with durable identity", std::nullopt));
  // The record handed back comes from the table, not from the bound values. A failed query and a
  // missing row are storage rejections, while a row that differs from the operation is a conflict
  // naming its id.
  auto back = read_save_as_d2_file_ref(conn, id);
  if (!back) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef readback failed"));
  if (!*back) return std::unexpected(build_save_as_response_loss_rejection("D2 FileRef readback returned no row"));
  if (!save_as_target_file_ref_is_exact(**back, op))
    return std::unexpected(file_ref_conflict("registered target FileRef failed exact readback", (*back)->id));
  return RegisteredTargetFileRef{std::move(**back), "created"};
}

}  // namespace db::save_as
