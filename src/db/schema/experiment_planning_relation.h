// The text normalisation by which the planning relation compares stored experiments statements
// (the relation steps themselves are declared in migrations.h).
#pragma once
#include <string>
#include <string_view>

namespace db::schema {

// Outside single-quoted literals: drops Unicode white space, double quotes and semicolons and
// lowers ASCII letters; inside literals every character is kept.
std::string normalize_schema_sql(std::string_view sql);

}  // namespace db::schema
