// The run file-reference clean-up: the success path with its exact log row, every refusal with
// nothing deleted, entries that are not regular files (a FIFO must not block), and a manuscript
// rewritten between the commit and the second read.
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <functional>

#include "lifecycle_fixture.h"
#include "platform/linux/fs.h"

namespace {

using lifecycle_test::Answer;
using lifecycle_test::Columns;
using lifecycle_test::LifecycleTest;

// One parent experiment with its managed workspace and its own two manuscript references, and a
// run that owns a wrong copy of each.
struct Scene {
  // `t1` is the run's copy of `manuscript` and `t2` its copy of `manuscript2`. `workspace_key` has
  // no slash at the end, while the key stored for the folder row does.
  std::string experiment, run, t1, t2, workspace_key, manuscript, manuscript2;
};

// Builds complete, valid scenes, breaks them in one place where a refusal is wanted, and sends
// them to the clean-up command. `make` writes the files and rows, `cleanup` sends the request, and
// `targets_left` shows whether the two rows survived. Tests that need an exact failure change the
// scene between `make` and `cleanup`, or put a file-system double in place before the call.
class Cleanup : public LifecycleTest {
 public:
  // The tag goes into each id and path, so many scenes can share one database: `ok` gives `e-ok`,
  // `r-ok`, `t1-ok` and `t2-ok`.
  Scene make(const std::string& tag) {
    const std::string ws = (root_ / ("ws-" + tag)).string();
    // The values are matched to the fields of `Scene` by position, so both orders must change
    // together.
    Scene s{"e-" + tag, "r-" + tag, "t1-" + tag, "t2-" + tag, ws, ws + "/m.md", ws + "/n.md"};
    std::filesystem::create_directories(ws);
    { std::ofstream(s.manuscript) << "# 实验记录\n"; }
    { std::ofstream(s.manuscript2) << "# Run notes\n"; }
    add_experiment(s.experiment, false);
    add_run(s.run, s.experiment, false);
    // Takes the columns by value and appends the two shared ones, so the caller's list is not
    // altered.
    auto managed = [](Columns more) {
      more.insert(more.end(), {{"location_mode", "managed"}, {"manuscript_channel", "primary"}});
      return more;
    };
    auto manuscript = [&](const std::string& path) {
      // Path and key are the same text here. Cases can later change one without the other and so
      // reach either the identity checks or the checks on the physical file.
      return managed({{"resource_kind", "file"}, {"file_role", "manuscript"}, {"path", path}, {"path_identity_key", path}});
    };
    add_file_ref("ws-" + tag, "experiment", s.experiment,
                 managed({{"resource_kind", "folder"}, {"file_role", "defaultFolder"}, {"path", ws},
                          {"path_identity_key", ws + "/"}}));
    // The experiment's own references. Each target needs exactly one of these with the same key,
    // or the clean-up refuses it.
    add_file_ref("pm-" + tag, "experiment", s.experiment, manuscript(s.manuscript));
    add_file_ref("pn-" + tag, "experiment", s.experiment, manuscript(s.manuscript2));
    add_file_ref(s.t1, "experimentRun", s.run, manuscript(s.manuscript));
    add_file_ref(s.t2, "experimentRun", s.run, manuscript(s.manuscript2));
    // The binding names the folder and the first manuscript only. `t2` is still accepted, because
    // its match is the `pn-` row in `file_refs` and not an entry in the binding.
    add_binding("b-" + tag, "experiment", s.experiment,
                {{"default_folder_file_ref_id", "ws-" + tag}, {"default_manuscript_file_ref_id", "pm-" + tag}});
    return s;
  }
  // An empty `ids` stands for both targets in their normal order, so an empty list cannot be sent
  // through this helper.
  Answer cleanup(const Scene& s, const std::string& op, std::vector<std::string> ids = {}) {
    if (ids.empty()) ids = {s.t1, s.t2};
    return run(db::experiments::db_cleanup_experiment_run_file_refs,
               {{"runId", s.run},
                {"parentExperimentId", s.experiment},
                {"targetFileRefIds", ids},
                {"operationId", op},
                {"occurredAt", "2026-04-01T00:00:00.000Z"}},
               "db_cleanup_experiment_run_file_refs");
  }
  // Does not look at `deleted_at`: a soft-deleted target still counts, and 0 means the rows are
  // really gone.
  std::int64_t targets_left(const Scene& s) {
    return count("SELECT COUNT(*) FROM file_refs WHERE id IN (?1, ?2)", {s.t1, s.t2});
  }
};

TEST_F(Cleanup, RemovesTheTwoRowsWritesTheLogAndLeavesTheFileAlone) {
  const Scene s = make("ok");
  struct stat before {};
  ASSERT_EQ(::stat(s.manuscript.c_str(), &before), 0);
  // The ids go in reversed, which shows that the reply and the log keep the caller's order:
  // `t2-ok` before `t1-ok`.
  auto a = cleanup(s, "op-1", {s.t2, s.t1});
  ASSERT_TRUE(a.ok) << a.value;
  // The log id is the operation id as sent, without the prefix that the soft delete and restore
  // commands add.
  EXPECT_EQ(a.raw, R"({"status":"success","runId":"r-ok","parentExperimentId":"e-ok",)"
                   R"("deletedFileRefIds":["t2-ok","t1-ok"],"operationLogId":"op-1","physicalFileActionCount":0,)"
                   R"("parentPhysicalFilesUnchanged":true})");
  EXPECT_EQ(targets_left(s), 0);
  // The three rows are the folder and the two manuscripts owned by the experiment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE owner_id='e-ok'"), 3);
  EXPECT_EQ(
      text("SELECT json_array(operation_type,source,module,status,risk_level,target,summary,related_entities,"
           "impact_summary,confirmation,feedback,warnings,errors,skipped,is_recoverable,recycle_entry_id,actor_id,"
           "actor_label,refresh_keys,schema_version,created_at,updated_at,deleted_at) FROM operation_logs WHERE id='op-1'"),
      R"(["custom","system","experiment","success","high",)"
      R"("{\"entityId\":\"r-ok\",\"entityType\":\"experimentRun\",\"title\":\"ExperimentRun FileRef metadata correction\"}",)"
      R"("Removed two incorrect ExperimentRun FileRef metadata rows; parent metadata and physical manuscripts were preserved.",)"
      R"("[{\"id\":\"r-ok\",\"relation\":\"corrected\",\"type\":\"experimentRun\"},)"
      R"({\"id\":\"e-ok\",\"relation\":\"preserved\",\"type\":\"experiment\"},)"
      R"({\"id\":\"t2-ok\",\"relation\":\"hard_deleted_metadata\",\"type\":\"fileRef\"},)"
      R"({\"id\":\"t1-ok\",\"relation\":\"hard_deleted_metadata\",\"type\":\"fileRef\"}]",)"
      R"("{\"affectedEntityCount\":2,\"affectedItems\":[]}",)"
      R"("Exact identity, reference, Session and physical-file safety preflight passed.",)"
      R"("Two incorrect Run-owned metadata rows removed; no physical file action performed.",)"
      R"("[]","[]","[]",0,null,"system","Vorlix maintenance","[\"fileRef.changed\",\"operationLog.changed\"]",1,)"
      R"("2026-04-01T00:00:00.000Z","2026-04-01T00:00:00.000Z",null])");
  struct stat after {};
  ASSERT_EQ(::stat(s.manuscript.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A rewrite within the same second would show only in the nanoseconds, so both parts are
  // compared.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Repeating the call finds no first target and changes nothing.
  auto again = cleanup(s, "op-2");
  EXPECT_EQ(again.value, "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH: Target FileRef identity is not the exact active "
                         "Run managed manuscript contract.");
}

TEST_F(Cleanup, EveryRefusalLeavesBothRowsAndWritesNoLog) {
  struct Case {
    const char* name;
    std::function<void(Cleanup&, Scene&)> change;
    std::string error;
    // Null means the usual two targets. The one case that sets it uses a lambda without captures,
    // which converts to this plain function pointer.
    std::vector<std::string> (*ids)(const Scene&) = nullptr;
  };
  const std::string identity = "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH: ";
  const std::string contract = identity + "Target FileRef identity is not the exact active Run managed manuscript contract.";
  // Turns an SQL text with marks into a change for whichever scene it later receives. The
  // statement is captured by value because the returned function outlives this call. In the third
  // case `$R` becomes `r-3`.
  auto sql = [](std::string statement) {
    return [statement](Cleanup& t, Scene& s) {
      std::string bound = statement;
      for (auto [mark, value] : {std::pair<std::string, std::string>{"$E", s.experiment}, {"$R", s.run},
                                 {"$T1", s.t1}, {"$T2", s.t2}, {"$W", s.workspace_key}}) {
        // Searches from the start after each replacement until the mark is gone, so a value must
        // not contain its own mark or the loop would not end.
        for (auto at = bound.find(mark); at != std::string::npos; at = bound.find(mark)) bound.replace(at, mark.size(), value);
      }
      // `exec` gives an empty text on success. A failed ASSERT leaves only this lambda, and the
      // test goes on with the scene unchanged.
      ASSERT_EQ(t.exec(bound), "");
    };
  };
  // Each case breaks one thing in a valid scene, and the exact message shows which check answered.
  // The `$W-sibling` key starts with the same characters as the workspace but lies beside it, so a
  // bare prefix comparison would wrongly let it in. The blank key holds a space and an ideographic
  // space, so trimming ASCII blanks alone would not find it empty.
  const Case cases[] = {
      {"the same id twice", sql("SELECT 1"), identity + "Cleanup requires two distinct exact FileRef ids.",
       [](const Scene& s) { return std::vector<std::string>{s.t1, s.t1}; }},
      {"a soft-deleted run", sql("UPDATE experiment_runs SET deleted_at='x' WHERE id='$R'"),
       identity + "Target Run is missing or deleted."},
      {"a run of another experiment", sql("UPDATE experiment_runs SET experiment_id='other' WHERE id='$R'"),
       identity + "Target Run parent identity changed."},
      {"a soft-deleted parent binding", sql("UPDATE manuscript_bindings SET deleted_at='x' WHERE owner_id='$E'"),
       identity + "Parent canonical workspace metadata is missing."},
      {"a workspace folder kept externally",
       sql("UPDATE file_refs SET location_mode='external' WHERE file_role='defaultFolder' AND owner_id='$E'"),
       identity + "Parent canonical workspace metadata is missing."},
      {"a target owned by the experiment", sql("UPDATE file_refs SET owner_type='experiment' WHERE id='$T2'"), contract},
      {"an attachment", sql("UPDATE file_refs SET file_role='attachment' WHERE id='$T1'"), contract},
      {"an external target", sql("UPDATE file_refs SET location_mode='external' WHERE id='$T1'"), contract},
      {"a soft-deleted target", sql("UPDATE file_refs SET deleted_at='x' WHERE id='$T2'"), contract},
      {"another channel", sql("UPDATE file_refs SET manuscript_channel='dedicated_notes' WHERE id='$T1'"), contract},
      {"a blank key", sql("UPDATE file_refs SET path_identity_key=' \u3000' WHERE id='$T1'"), contract},
      {"a key outside the workspace", sql("UPDATE file_refs SET path_identity_key='$W-sibling/m.md' WHERE id='$T1'"),
       identity + "Target path is outside the parent Experiment workspace."},
      {"the workspace key itself", sql("UPDATE file_refs SET path_identity_key='$W' WHERE id='$T2'"),
       identity + "Target path is outside the parent Experiment workspace."},
      {"no parent manuscript with that key", sql("UPDATE file_refs SET path_identity_key='$W/o.md' WHERE id='$T2'"),
       identity + "Target path does not have exactly one active parent Experiment managed manuscript FileRef."},
      {"the second target named by a soft-deleted binding",
       [](Cleanup& t, Scene& s) {
         // The binding belongs to another owner and is soft-deleted, yet it still counts as a
         // reference to the target.
         t.add_binding(s.run + "-b", "experimentRun", "elsewhere", {{"current_file_ref_id", s.t2}, {"deleted_at", "x"}});
       },
       "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT: Target FileRef is still referenced."},
      {"a target named by a result item",
       [](Cleanup& t, Scene& s) { t.seed("result_items", {{"id", s.run + "-ri"}, {"file_ref_id", s.t1}}); },
       "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT: Target FileRef is still referenced."},
      {"a directory", sql("UPDATE file_refs SET path='$W' WHERE id='$T2'"),
       identity + "Parent manuscript physical path is not a file."},
      {"a FIFO",
       [](Cleanup& t, Scene& s) {
         // Opening a FIFO for reading normally blocks until a writer appears, and there is none
         // here. The entry has to be refused by its type before it is opened.
         ASSERT_EQ(::mkfifo((s.workspace_key + "/fifo.md").c_str(), 0600), 0);
         // Only the path changes. The key still matches the parent's manuscript, so the call gets
         // past the identity checks to the physical file.
         ASSERT_EQ(t.exec("UPDATE file_refs SET path='" + s.workspace_key + "/fifo.md' WHERE id='" + s.t1 + "'"), "");
       },
       identity + "Parent manuscript physical path is not a file."},
      {"a missing file", sql("UPDATE file_refs SET path='$W/gone.md' WHERE id='$T1'"),
       identity + "Parent manuscript physical file is unavailable."},
      {"an operation id already used",
       sql("INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
           "actor_id, actor_label, created_at, updated_at) VALUES ('op-$R','x','x','x','x','x','x','x','x','x','x','x')"),
       "RUN_FILE_REF_CLEANUP_FAILED: Corrective OperationLog write failed."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case keeps the damage done by earlier ones out of this one.
    Scene s = make(std::to_string(++n));
    c.change(*this, s);
    // Counted after the change, because the last case inserts a log row of its own.
    const auto logs = count("SELECT COUNT(*) FROM operation_logs");
    // The id `op-` plus the run id is what the last case has already stored, as `op-$R`; for the
    // other cases it is unused.
    auto a = cleanup(s, "op-" + s.run, c.ids ? c.ids(s) : std::vector<std::string>{});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
    // Holds for the last case too: a log write that fails must leave both targets in place.
    EXPECT_EQ(targets_left(s), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), logs);
  }
}

TEST_F(Cleanup, ReadsTheTwoTargetIdsAsExactlyTwoTexts) {
  const Scene s = make("args");
  for (std::size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    // All the ids in the list are equal, yet with three of them the answer is about the length, so
    // the length is checked before the ids are compared.
    auto a = cleanup(s, "op", std::vector<std::string>(n, s.t1));
    EXPECT_EQ(a.value, "invalid args `input` for command `db_cleanup_experiment_run_file_refs`: invalid length " +
                           std::to_string(n) + ", expected an array of length 2");
  }
  // The call below needs both rows, so the refused ones must not have removed either.
  EXPECT_EQ(targets_left(s), 2);
  // The array form in field order.
  auto a = run(db::experiments::db_cleanup_experiment_run_file_refs,
               nlohmann::json::array({s.run, s.experiment, {s.t1, s.t2}, "op-array", "t"}));
  EXPECT_TRUE(a.ok) << a.value;
}

// Rewrites the manuscript with the same bytes and a new modification time just before the
// stat that follows the commit (the second stat of the file: the preflight, then this).
class RewriteBeforeSecondStat final : public platform::Fs {
 public:
  explicit RewriteBeforeSecondStat(std::string path) : path_(std::move(path)) {}
  std::expected<struct stat, int> stat(const std::string& path) override {
    // The path is compared first, so stats of other files do not move the counter. One more stat
    // of this file in the preflight would trigger the rewrite too early.
    if (path == path_ && ++stats_ == 2) {
      { std::ofstream(path_, std::ios::trunc) << "# 实验记录\n"; }
      // The stream above is closed by its own block; a later flush would set the time again. 1000
      // seconds after the epoch is far from the real time, so the change shows even with coarse
      // timestamps.
      const struct timeval moved[2] = {{1000, 0}, {1000, 0}};
      ::utimes(path_.c_str(), moved);
    }
    // Runs after the rewrite, so the second call already returns the moved time.
    return platform::Fs::stat(path);
  }

 private:
  std::string path_;
  int stats_ = 0;
};

TEST_F(Cleanup, AManuscriptRewrittenBeforeTheSecondReadIsReportedAfterTheCommit) {
  const Scene s = make("rewrite");
  // Declared before the scoped object it is handed to, and so destroyed after it.
  RewriteBeforeSecondStat double_fs(s.manuscript);
  platform::ScopedFs scoped(double_fs);
  auto a = cleanup(s, "op-rewrite");
  EXPECT_EQ(a.value, "RUN_FILE_REF_CLEANUP_FAILED: Parent manuscript bytes or mtime changed during metadata cleanup.");
  // The answer is an error although the deletion and its log row stay. A caller must not take this
  // failure to mean that nothing changed.
  EXPECT_EQ(targets_left(s), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id='op-rewrite'"), 1);
}

}  // namespace
