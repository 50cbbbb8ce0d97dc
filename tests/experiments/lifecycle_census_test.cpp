// The dependency census through the inspect command: owner words, each counted kind and the code
// its class gives, the settled rows that do not count, invalid bindings, and the state digest.
#include <functional>

#include "lifecycle_fixture.h"

namespace {

using lifecycle_test::Columns;
using lifecycle_test::LifecycleTest;

// FNV-1a 64 written out here, so the digest is checked against its definition, not our helper.
std::string digest_of(const std::vector<std::string>& parts) {
  // The hash runs over the parts joined by zero bytes, so {"experiment", "e1"} is hashed as
  // experiment, one zero byte, e1. Overflow in the multiplication is intended: unsigned 64-bit
  // arithmetic wraps.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps part boundaries in the digest: {"ab", "c"} and {"a", "bc"} differ. An
    // empty last part still adds its zero byte. The separator is built with a length because the
    // plain literal would turn into an empty string.
    std::string bytes = (i ? std::string(1, '\0') : std::string()) + parts[i];
    // Xor comes before the multiplication, which is what makes it the 1a variant. The unsigned
    // char matters for bytes above 127, which could otherwise be sign-extended and flip the upper
    // bits of h.
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  }
  // Sixteen hex digits and the terminator. The format pads with leading zeros, so a small hash
  // still gives sixteen characters, and the cast matches %llx where uint64_t is another type.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

class Census : public LifecycleTest {
 protected:
  // Returns the code that stops a token from being issued, or "" when one is issued. The digest
  // comes from an inspection made just before, so a refusal speaks about the owner's state and not
  // about a stale digest.
  std::string blocking_code(const std::string& type, const std::string& id) {
    auto report = inspect(type, id);
    EXPECT_TRUE(report.ok) << report.value;
    auto issued = issue(type, id, report.value.value("stateDigest", ""));
    return issued.ok ? "" : issued.value.get<std::string>();
  }
};

TEST_F(Census, RefusesOtherOwnerWordsAndMissingRows) {
  add_experiment("e1");
  add_run("r1", "e1");
  // Owner words match exactly, including case and number, and the id is looked up under the given
  // type: e1 exists but is no experimentRun, and r1 is no experiment. An unknown word and a
  // missing row get the same answer, so a caller can't tell them apart.
  const std::pair<std::string, std::string> cases[] = {
      {"experiment_run", "r1"}, {"Experiment", "e1"}, {"experiments", "e1"},
      {"experimentRun", "e1"},  {"experiment", "r1"}, {"experiment", "missing"},
  };
  for (const auto& [type, id] : cases) {
    SCOPED_TRACE(type + " " + id);
    auto a = inspect(type, id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "LIFECYCLE_OWNER_NOT_FOUND");
  }
}

TEST_F(Census, ReportsALiveOwnerWithNothingAttachedInDeclaredOrder) {
  add_experiment("e1", false);
  auto a = inspect("experiment", "e1");
  ASSERT_TRUE(a.ok) << a.value;
  // The digest starts with owner type, id, revision (the row's updated_at) and deletion time. For
  // a live owner the deletion time is an empty part, while the report shows it as null.
  const std::string expected_digest = digest_of({"experiment", "e1", "2026-01-01T00:00:00.000Z", ""});
  // Member order can be checked on raw alone: nlohmann::json sorts object keys when it parses, so
  // value has lost the order in which the command wrote them.
  EXPECT_EQ(a.raw, R"({"ownerType":"experiment","ownerId":"e1","deleted":false,)"
                   R"("ownerRevision":"2026-01-01T00:00:00.000Z","deletedAt":null,)"
                   R"("blockingDependencies":[],"cleanableRelations":[],"bindingIds":[],)"
                   R"("fileRefIds":[],"representativeRelationIds":[],"bindingCount":0,)"
                   R"("fileRefCount":0,"metricCount":0,"representativeRelationCount":0,)"
                   R"("physicalFileActionCount":0,"stateDigest":")" +
                       expected_digest + R"("})");
  // Nothing blocks this owner and the digest is current, so what remains as the reason for refusal
  // is that it was never soft-deleted.
  EXPECT_EQ(blocking_code("experiment", "e1"), "LIFECYCLE_OWNER_NOT_DELETED");
}

TEST_F(Census, ListsCleanableRelationsSortedAndDigestsTheirIdentities) {
  add_experiment("e1");
  add_run("r1", "e1", false);
  // The reference f2 goes in first and is soft-deleted, and the binding b1 carries a deletion mark
  // too. The expected counts and the order f1, f2 show that ids are sorted and that soft-deleted
  // rows are still listed for cleanup.
  add_file_ref("f2", "experimentRun", "r1", {{"deleted_at", "2026-01-03T00:00:00.000Z"}});
  add_file_ref("f1", "experimentRun", "r1");
  add_binding("b1", "experimentRun", "r1", {{"current_file_ref_id", "f1"}, {"deleted_at", "x"}});
  add_relation("rel-1", "e1", "r1", 0);
  // This deletion time differs from the one the fixture gives by default, so the digest below
  // proves that the stored value goes in. updated_at is left alone and the revision part stays the
  // same.
  ASSERT_EQ(exec("UPDATE experiment_runs SET deleted_at='2026-01-05T00:00:00.000Z' WHERE id='r1'"), "");
  auto a = inspect("experimentRun", "r1");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_NE(a.raw.find(R"("cleanableRelations":[{"kind":"manuscriptBindings","count":1},)"
                       R"({"kind":"fileRefs","count":2},{"kind":"representativeRelations","count":1}])"),
            std::string::npos)
      << a.raw;
  EXPECT_EQ(a.value["fileRefIds"].dump(), R"(["f1","f2"])");
  EXPECT_EQ(a.value["bindingIds"].dump(), R"(["b1"])");
  EXPECT_EQ(a.value["representativeRelationIds"].dump(), R"(["rel-1"])");
  // After the four owner parts come the ids, each tagged with its kind: bindings, file references,
  // then representative relations. The tag keeps a binding and a file reference that share an id
  // from giving the same digest.
  EXPECT_EQ(a.value["stateDigest"], digest_of({"experimentRun", "r1", "2026-01-01T00:00:00.000Z",
                                               "2026-01-05T00:00:00.000Z", "b:b1", "f:f1", "f:f2", "r:rel-1"}));
  // Cleanable relations are removed along with the owner, so they do not stop a token.
  EXPECT_EQ(blocking_code("experimentRun", "r1"), "");
  // Nothing changed: a second census is byte-identical.
  EXPECT_EQ(inspect("experimentRun", "r1").raw, a.raw);
}

// Each kind seeded once on a soft-deleted owner: it is listed with its count, the digest holds
// it, and its class gives the code. Dependent rows are soft-deleted where they can be: they count.
TEST_F(Census, EachKindIsCountedListedAndClassified) {
  // A kind can appear several times, once per owner type or per column that leads to the owner.
  // Seeded ids are built from the owner id, so cases sharing the database do not collide.
  struct Case {
    const char* kind;
    const char* owner_type;
    std::function<void(LifecycleTest&, const std::string&)> add;  // given the owner id
    const char* code;
  };
  // The lambdas capture this by reference; that holds because they are called within this test,
  // while it is still alive.
  const auto dead = nlohmann::json("2026-01-09T00:00:00.000Z");
  const Case cases[] = {
      {"runs", "experiment", [&](LifecycleTest& t, const std::string& e) { t.add_run(e + "-run", e); },
       "LIFECYCLE_RUNS_EXIST"},
      {"metrics", "experiment",
       [&](LifecycleTest& t, const std::string& e) { t.seed("result_metrics", {{"id", e + "-m"}, {"experiment_id", e}, {"deleted_at", dead}}); },
       "LIFECYCLE_METRICS_EXIST"},
      {"metrics", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) { t.seed("result_metrics", {{"id", r + "-m"}, {"run_id", r}}); },
       "LIFECYCLE_METRICS_EXIST"},
      {"resultItems", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         t.seed("result_items", {{"id", e + "-i"}, {"source_type", "experiment"}, {"source_id", e}, {"deleted_at", dead}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"resultItems", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) {
         // result_items spells a run as experiment_run, while the link tables below use
         // experimentRun. The census has to match each table's own spelling, though it takes just
         // the second as an owner word.
         t.seed("result_items", {{"id", r + "-i"}, {"source_type", "experiment_run"}, {"source_id", r}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"resultItems", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) { t.seed("result_items", {{"id", r + "-i2"}, {"experiment_run_id", r}}); },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"fileRefInboundReferences", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) {
         // The run's own file reference is cleanable and does not block. What blocks is the result
         // item pointing at it, and that item names the run nowhere else, so it counts under this
         // kind alone.
         t.add_file_ref(r + "-f", "experimentRun", r);
         t.seed("result_items", {{"id", r + "-fi"}, {"file_ref_id", r + "-f"}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"fileRefInboundReferences", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         // Here the pointer comes from a binding of a different owner. Deleting the experiment
         // would take away a file reference that the other binding still names.
         t.add_file_ref(e + "-f", "experiment", e);
         t.add_binding(e + "-other", "experimentRun", "someone-else", {{"default_manuscript_file_ref_id", e + "-f"}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"findings", "experiment",
       [&](LifecycleTest& t, const std::string& e) { t.seed("findings", {{"id", e + "-fd"}, {"experiment_id", e}, {"deleted_at", dead}}); },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"researchOutputs", "experiment",
       [&](LifecycleTest& t, const std::string& e) { t.seed("outputs", {{"id", e + "-o"}, {"experiment_id", e}}); },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"outputSourceLinks", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) {
         t.seed("output_source_links", {{"id", r + "-sl"}, {"source_type", "experimentRun"}, {"source_id", r}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"outputConversionRelations", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         t.seed("output_conversion_relations", {{"id", e + "-cr"}, {"target_type", "experiment"}, {"target_id", e}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"literatureLinks", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) {
         t.seed("literature_links", {{"id", r + "-ll"}, {"target_type", "experimentRun"}, {"target_id", r}});
       },
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"researchTracePreferences", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         t.seed("research_trace_event_preferences", {{"id", e + "-tp"}, {"target_type", "experiment"}, {"target_id", e}});
       },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"manuscriptSwitchRecoveries", "experimentRun",
       [&](LifecycleTest& t, const std::string& r) {
         // Such a recovery names both a run and an experiment. This case sets the other column to
         // "x" to show that run_id alone is enough for a run; the next case does the reverse for
         // an experiment.
         t.seed("experiment_run_manuscript_switch_recoveries",
                {{"operation_id", r + "-sw"}, {"run_id", r}, {"experiment_id", "x"}, {"phase", "blocked"}});
       },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"manuscriptSwitchRecoveries", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         t.seed("experiment_run_manuscript_switch_recoveries",
                {{"operation_id", e + "-sw"}, {"run_id", "x"}, {"experiment_id", e}, {"phase", "prepared"}});
       },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"experimentManuscriptSwitchRecoveries", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         t.seed("experiment_manuscript_switch_recoveries",
                {{"operation_id", e + "-esw"}, {"experiment_id", e}, {"phase", "db_committed"}});
       },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"experimentManuscriptSaveAsOperations", "experiment",
       [&](LifecycleTest& t, const std::string& e) {
         // A save-as operation blocks an experiment while its stage is unfinished and its channel
         // is primary. The following test covers the other channel and the finished stages.
         t.seed("manuscript_save_as_operations", {{"operation_id", e + "-sa"},
                                                  {"owner_type", "experiment"},
                                                  {"owner_id", e},
                                                  {"channel", "primary"},
                                                  {"stage", "reconciliation_blocked"}});
       },
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " of " + c.owner_type);
    // The counter gives each case its own owner: the first gets e1, and a run case appends "-r".
    // Without it, rows of earlier cases would raise the number of blocking kinds above one.
    const std::string experiment = std::string("e").append(std::to_string(++n));
    add_experiment(experiment);
    std::string owner = experiment;
    if (std::string_view(c.owner_type) == "experimentRun") {
      owner = experiment + "-r";
      add_run(owner, experiment);
    }
    // Taken before the dependency exists, for the comparison further down.
    const std::string before = inspect(c.owner_type, owner).value["stateDigest"];
    c.add(*this, owner);
    auto a = inspect(c.owner_type, owner);
    ASSERT_TRUE(a.ok) << a.value;
    const auto& deps = a.value["blockingDependencies"];
    // Exactly one entry: the seeded row must not turn up under a second kind as well. The
    // assertion is fatal because deps[0] is read next.
    ASSERT_EQ(deps.size(), 1u) << deps;
    EXPECT_EQ(deps[0]["kind"], c.kind);
    EXPECT_EQ(deps[0]["count"], 1);
    // metricCount repeats the count of the metrics kind and stays 0 for the others.
    EXPECT_EQ(a.value["metricCount"], std::string_view(c.kind) == "metrics" ? 1 : 0);
    // A blocking row has to change the digest as well, so that a digest seen before the row
    // arrived no longer matches when a token is asked for.
    EXPECT_NE(a.value["stateDigest"], before);
    EXPECT_EQ(blocking_code(c.owner_type, owner), c.code);
  }
}

// When several classes block at once, one code is returned by rank. These pairs fix two steps of
// it: runs before metrics, and source dependencies before business ones.
TEST_F(Census, StrongerClassesWinAndSettledRowsDoNotCount) {
  add_experiment("e1");
  add_run("r1", "e1");
  // e1 now has a run and a metric, and the run decides the code.
  seed("result_metrics", {{"id", "m1"}, {"experiment_id", "e1"}});
  EXPECT_EQ(blocking_code("experiment", "e1"), "LIFECYCLE_RUNS_EXIST");

  add_experiment("e2");
  // A finding alone would give the business code; the literature link added next outranks it.
  seed("findings", {{"id", "fd"}, {"experiment_id", "e2"}});
  seed("literature_links", {{"id", "ll"}, {"target_type", "experiment"}, {"target_id", "e2"}});
  EXPECT_EQ(blocking_code("experiment", "e2"), "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST");

  // Settled recoveries, finished save-as stages (the two terminal ones included) and save-as
  // operations of a run never block; links under another owner word do not either.
  add_experiment("e3");
  // One counter runs through both loops to keep operation ids distinct: the recoveries become rs1,
  // es1, rs2 and es2, and the save-as rows go on from sa3 to sa6.
  int i = 0;
  for (const char* phase : {"resolved", "cancelled_safe"}) {
    seed("experiment_run_manuscript_switch_recoveries",
         {{"operation_id", "rs" + std::to_string(++i)}, {"run_id", "x"}, {"experiment_id", "e3"}, {"phase", phase}});
    seed("experiment_manuscript_switch_recoveries",
         {{"operation_id", "es" + std::to_string(i)}, {"experiment_id", "e3"}, {"phase", phase}});
  }
  for (const char* stage : {"completed", "pre_d1_closed", "finalization_compensated", "d2_reconciled_terminal"}) {
    seed("manuscript_save_as_operations", {{"operation_id", "sa" + std::to_string(++i)},
                                           {"owner_type", "experiment"},
                                           {"owner_id", "e3"},
                                           {"channel", "primary"},
                                           {"target_path_identity_key", "/t" + std::to_string(i)},
                                           {"stage", stage}});
  }
  // Its stage is not a finished one, so what keeps this operation from counting is its channel:
  // dedicated_notes instead of primary.
  seed("manuscript_save_as_operations", {{"operation_id", "sa-ch"},
                                         {"owner_type", "experiment"},
                                         {"owner_id", "e3"},
                                         {"channel", "dedicated_notes"},
                                         {"stage", "pre_d1_claimed"}});
  // The id is right but the type is experimentRun. Targets are matched on type and id together, so
  // a run that shared an experiment's id would not block it.
  seed("literature_links", {{"id", "ll3"}, {"target_type", "experimentRun"}, {"target_id", "e3"}});
  auto a = inspect("experiment", "e3");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["blockingDependencies"].dump(), "[]");

  // Added after the check on e3, because a run would itself block that experiment.
  add_run("r4", "e3");
  // The stage is unfinished and the channel is primary, which would block an experiment. For a
  // run, save-as operations are not looked at.
  seed("manuscript_save_as_operations", {{"operation_id", "sa-run"},
                                         {"owner_type", "experimentRun"},
                                         {"owner_id", "r4"},
                                         {"channel", "primary"},
                                         {"target_path_identity_key", "/run"},
                                         {"stage", "pre_d1_claimed"}});
  EXPECT_EQ(blocking_code("experimentRun", "r4"), "");
}

TEST_F(Census, InvalidBindingsAndForeignFileReferencesStopTheCensus) {
  // Each add breaks one rule for the bindings of the run whose id it is given.
  struct Case {
    const char* name;
    std::function<void(LifecycleTest&, const std::string&)> add;
    const char* error;
  };
  const Case cases[] = {
      {"binding of another channel",
       [](LifecycleTest& t, const std::string& r) {
         // The channel of an owner's binding must be one the census accepts; this row is the run's
         // sole binding and is still refused.
         t.add_binding(r + "-b", "experimentRun", r, {{"manuscript_channel", "literature_outline"}});
       },
       "LIFECYCLE_BINDING_INVALID"},
      {"current file reference of another owner",
       [](LifecycleTest& t, const std::string& r) {
         // The file reference exists but belongs to another run. It is not enough for the id to
         // resolve: the reference must have the same owner as the binding.
         t.add_file_ref(r + "-f", "experimentRun", "another-run");
         t.add_binding(r + "-b", "experimentRun", r, {{"current_file_ref_id", r + "-f"}});
       },
       "LIFECYCLE_BINDING_INVALID"},
      {"default folder naming no file reference",
       [](LifecycleTest& t, const std::string& r) {
         // An id that resolves to no row at all is refused too, here through the folder column
         // instead of the current file.
         t.add_binding(r + "-b", "experimentRun", r, {{"default_folder_file_ref_id", "nowhere"}});
       },
       "LIFECYCLE_BINDING_INVALID"},
      {"two bindings",
       [](LifecycleTest& t, const std::string& r) {
         // The first row is an ordinary primary binding. A second row for the same run makes the
         // census fail as a whole, even though it sits on a different channel.
         t.add_binding(r + "-b1", "experimentRun", r);
         t.add_binding(r + "-b2", "experimentRun", r, {{"manuscript_channel", "dedicated_notes"}});
       },
       "LIFECYCLE_BINDING_INVALID"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = std::string("r").append(std::to_string(++n));
    // Owner and run are live here, which shows that the bindings are checked on every inspection
    // and not just on the way to a delete.
    add_experiment("e" + run, false);
    add_run(run, "e" + run, false);
    c.add(*this, run);
    auto a = inspect("experimentRun", run);
    // The caller gets an error in place of a report, so no digest comes out of a state the census
    // could not make sense of.
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
}

}  // namespace
