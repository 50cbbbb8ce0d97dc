// The output-layer table definitions, shared by the initial batch and the output steps.
#pragma once
#include "db/schema/table_def.h"

namespace db::schema {

const TableDef& outputs_table();

}  // namespace db::schema
