// Steps and checks whose owners have not landed them yet succeed without doing anything, so the
// runner links. Each owner deletes its entries here when the real one lands.
#include "db/schema/migrations.h"

namespace db::schema {

}  // namespace db::schema
