// Owners ready for begin on one database: the experiment of SwitchScenario, a literature entry on
// its outline channel, a finding and a stage review, each with old current, default and target
// manuscripts and a binding; and the begin input that an interface would send for each.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/formal_switch/bridge/request.h"
#include "switch_scenario.h"

namespace formal_switch_test {

inline constexpr std::string_view archive_begin = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
inline constexpr std::string_view archive_end = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

struct BeginOwner {
  std::string type;
  std::string id;
  std::string channel;
  std::optional<std::string> subtype;
  std::string files;  // prefix of its file ref ids and file names
  nlohmann::json replacements;
};

BeginOwner experiment_owner();
BeginOwner literature_owner();
BeginOwner finding_owner();
BeginOwner review_owner();

class BeginScenario : public SwitchScenario {
 public:
  explicit BeginScenario(std::string experiment_old_text = "# Old\nbody\n");

  std::string path_of(const BeginOwner& owner, std::string_view role) const;  // role: old, default, target
  std::string ref_of(const BeginOwner& owner, std::string_view role) const;
  void write_file(const std::string& path, std::string_view bytes) const;
  std::string read_file(const std::string& path) const;
  // The physical revision of a file as the switch reads it.
  std::string revision_of(const std::string& path) const;

  // What the interface sends: the live revisions, the old text with one archive block appended.
  nlohmann::json begin_input(const BeginOwner& owner, const std::string& operation_id,
                             const std::string& occurred_at = "2026-01-02T10:00:00.000Z",
                             std::int64_t occurred_at_ms = 1767348000000) const;
  static db::formal_switch::ReferenceOwnerBeginInput decode(const nlohmann::json& input);
  static std::string archive_block(std::string_view newline = "\n");
};

}  // namespace formal_switch_test
