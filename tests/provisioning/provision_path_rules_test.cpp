// The C-1 workspace layout, the direct Markdown child rule and the segment grammar.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "manuscripts/support.h"
#include "provisioning/path_rules.h"

namespace {

namespace fs = std::filesystem;
using namespace provisioning;

// Folds success and error into one string, so a table can hold "ok" beside the codes and a
// mismatch prints the code that came back.
std::string code_of(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

TEST(ProvisionPathRules, SegmentGrammar) {
  struct Case {
    std::string_view name;
    bool project;
  };
  // The name is a title, an underscore and twelve lower-case hex digits. "a_b_0123456789ab" passes
  // because the title may itself hold underscores; the refused rows have an empty title,
  // upper-case digits, a hyphen as separator and only eleven digits.
  for (auto [name, expected] : std::initializer_list<Case>{{"Growth_0123456789ab", true},
                                                           {"a_b_0123456789ab", true},
                                                           {"_0123456789ab", false},
                                                           {"growth_0123456789AB", false},
                                                           {"growth-0123456789ab", false},
                                                           {"growth_0123456789a", false}})
    EXPECT_EQ(check_project_folder_name(name), expected) << name;

  // month, day and kind are what the folders around the workspace say; the name has to repeat
  // them.
  struct Dated {
    std::string_view name, month, day, kind;
    bool ok;
  };
  // Each refused row departs from the first in one part: hour 24, minute 60, an empty ending, day
  // 18 under folder 17, the wrong kind, a time of three digits, and upper-case hex.
  for (auto c : std::initializer_list<Dated>{
           {"2024-05-17_0930_exp_0123456789ab_growth-curve", "2024-05", "17", "exp", true},
           {"2024-05-17_0930_exp_0123456789ab_a_b", "2024-05", "17", "exp", true},
           {"2024-05-17_2400_exp_0123456789ab_x", "2024-05", "17", "exp", false},
           {"2024-05-17_0960_exp_0123456789ab_x", "2024-05", "17", "exp", false},
           {"2024-05-17_0930_exp_0123456789ab_", "2024-05", "17", "exp", false},
           {"2024-05-18_0930_exp_0123456789ab_x", "2024-05", "17", "exp", false},
           {"2024-05-17_0930_run_0123456789ab_x", "2024-05", "17", "exp", false},
           {"2024-05-17_093_exp_0123456789ab_x", "2024-05", "17", "exp", false},
           {"2024-05-17_0930_exp_0123456789AB_x", "2024-05", "17", "exp", false},
       })
    EXPECT_EQ(check_dated_workspace_name(c.name, c.month, c.day, c.kind), c.ok) << c.name;
}

// An experiment path is given from the project folder down, a run path from its parent experiment
// down, and run selects the matching checker.
TEST(ProvisionPathRules, ExperimentAndRunLayouts) {
  struct Case {
    std::string_view rel;
    bool run;
    std::string_view code;
  };
  // Month and day are held to a range, not to a calendar: 02/31 passes, while month 13 and day 00
  // do not. The row with ".." is refused although resolving it would give a valid path, and the
  // folder names must match in letter case.
  for (auto c : std::initializer_list<Case>{
           {"2024-05/17/experiment/2024-05-17_0930_exp_0123456789ab_g", false, "ok"},
           {"2024-02/31/experiment/2024-02-31_0930_exp_0123456789ab_g", false, "ok"},
           {"2024-13/17/experiment/2024-13-17_0930_exp_0123456789ab_g", false, "PROVISIONING_PATH_INVALID"},
           {"2024-05/00/experiment/2024-05-00_0930_exp_0123456789ab_g", false, "PROVISIONING_PATH_INVALID"},
           {"2024-05/17/Experiment/2024-05-17_0930_exp_0123456789ab_g", false, "PROVISIONING_PATH_INVALID"},
           {"2024-05/17/experiments/2024-05-17_0930_exp_0123456789ab_g", false, "PROVISIONING_PATH_INVALID"},
           {"2024-05/17/experiment", false, "PROVISIONING_PATH_INVALID"},
           {"2024-05/17/experiment/x/../2024-05-17_0930_exp_0123456789ab_g", false, "PROVISIONING_PATH_INVALID"},
           {"runs/2024-06/01/2024-06-01_2359_run_00000000000f_r", true, "ok"},
           {"runs/2024-06/01/2024-06-01_2359_exp_00000000000f_r", true, "PROVISIONING_PATH_INVALID"},
           {"run/2024-06/01/2024-06-01_2359_run_00000000000f_r", true, "PROVISIONING_PATH_INVALID"},
       })
    EXPECT_EQ(code_of(c.run ? check_experiment_run_layout(c.rel) : check_experiment_layout(c.rel)), c.code) << c.rel;
}

// The folder /r/a is not made by the test; the rows differ only in the text of the body path.
TEST(ProvisionPathRules, ManuscriptDirectChild) {
  // The extension may be in either letter case, but the folder may not: notes.MD passes and /r/A
  // fails. A "." segment is dropped before the comparison, and ".md" fails because nothing stands
  // before the extension.
  for (auto [body, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"/r/a/notes.md", true},
           {"/r/a/notes.MD", true},
           {"/r/a/notes.markdown", true},
           {"/r/a/./notes.md", true},
           {"/r/a/notes.txt", false},
           {"/r/a/.md", false},
           {"/r/a/notes", false},
           {"/r/a/sub/notes.md", false},
           {"/r/a", false},
           {"/r/A/notes.md", false},
           {"/r/a/n\xff.md", false},
       })
    EXPECT_EQ(check_manuscript_direct_child("/r/a", body).has_value(), ok) << body;
}

TEST(ProvisionPathRules, Utf16BudgetCountsSupplementaryCharactersTwice) {
  // The four bytes after "/a" encode one character above U+FFFF, which UTF-16 writes as two units:
  // 1 + 1 + 2 = 4.
  EXPECT_EQ(path_utf16_length("/a\xf0\x9f\x98\x80"), 4u);
  // Three bytes, but a single character that fits one unit, so with the slash the length is 2 and
  // not the 4 that counting bytes would give.
  EXPECT_EQ(path_utf16_length("/\xe4\xb8\xad"), 2u);
  // A byte that is not valid UTF-8 still counts as one unit, so such a path has a defined length.
  EXPECT_EQ(path_utf16_length("/\xff"), 2u);
}

// The project and one experiment workspace exist on disk, the run folder does not. Each test
// changes one argument of check and compares the code.
class C1Layout : public ::testing::Test {
 protected:
  C1Layout() {
    fs::create_directories(project_);
    fs::create_directories(experiment_);
  }
  // An empty root means the temporary folder. The project is always the same, so a test that
  // passes another root leaves project and target where they were.
  std::string check(std::string_view owner, std::string_view target, std::optional<std::string> parent,
                    std::string_view file, std::string_view root = {}) {
    return code_of(check_c1_workspace_layout(owner, root.empty() ? dir_.str() : std::string(root), project_.string(),
                                             parent, target, file));
  }
  mtest::TempDir dir_;
  fs::path project_ = dir_.path() / "projects" / "Growth_0123456789ab";
  // Built from project_ and used by run_, so these members must stay in this order.
  fs::path experiment_ = project_ / "2024-05" / "17" / "experiment" / "2024-05-17_0930_exp_0123456789ab_g";
  std::string run_ = (experiment_ / "runs" / "2024-06" / "01" / "2024-06-01_1200_run_abcdefabcdef_r").string();
};

TEST_F(C1Layout, AcceptsTheDatedLayoutAndRefusesEachFault) {
  const std::string exp = experiment_.string();
  EXPECT_EQ(check("experiment", exp, std::nullopt, "experiment.md"), "ok");
  EXPECT_EQ(check("experimentRun", run_, exp, "experiment-run.md"), "ok");
  EXPECT_EQ(check("task", exp, std::nullopt, "experiment.md"), "PROVISIONING_OWNER_NOT_FOUND");
  EXPECT_EQ(check("experiment", exp, std::nullopt, "Experiment.md"), "PROVISIONING_PATH_INVALID");
  // The parent goes with the owner type: an experiment must not have one, and the next check shows
  // that a run cannot do without it.
  EXPECT_EQ(check("experiment", exp, exp, "experiment.md"), "PROVISIONING_PATH_INVALID");
  EXPECT_EQ(check("experimentRun", run_, std::nullopt, "experiment-run.md"), "PROVISIONING_PATH_INVALID");
  EXPECT_EQ(check("experiment", "relative/x", std::nullopt, "experiment.md"), "PROVISIONING_PATH_INVALID");
  // A Windows path does not begin with "/", so on Linux it is refused as not absolute, like the
  // relative path above.
  EXPECT_EQ(check("experiment", "C:\\Root\\x", std::nullopt, "experiment.md"), "PROVISIONING_PATH_INVALID");
  EXPECT_EQ(check("experiment", "/elsewhere/x", std::nullopt, "experiment.md"), "PROVISIONING_PATH_OUTSIDE_ROOT");
  // Case-sensitive containment on Linux: another letter case is another folder.
  EXPECT_EQ(check("experiment", dir_.str("Projects/Growth_0123456789ab/2024-05/17/experiment/x"), std::nullopt,
                  "experiment.md"),
            "PROVISIONING_PATH_OUTSIDE_ROOT");
  // The target itself is valid and on disk; only the root is missing, and that is what gets
  // reported.
  EXPECT_EQ(check("experiment", exp, std::nullopt, "experiment.md", dir_.str("missing")), "PROVISIONING_ROOT_INVALID");
}

TEST_F(C1Layout, InspectsWhatIsOnDisk) {
  const std::string exp = experiment_.string();
  // A file in the place of an intermediate folder, a link inside the chain, a file as workspace.
  fs::create_directories(project_ / "2024-07");
  // "02" stands where the day folder belongs, so the target asked for next would have to pass
  // through a file.
  mtest::write_file(project_ / "2024-07" / "02", "x");
  EXPECT_EQ(check("experiment", (project_ / "2024-07/02/experiment/2024-07-02_0930_exp_0123456789ab_g").string(),
                  std::nullopt, "experiment.md"),
            "PROVISIONING_DIRECTORY_CONFLICT");
  fs::create_directories(dir_.path() / "outside");
  // The link's destination is still inside the temporary root, yet the path is refused as outside
  // it. What counts is that a link stands in the chain, not where it leads.
  fs::create_directory_symlink(dir_.path() / "outside", project_ / "2024-08");
  EXPECT_EQ(check("experiment", (project_ / "2024-08/02/experiment/2024-08-02_0930_exp_0123456789ab_g").string(),
                  std::nullopt, "experiment.md"),
            "PROVISIONING_PATH_OUTSIDE_ROOT");
  auto as_file = project_ / "2024-05/17/experiment/2024-05-17_1000_exp_0123456789ab_f";
  mtest::write_file(as_file, "x");
  EXPECT_EQ(check("experiment", as_file.string(), std::nullopt, "experiment.md"), "PROVISIONING_DIRECTORY_CONFLICT");
  // The manuscript path budget: 240 UTF-16 units pass, 241 fail.
  std::string name = "2024-05-17_0930_exp_0123456789ab_";
  // The path ends in a slash, so name can be appended directly.
  std::string head = (project_ / "2024-05/17/experiment/").string();
  // Room is what remains for the end of the name. If head has 72 characters, it is 240 - 72 - 33 -
  // 14 = 121. Counting bytes works only while the temporary path is ASCII, and that path must be
  // short enough for the unsigned subtraction not to wrap.
  std::size_t room = 240 - head.size() - name.size() - std::string("/experiment.md").size();
  // This workspace is not on disk, so a target that is still to be created passes the check as
  // well.
  EXPECT_EQ(check("experiment", head + name + std::string(room, 's'), std::nullopt, "experiment.md"), "ok");
  EXPECT_EQ(check("experiment", head + name + std::string(room + 1, 's'), std::nullopt, "experiment.md"),
            "PROVISIONING_PATH_INVALID");
}

}  // namespace
