// Binding reads and the binding writer: each operation, the expected-state guard and slot rules.
#include "manuscripts/bindings.h"

#include "db_support.h"
#include "manuscripts/commands.h"

namespace {

using nlohmann::json;
using mtest::invoke;
using mtest::ok;
using mtest::rejected;

// Seeds file references and runs each request through the command shell. The usual path is input,
// which builds the record, then write, which sends it, and expected_of, which turns the returned
// binding into the guard of the next write.
class Bindings : public mtest::DatabaseFixture {
 protected:
  // Path and identity key are both "/r/" plus the id, so different ids do not collide. The deleted
  // flag just sets deleted_at, and the row itself stays.
  void file_ref(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                const std::string& channel, const std::string& kind, const std::string& role, const std::string& mode,
                bool deleted = false) {
    exec("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, "
         "file_type, path, path_identity_key, title, created_at, updated_at, deleted_at) "
         "VALUES (?1,?2,?3,?4,?5,?6,?7,'markdown',?8,?8,'t','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z',?9)",
         {id, owner_type, owner_id, channel, kind, role, mode, "/r/" + id,
          deleted ? db::Value(std::string("2026-01-02T00:00:00.000Z")) : db::Value(nullptr)});
  }
  shell::Reply write(json input) {
    // The record goes in as the argument named input, in the JSON form a caller would send, so its
    // decoding is tested along with the write.
    return invoke(shell_, manuscripts::db_write_manuscript_binding, {{"input", input}}, "db_write_manuscript_binding");
  }
  json input(const std::string& op, json expected, json extra = json::object(), const std::string& owner_type = "review",
             const std::string& owner_id = "r1", const std::string& channel = "primary") {
    json in = {{"operation", op},         {"ownerType", owner_type},
               {"ownerId", owner_id},     {"manuscriptChannel", channel},
               {"expected", expected},    {"occurredAt", "2026-02-01T00:00:00.000Z"}};
    // Merged last, so an entry in extra replaces a default of the same name.
    in.update(extra);
    return in;
  }
  // Builds the state the writer compares with the stored row: whether it exists, its updatedAt and
  // its three slots. A null binding becomes exists false, which is the guard for a first write.
  static json expected_of(const nlohmann::ordered_json& binding) {
    if (binding.is_null()) return {{"exists", false}};
    return {{"exists", true},
            {"updatedAt", binding["updatedAt"]},
            {"defaultFolderFileRefId", binding["defaultFolderFileRefId"]},
            {"defaultManuscriptFileRefId", binding["defaultManuscriptFileRefId"]},
            {"currentFileRefId", binding["currentFileRefId"]}};
  }
  // Returns the whole reply, in which binding is null when there is no row and fileRefs lists the
  // references in its slots.
  nlohmann::ordered_json read(const std::string& owner_type = "review", const std::string& owner_id = "r1",
                              const std::string& channel = "primary") {
    return ok(invoke(shell_, manuscripts::db_read_manuscript_binding_identity,
                     {{"ownerType", owner_type}, {"ownerId", owner_id}, {"manuscriptChannel", channel}}));
  }
  // folder, main and ext are usable in a slot that suits them. attach has the wrong role, other
  // belongs to another owner and gone is deleted, so each triggers a refusal of its own.
  void SetUp() override {
    file_ref("folder", "review", "r1", "primary", "folder", "defaultFolder", "managed");
    file_ref("main", "review", "r1", "primary", "file", "manuscript", "managed");
    file_ref("ext", "review", "r1", "primary", "file", "manuscript", "external");
    file_ref("attach", "review", "r1", "primary", "file", "attachment", "managed");
    file_ref("other", "review", "r2", "primary", "file", "manuscript", "managed");
    file_ref("gone", "review", "r1", "primary", "file", "manuscript", "managed", true);
  }
};

// Owner types are matched with exact case, and each goes with its own channel: literature takes
// dedicated_notes where experiment and experimentRun take primary. The error repeats the rejected
// value.
TEST_F(Bindings, OwnerAndChannelRule) {
  struct Case {
    const char* owner;
    const char* channel;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {Case{"literature", "dedicated_notes", nullptr}, Case{"experimentRun", "primary", nullptr},
                        Case{"Literature", "dedicated_notes", "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: Literature"},
                        Case{"literature", "primary", "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"},
                        Case{"experiment", "dedicated_notes", "MANUSCRIPT_BINDING_CHANNEL_INVALID: experiment/dedicated_notes"}}) {
    SCOPED_TRACE(std::string(c.owner) + "/" + c.channel);
    auto r = manuscripts::validate_binding_owner_and_channel(c.owner, c.channel);
    EXPECT_EQ(r ? "" : r.error(), c.error ? c.error : "");
  }
}

// Follows one binding from absent to removed. Each write passes the state returned by an earlier
// one, so the order of the steps matters.
TEST_F(Bindings, UpsertDefaultsThenSlotOperationsThenRemove) {
  EXPECT_TRUE(read()["binding"].is_null());
  // No current reference is given, so the new binding takes the default manuscript, main, as its
  // current one.
  auto created = ok(write(input("upsertDefaults", {{"exists", false}},
                                {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"},
                                 {"defaultManuscriptFileRefId", "main"}})));
  EXPECT_EQ(created["changed"], true);
  // Comparing the dumped text also pins the order of the keys and the fields that are null.
  EXPECT_EQ(created["binding"].dump(),
            R"({"id":"b1","ownerType":"review","ownerId":"r1","manuscriptChannel":"primary","defaultFolderFileRefId":"folder","defaultManuscriptFileRefId":"main","currentFileRefId":"main","schemaVersion":2,"createdAt":"2026-02-01T00:00:00.000Z","updatedAt":"2026-02-01T00:00:00.000Z","deletedAt":null})");
  auto identity = read();
  // main fills both the default manuscript slot and the current slot, so three filled slots give
  // two references.
  ASSERT_EQ(identity["fileRefs"].size(), 2u) << "the shared slot is listed once";
  EXPECT_EQ(identity["fileRefs"][1].dump(),
            R"({"id":"main","ownerType":"review","ownerId":"r1","manuscriptChannel":"primary","resourceKind":"file","fileRole":"manuscript","locationMode":"managed","deletedAt":null})");

  // A stale expectation loses to the stored row.
  EXPECT_EQ(rejected(write(input("setCurrent", {{"exists", false}}, {{"fileRefId", "ext"}}))),
            "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
  // This write carries a later time than the first, so a change of updatedAt can be seen in the
  // steps that follow.
  json next = input("setCurrent", expected_of(created["binding"]), {{"fileRefId", "ext"}});
  next["occurredAt"] = "2026-02-02T00:00:00.000Z";
  auto current = ok(write(next));
  EXPECT_EQ(current["binding"]["currentFileRefId"], "ext");
  // Setting the value already stored changes nothing. The request carries 2026-02-01, yet the row
  // keeps 2026-02-02 from the write before.
  auto unchanged = ok(write(input("setCurrent", expected_of(current["binding"]), {{"fileRefId", "ext"}})));
  EXPECT_EQ(unchanged["changed"], false);
  EXPECT_EQ(unchanged["binding"]["updatedAt"], "2026-02-02T00:00:00.000Z");

  // The defaults are the stored ones, so nothing changes. Current is ext by now and is not set
  // back to main: the default fills that slot on creation and does not override a later choice.
  auto same_defaults = ok(write(input("upsertDefaults", expected_of(current["binding"]),
                                      {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"},
                                       {"defaultManuscriptFileRefId", "main"}})));
  EXPECT_EQ(same_defaults["changed"], false);
  EXPECT_EQ(same_defaults["binding"]["currentFileRefId"], "ext") << "a set current slot stays";

  // ext is held by the current slot alone, so this shows that the lookup covers that slot as well
  // as the defaults.
  EXPECT_TRUE(ok(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", "ext"}})).get<bool>());
  // An empty id is answered with false and not with an error.
  EXPECT_FALSE(ok(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", ""}})).get<bool>());
  // The state from setCurrent still fits as the guard, because the two writes in between left the
  // row and its updatedAt alone.
  auto removed = ok(write(input("remove", expected_of(current["binding"]))));
  EXPECT_EQ(removed.dump(), R"({"changed":true,"binding":null})");
  EXPECT_FALSE(ok(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", "ext"}})).get<bool>());
  // Removing a binding that is not there succeeds without a change, as long as the request expects
  // it to be absent.
  EXPECT_EQ(ok(write(input("remove", {{"exists", false}}))).dump(), R"({"changed":false,"binding":null})");
}

TEST_F(Bindings, RefusalsNameTheirSlotAndLeaveTheRowAlone) {
  // ensure creates the row with no file references, so base has an empty current slot, where
  // upsertDefaults would have filled it.
  auto base = ok(write(input("ensure", {{"exists", false}}, {{"bindingId", "b1"}})))["binding"];
  EXPECT_EQ(base["currentFileRefId"], nullptr);
  struct Case {
    json input;
    const char* text;
  };
  // Stays valid for the whole table, because a refused write must not change updatedAt or a slot.
  json e = expected_of(base);
  // The two rename cases show the order of checks: with a matching state the operation is refused
  // as unsupported, but with a stale one the state error wins. Ids made of blanks count as absent.
  // setCurrent does not create a binding for r9, and upsertDefaults wants a binding id even though
  // the row exists.
  for (const Case& c : {
           Case{input("setCurrent", e, {{"fileRefId", "attach"}}), "MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH: currentFileRefId/attach"},
           Case{input("setCurrent", e, {{"fileRefId", "other"}}), "MANUSCRIPT_BINDING_OWNER_MISMATCH: currentFileRefId/other"},
           Case{input("setCurrent", e, {{"fileRefId", "gone"}}), "MANUSCRIPT_BINDING_FILE_REF_DELETED: currentFileRefId/gone"},
           Case{input("setCurrent", e, {{"fileRefId", "nope"}}), "MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND: currentFileRefId/nope"},
           Case{input("setCurrent", e, {{"fileRefId", "  "}}), "MANUSCRIPT_BINDING_FILE_REF_ID_REQUIRED"},
           Case{input("setDefaultManuscript", e, {{"fileRefId", "ext"}}),
                "MANUSCRIPT_BINDING_LOCATION_MODE_MISMATCH: defaultManuscriptFileRefId/ext"},
           Case{input("setDefaultFolder", e, {{"fileRefId", "main"}}),
                "MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH: defaultFolderFileRefId/main"},
           Case{input("rename", e), "MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED: rename"},
           Case{input("rename", {{"exists", false}}), "MANUSCRIPT_BINDING_STALE_EXPECTED_STATE"},
           Case{input("upsertDefaults", e, {{"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "main"}}),
                "MANUSCRIPT_BINDING_ID_REQUIRED"},
           Case{input("setCurrent", {{"exists", false}}, {{"fileRefId", "main"}}, "review", "r9"), "MANUSCRIPT_BINDING_NOT_FOUND"},
           Case{input("ensure", {{"exists", false}}, {{"bindingId", " "}}, "review", "r9"), "MANUSCRIPT_BINDING_ID_REQUIRED"},
           Case{input("ensure", {{"exists", false}}, {{"bindingId", "b9"}}, "task", "r9"), "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: task"},
           Case{input("ensure", {{"exists", false}}, {{"bindingId", "b9"}}, "experimentRun", "run9"), "EXPERIMENT_RUN_NOT_FOUND"},
       }) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(rejected(write(c.input)), c.text);
  }
  // One comparison after the whole table is enough to show that none of the refusals wrote to the
  // row.
  EXPECT_EQ(read()["binding"], base);

  // The record lacks required fields, so it fails while being decoded and no binding rule is
  // reached. Just the prefix is compared, since the rest is the decoder's own text.
  auto bad_input = write(json{{"operation", "ensure"}, {"ownerType", "review"}});
  EXPECT_TRUE(rejected(bad_input).starts_with("invalid args `input` for command `db_write_manuscript_binding`: "));
  // The array form of the record is accepted too.
  auto as_array = write(json::array({"ensure", "review", "r5", "primary", "b5", nullptr, nullptr, nullptr,
                                     json::array({false, nullptr, nullptr, nullptr, nullptr}), "2026-02-03T00:00:00.000Z"}));
  // The array goes by position: b5 stands fifth, where the object form has bindingId, and the
  // expected state is an array as well. Getting b5 back shows that the positions were read
  // correctly.
  EXPECT_EQ(ok(as_array)["binding"]["id"], "b5");
}

// SQLite creates an absent file on a plain read-write-create open, so a read has to find the
// database first. Otherwise it would leave an empty one and report that there is no binding.
TEST_F(Bindings, ReadCommandsNeverCreateADatabase) {
  std::filesystem::remove(dir_.path() / "data" / "vorlix.sqlite3");
  std::string expected = "MANUSCRIPT_BINDING_READ_FAILED: database not found at " + (dir_.path() / "data/vorlix.sqlite3").string();
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::db_read_manuscript_binding_identity,
                            {{"ownerType", "review"}, {"ownerId", "r1"}, {"manuscriptChannel", "primary"}})),
            expected);
  EXPECT_EQ(rejected(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", "x"}})), expected);
  // Checked after both commands, so a file created by either of them would be noticed.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "vorlix.sqlite3"));
}

// The reads reuse this thread's idle connection; one opened on a file that was since replaced at the
// same path must not answer for the new file.
TEST_F(Bindings, ReadsFollowADatabaseFileReplacedAtThePath) {
  ASSERT_TRUE(ok(write(input("upsertDefaults", {{"exists", false}},
                             {{"bindingId", "b1"}, {"defaultFolderFileRefId", "folder"}, {"defaultManuscriptFileRefId", "main"}})))
                  ["binding"].is_object());
  // These two reads run on the old file, so a connection kept from them points to it when the file
  // is replaced.
  EXPECT_EQ(read()["binding"]["id"], "b1");
  EXPECT_EQ(ok(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", "folder"}})), true);
  const auto data = dir_.path() / "data";
  // A rename leaves an open connection attached to the same file. Reused without a check, it would
  // go on finding b1 in old.sqlite3.
  std::filesystem::rename(data / "vorlix.sqlite3", dir_.path() / "old.sqlite3");
  // Puts an empty database at the same path, so an answer that still knows b1 can come just from
  // the old file.
  ASSERT_TRUE(db::schema::initialize_database_at(data));
  EXPECT_TRUE(read()["binding"].is_null());
  // The second command is checked as well, since it too answered from the old file before the
  // replacement.
  EXPECT_EQ(ok(invoke(shell_, manuscripts::db_is_file_ref_referenced_by_binding, {{"fileRefId", "folder"}})), false);
}

}  // namespace
