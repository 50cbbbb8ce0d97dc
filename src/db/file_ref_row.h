// The ten columns that name a `file_refs` row and its file. Each reader selects them first, in
// this order, and adds the columns of its own purpose after them.
#pragma once
#include <string>
#include <string_view>

namespace db {

struct FileRefRow {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string file_role;
  std::string location_mode;
  std::string file_type;
  std::string path;
  std::string path_identity_key;
};

}  // namespace db
