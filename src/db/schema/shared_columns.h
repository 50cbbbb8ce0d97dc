// Column blocks that several tables spell alike. Statements are joined from them (joined_sql), so
// each stored creating statement stays exactly the text it always was. Every line ends with ",\n".
#pragma once
#include <string_view>

namespace db::schema {

// The structured-record columns of experiments and experiment runs, schema_version to legacy.
inline constexpr std::string_view structured_record_columns = R"sql(  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  condition_items TEXT NOT NULL DEFAULT '[]',
  method_steps TEXT NOT NULL DEFAULT '[]',
  variables TEXT NOT NULL DEFAULT '[]',
  materials TEXT NOT NULL DEFAULT '[]',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  legacy TEXT,
)sql";

// created_at, updated_at and deleted_at of experiments and experiment runs.
inline constexpr std::string_view record_times_columns = R"sql(  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
)sql";

// The user-record columns of result_metrics and the early file_refs forms, up to updated_at.
inline constexpr std::string_view user_record_columns = R"sql(  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT NOT NULL DEFAULT 'user',
  custom_fields TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
)sql";

// The key columns of a row that belongs to an owner (file_refs and manuscript_bindings).
inline constexpr std::string_view owner_key_columns = R"sql(  id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
)sql";

// The review lifecycle action columns of every form, expected_review_updated_at to
// exact_recycle_entry_id.
inline constexpr std::string_view review_action_plan_columns = R"sql(  expected_review_updated_at TEXT NOT NULL,
  expected_review_deleted_at TEXT,
  target_review_updated_at TEXT NOT NULL,
  target_review_deleted_at TEXT,
  expected_planning_epoch TEXT NOT NULL,
  expected_planning_revision TEXT NOT NULL,
  planned_committed_planning_revision TEXT NOT NULL,
  committed_planning_epoch TEXT,
  committed_planning_revision TEXT,
  planning_effect_id TEXT NOT NULL UNIQUE,
  source_delete_action_id TEXT,
  exact_recycle_entry_id TEXT NOT NULL,
)sql";

}  // namespace db::schema
