// Maintenance: removes exactly two wrong run-owned manuscript file references that duplicate the
// parent experiment's own managed manuscript, after proving identity, containment and that
// nothing refers to them; then shows the manuscript file did not change meanwhile.
#pragma once
#include <time.h>

#include <array>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace shell {
class Shell;
}

namespace db::experiments {

struct ExperimentRunFileRefCleanupInput {
  std::string run_id;
  std::string parent_experiment_id;
  std::array<std::string, 2> target_file_ref_ids;  // processed in this order
  std::string operation_id;
  std::string occurred_at;
};

// The whole content and the last-modification time (ns) of a manuscript file, links followed.
struct ParentManuscriptSnapshot {
  std::string content;
  struct timespec modified {};
  bool operator==(const ParentManuscriptSnapshot& other) const {
    return content == other.content && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Reads through the fs port; opens for reading only, without blocking on a FIFO, and holds
// nothing afterwards. Errors: RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH with its fixed sentences.
std::expected<ParentManuscriptSnapshot, std::string> read_parent_manuscript_snapshot(const std::string& path);

// The command's work on its own connection. Errors: the path resolver's text unchanged, or
// "{code}: {fixed sentence}"; never a database message. A failure of the final file comparison
// is reported although the deletion and the log row stay committed.
std::expected<void, std::string> cleanup_experiment_run_file_refs(const shell::Shell& shell,
                                                                  const ExperimentRunFileRefCleanupInput& input);

// {status, runId, parentExperimentId, deletedFileRefIds, operationLogId, physicalFileActionCount,
// parentPhysicalFilesUnchanged}.
nlohmann::ordered_json run_file_ref_cleanup_json(const ExperimentRunFileRefCleanupInput& input);

}  // namespace db::experiments
