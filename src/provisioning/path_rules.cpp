/*
 * Decides from path text and lstat results whether a project, experiment or run workspace has an
 * allowed place under the root. check_c1_workspace_layout drives the work: owner type, file name
 * and absolute form first, then root, project, target and path length, and last the dated layout
 * below the project or the parent experiment. The layout helpers take text relative to a base,
 * split into segments, while check_workspace_entry looks at the disk. The first failing check
 * supplies the code, so reordering checks changes what callers see. No state is kept between
 * calls, so a passing answer describes the disk only at that moment.
 */
#include "provisioning/path_rules.h"

#include <sys/stat.h>

#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace provisioning {
namespace {

const std::string path_invalid = "PROVISIONING_PATH_INVALID";

std::vector<std::string_view> components(std::string_view path) { return manuscripts::path_components(path); }

// Empty text passes, so callers must fix the length themselves before relying on this.
bool digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Needs at least two characters, both already known to be digits; "07" gives 7.
int two_digit(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

bool is_month_folder(std::string_view s) {
  // The size test comes first so that the index and both substr calls stay in range. "2024-05"
  // passes, "2024-13" fails on the month and "2024-5" on the size.
  if (s.size() != 7 || !digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2))) return false;
  int month = two_digit(s.substr(5, 2));
  return month >= 1 && month <= 12;
}

bool is_day_folder(std::string_view s) {
  if (s.size() != 2 || !digits(s)) return false;
  int day = two_digit(s);
  return day >= 1 && day <= 31;
}

// month / day / `fixed` / dated name, or `fixed` / month / day / dated name for runs.
std::expected<void, std::string> check_dated_layout(std::string_view relative, bool run) {
  // "." segments are already dropped here, so the count of four below covers real names alone.
  auto segments = normal_path_segments(relative);
  if (!segments) return std::unexpected(segments.error());
  if (segments->size() != 4) return std::unexpected(path_invalid);
  const auto& s = *segments;
  // An experiment fits as 2024-05/07/experiment/2024-05-07_0930_exp_0123456789ab_soil, a run as
  // runs/2024-05/07/2024-05-07_0930_run_0123456789ab_trial. The folder segments are passed on to
  // the name check, so a name dated the 7th under day folder 08 is refused.
  bool ok = run ? s[0] == "runs" && is_month_folder(s[1]) && is_day_folder(s[2]) &&
                      check_dated_workspace_name(s[3], s[1], s[2], "run")
                : is_month_folder(s[0]) && is_day_folder(s[1]) && s[2] == "experiment" &&
                      check_dated_workspace_name(s[3], s[0], s[1], "exp");
  if (!ok) return std::unexpected(path_invalid);
  return {};
}

std::expected<std::string, std::string> relative(std::string_view base, std::string_view child) {
  return manuscripts::relative_path_under_root(base, child);
}

}  // namespace

bool is_twelve_lower_hex(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::vector<std::string>, std::string> normal_path_segments(std::string_view relative_path) {
  if (!relative_path.empty() && relative_path.front() == '/') return std::unexpected(path_invalid);
  std::vector<std::string> out;
  for (auto part : components(relative_path)) {
    if (part == ".") continue;
    if (part == "..") return std::unexpected(path_invalid);
    // Invalid UTF-8 is replaced during decoding, so a returned segment may differ from the bytes
    // in the path; use it for checking the layout, not for opening files.
    out.push_back(core::encode_utf8(core::decode_utf8_lossy(part)));
  }
  return out;
}

std::expected<void, std::string> check_workspace_entry(std::string_view path) {
  // lstat does not follow a final symbolic link, so a link to a directory fails S_ISDIR below and
  // becomes a conflict.
  auto st = platform::fs().lstat(std::string(path));
  if (!st) {
    // Absence is accepted because the workspace may still have to be created; other errors leave
    // its state unknown and are refused.
    if (manuscripts::is_not_found_error(st.error())) return {};
    return std::unexpected(path_invalid);
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected("PROVISIONING_DIRECTORY_CONFLICT");
  return {};
}

bool check_project_folder_name(std::string_view segment) {
  // Searching from the end lets the title hold underscores: "soil_ph_0123456789ab" splits at index
  // 7. An underscore at index 0 means an empty title and fails.
  auto last = segment.rfind('_');
  if (last == std::string_view::npos || last == 0) return false;
  return is_twelve_lower_hex(segment.substr(last + 1));
}

bool check_dated_workspace_name(std::string_view name, std::string_view month, std::string_view day,
                                std::string_view kind) {
  // Walks the name from left to right, cutting off each part once it matches. For
  // 2024-05-07_0930_exp_0123456789ab_soil the head is "2024-05-07_", then come time, kind, id and
  // title.
  std::string head = std::string(month) + "-" + std::string(day) + "_";
  if (!name.starts_with(head)) return false;
  auto rest = name.substr(head.size());
  // Finding the first underscore at index 4 also proves that four characters precede it, which
  // keeps the substr and two_digit calls in range. "0930" passes; "2400" and "0960" fail below.
  if (rest.find('_') != 4 || !digits(rest.substr(0, 4))) return false;
  if (two_digit(rest.substr(0, 2)) >= 24 || two_digit(rest.substr(2, 2)) >= 60) return false;
  rest = rest.substr(5);
  std::string kind_head = std::string(kind) + "_";
  if (!rest.starts_with(kind_head)) return false;
  rest = rest.substr(kind_head.size());
  auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return false;
  // The title must not be empty: "0123456789ab_" has its underscore at 12 and size 13, so 13 < 13
  // fails. Further underscores in the title are allowed.
  return is_twelve_lower_hex(rest.substr(0, underscore)) && underscore + 1 < rest.size();
}

std::expected<void, std::string> check_experiment_layout(std::string_view relative_from_project) {
  return check_dated_layout(relative_from_project, false);
}

std::expected<void, std::string> check_experiment_run_layout(std::string_view relative_from_experiment) {
  return check_dated_layout(relative_from_experiment, true);
}

std::size_t path_utf16_length(std::string_view path) {
  std::size_t units = 0;
  // Code points above U+FFFF need a surrogate pair, so U+1F600 adds 2 where "a" adds 1.
  for (char32_t c : core::decode_utf8_lossy(path)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

std::expected<void, std::string> check_c1_workspace_layout(std::string_view owner_type, std::string_view configured_root,
                                                           std::string_view project_workspace,
                                                           const std::optional<std::string>& parent_experiment,
                                                           std::string_view target_workspace,
                                                           std::string_view file_name) {
  // Each owner type has one fixed manuscript name, compared with case; an unknown type gets its
  // own code before any path is looked at.
  std::string_view expected_name;
  if (owner_type == "experiment") expected_name = "experiment.md";
  else if (owner_type == "experimentRun") expected_name = "experiment-run.md";
  else return std::unexpected("PROVISIONING_OWNER_NOT_FOUND");
  if (file_name != expected_name) return std::unexpected(path_invalid);
  using manuscripts::is_absolute_path;
  if (!is_absolute_path(configured_root) || !is_absolute_path(project_workspace) || !is_absolute_path(target_workspace))
    return std::unexpected(path_invalid);

  // The root must already exist, unlike the workspaces below it. It is inspected before
  // canonicalizing, which would resolve links and hide them from this test.
  auto root_st = platform::fs().lstat(std::string(configured_root));
  if (!root_st || !S_ISDIR(root_st->st_mode)) return std::unexpected("PROVISIONING_ROOT_INVALID");
  auto canonical_root = manuscripts::canonicalize_path(configured_root);
  if (!canonical_root) return std::unexpected("PROVISIONING_ROOT_INVALID");

  auto project_rel = relative(configured_root, project_workspace);
  if (!project_rel) return std::unexpected(project_rel.error());
  auto project_segments = normal_path_segments(*project_rel);
  // The project must sit exactly two levels down, as in projects/soil_0123456789ab.
  if (!project_segments || project_segments->size() != 2 || (*project_segments)[0] != "projects" ||
      !check_project_folder_name((*project_segments)[1]))
    return std::unexpected(path_invalid);
  // The relative text comes from the configured root, but the chain is checked from the canonical
  // one.
  if (auto chain = manuscripts::check_managed_parent_chain(*canonical_root, *project_rel); !chain) return chain;
  if (auto entry = check_workspace_entry(project_workspace); !entry) return entry;

  auto target_rel = relative(configured_root, target_workspace);
  if (!target_rel) return std::unexpected(target_rel.error());
  if (auto chain = manuscripts::check_managed_parent_chain(*canonical_root, *target_rel); !chain) return chain;
  if (auto entry = check_workspace_entry(target_workspace); !entry) return entry;

  // The limit covers the workspace joined with the file name, counted in UTF-16 units rather than
  // bytes; exactly 240 still passes.
  if (path_utf16_length(manuscripts::join_path(target_workspace, file_name)) > 240) return std::unexpected(path_invalid);

  if (owner_type == "experiment") {
    // An experiment lies directly under its project's dated folders, so a supplied parent is a
    // contradictory request.
    if (parent_experiment) return std::unexpected(path_invalid);
    auto rel = relative(project_workspace, target_workspace);
    if (!rel) return std::unexpected(rel.error());
    return check_experiment_layout(*rel);
  }
  if (!parent_experiment || !is_absolute_path(*parent_experiment)) return std::unexpected(path_invalid);
  const std::string& parent = *parent_experiment;
  if (auto entry = check_workspace_entry(parent); !entry) return entry;
  auto parent_rel = relative(configured_root, parent);
  if (!parent_rel) return std::unexpected(parent_rel.error());
  if (auto chain = manuscripts::check_managed_parent_chain(*canonical_root, *parent_rel); !chain) return chain;
  auto experiment_rel = relative(project_workspace, parent);
  if (!experiment_rel) return std::unexpected(experiment_rel.error());
  // The parent has to satisfy the experiment layout itself before the run is measured against it;
  // otherwise a run could hang below an arbitrary folder in the project.
  if (auto layout = check_experiment_layout(*experiment_rel); !layout) return layout;
  auto run_rel = relative(parent, target_workspace);
  if (!run_rel) return std::unexpected(run_rel.error());
  return check_experiment_run_layout(*run_rel);
}

std::expected<void, std::string> check_manuscript_direct_child(std::string_view directory, std::string_view body) {
  auto rel = relative(directory, body);
  if (!rel) return std::unexpected(path_invalid);
  auto parts = components(*rel);
  // A single component keeps the manuscript out of subfolders of the directory.
  if (parts.size() != 1) return std::unexpected(path_invalid);
  std::string_view name = parts[0];
  if (name.empty() || !core::is_valid_utf8(name)) return std::unexpected(path_invalid);
  auto dot = name.rfind('.');
  // The last dot counts, so "notes.v2.md" has extension "md". A bare ".md" has its dot at 0 and is
  // refused for lacking a stem.
  if (dot == std::string_view::npos || dot == 0) return std::unexpected(path_invalid);
  const std::string ext = core::ascii_lower(name.substr(dot + 1));
  if (ext != "md" && ext != "markdown") return std::unexpected(path_invalid);
  return {};
}

bool has_overlong_component(std::string_view path) {
  for (auto part : components(path))
    if (part.size() > 255) return true;
  return false;
}

bool has_parent_component(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

bool same_components(std::string_view a, std::string_view b) {
  // Dropping "." makes "/a/./b" equal "/a/b". ".." is kept as a plain component and not resolved,
  // and the leading slash is compared separately, so "/a" and "a" differ.
  auto strip = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (auto part : components(p))
      if (part != ".") out.push_back(part);
    return out;
  };
  return a.starts_with('/') == b.starts_with('/') && strip(a) == strip(b);
}

}  // namespace provisioning
