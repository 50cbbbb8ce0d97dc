// The durable AI store's commands through the dispatcher beside the bare statements they rest on,
// each floor on a freshly opened connection as the commands have. Prints each ratio at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/dispatch/dispatcher.h"
#include "dispatch_call.h"
#include "db/database.h"
#include "db/schema/initialize.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

using nlohmann::json;

// The seed writes one succeeded attempt per turn and a failed one for each of the first
// read_attempts - read_turns turns, here 300 - 200 = 100. The total is right only while
// read_attempts lies between read_turns and twice read_turns.
constexpr int read_turns = 200;
constexpr int read_attempts = 300;
constexpr int picker_refs = 500;
// The first 300 of the 500 references get a .md file on disk. The other 200 carry a .pdf path with
// no file behind it.
constexpr int picker_text_files = 300;

// One element, built afresh on each call. parse_refs edits element 0 in place, so the object has
// to stay first.
json descriptor_refs() {
  return json::array({{{"field", "constraintDescriptor"},
                       {"constraintCategory", "NORMAL_QA"},
                       {"constraintLifecycle", "ACTIVE"},
                       {"constraintRef", "vorlix.ai.constraint.normal_qa"},
                       {"constraintVersion", 1},
                       {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
                       {"sharedInvariantVersion", 1},
                       {"boundedPolicyRefs", {"vorlix.ai.policy.context_request"}}}});
}

// One app-data folder with a migrated database, seeded conversations and files, and a dispatcher.
class Store {
 public:
  // The process id in the folder name keeps two simultaneous runs apart. path_ has to be set
  // before seed(), because seed() reaches the database through open().
  Store()
      : dir_(std::filesystem::temp_directory_path() / ("marlune-ai-bench-" + std::to_string(::getpid()))),
        shell_(dir_ / "local.vorlix.desktop", dir_ / "resources", stdout),
        dispatcher_(shell_, 1) {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    if (!path) {
      std::fprintf(stderr, "%s\n", path.error().c_str());
      std::exit(1);
    }
    path_ = *path;
    seed();
  }
  // Runs at normal process exit, when the static pointer in store() is destroyed, and takes the
  // database and the seeded files with it.
  ~Store() { std::filesystem::remove_all(dir_); }

  // The command side of each pair. Callers build the payload inside the timed region, so its
  // construction counts towards the command's time.
  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    return bench::call_or_exit(dispatcher_, command, std::move(payload));
  }

  // Hands out a new connection on each call, owned by the caller. The raw benchmarks call it
  // inside their timed loops, so the cost of opening is part of the floor.
  db::Connection open() const {
    auto conn = db::open_database_file_with_foreign_keys(path_);
    if (!conn) std::exit(1);
    return std::move(*conn);
  }
  // A failed statement ends the process, so a broken floor cannot pass for a fast one.
  void exec(db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params = {}) {
    if (auto r = conn.execute(sql, params); !r) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message.c_str());
      std::exit(1);
    }
  }
  const std::vector<std::string>& text_files() const { return text_files_; }

 private:
  // A conversation "read" of 200 turns answered by 200 attempts, plus 100 failed ones; 500 file
  // references of which 300 name text files on disk.
  void seed() {
    // The connection is declared before the transaction, so the transaction is destroyed first on
    // the way out.
    auto conn = open();
    // One transaction holds all 1,201 inserts (1 conversation, 400 messages, 300 attempts, 500
    // file references), so the seed commits once rather than per row.
    auto tx = db::Transaction::begin_immediate(conn);
    exec(conn, "INSERT INTO ai_conversations VALUES ('read','global-ai-chat/read','t','t')");
    std::string refs = descriptor_refs().dump();
    // Both counters are incremented before use and so start at 1. Turn 0 takes messages 1 and 2
    // and attempts 1 and 2. Turn 100, the first without a failed attempt, takes messages 201 and
    // 202 and attempt 201.
    int sequence = 0, attempt = 0;
    for (int turn = 0; turn < read_turns; ++turn) {
      std::string user = "u" + std::to_string(turn), answer = "r" + std::to_string(turn);
      exec(conn, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,'read',?2,'user',?3,'t')",
           {user, std::int64_t{++sequence}, std::string(200, 'q')});
      // True for turns 0 to 99. The failed attempt is triggered by the same user message as the
      // succeeded one but comes earlier in sequence, like a timeout followed by a retry, and it
      // names no result message.
      if (turn < read_attempts - read_turns)
        exec(conn,
             "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,provider,model,"
             "status,context_package_id,context_package_version,context_source_refs_json,warnings_json,prompt_package_id,"
             "prompt_created_at,started_at,settled_at,error_code) VALUES (?1,?1,'read',?2,'chat_response',?3,'p','m',"
             "'failed','k','v',?4,'[]','pp','t','t','t','timeout')",
             {"f" + std::to_string(turn), std::int64_t{++attempt}, user, refs});
      // The answer goes in before the attempt that names it in result_message_id, since the
      // connection is opened with foreign keys on.
      exec(conn, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,'read',?2,'assistant',?3,'t')",
           {answer, std::int64_t{++sequence}, std::string(800, 'a')});
      exec(conn,
           "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,result_message_id,"
           "provider,model,status,context_package_id,context_package_version,context_source_refs_json,warnings_json,"
           "prompt_package_id,prompt_created_at,started_at,settled_at) VALUES (?1,?1,'read',?2,'chat_response',?3,?4,'p',"
           "'m','succeeded','k','v',?5,'[]','pp','t','t','t')",
           {"a" + std::to_string(turn), std::int64_t{++attempt}, user, answer, refs});
    }
    // The folder has to exist first, because std::ofstream does not create missing directories.
    auto files = dir_ / "files";
    std::filesystem::create_directories(files);
    // Starting at 1000 keeps every id four digits long, ref-1000 to ref-1499, so ordering by id as
    // text matches numeric order. ref-1300 is the first .pdf.
    for (int i = 0; i < picker_refs; ++i) {
      std::string id = "ref-" + std::to_string(1000 + i);
      std::filesystem::path path = files / (id + (i < picker_text_files ? ".md" : ".pdf"));
      if (i < picker_text_files) {
        // The temporary stream closes at the end of this statement, so the notes are written out
        // before anything measures the file.
        std::ofstream(path) << "notes " << i;
        text_files_.push_back(path.string());
      }
      // The id doubles as owner_id and the path as path_identity_key. Every row says
      // text/markdown, the .pdf ones included, so the two groups differ by path and by whether a
      // file exists.
      exec(conn,
           "INSERT INTO file_refs(id,owner_type,owner_id,file_type,path,path_identity_key,title,resource_kind,"
           "location_mode,created_at,updated_at) VALUES (?1,'project',?1,'text/markdown',?2,?2,?3,'file','external','t','t')",
           {id, path.string(), path.filename().string()});
    }
    // A transaction that failed to begin is noticed here, after the inserts. The first test also
    // guards the dereference in the second.
    if (!tx || !tx->commit()) std::exit(1);
  }

  // Members are initialised in declaration order: shell_ builds its paths from dir_, and
  // dispatcher_ takes shell_. Reordering them would use a member before it is constructed.
  std::filesystem::path dir_;
  headless::HeadlessShell shell_;
  app::Dispatcher dispatcher_;
  std::filesystem::path path_;
  // Holds the 300 .md paths alone, so the raw attachment benchmark touches the disk for those and
  // not for the .pdf rows.
  std::vector<std::string> text_files_;
};

// Built by whichever benchmark runs first, ahead of its timed loop, then shared by the rest. Rows
// from the writing benchmarks stay in the database for the whole run, but under their own
// conversation ids, so "read" keeps its seeded size.
Store& store() {
  static std::unique_ptr<Store> s;
  if (!s) s = std::make_unique<Store>();
  return *s;
}

// Steps a statement to the end, touching every column as the readers do.
void drain(sqlite3_stmt* stmt) {
  // Asking for each column as text makes SQLite produce the value, which stepping alone would not.
  // The loop ends at the first result other than SQLITE_ROW.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i)
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
}

// Prepares and finalizes the statement on every call, so the floor pays for compiling the SQL each
// time. The connection stays the caller's.
void run_query(db::Connection& conn, const char* sql, const std::string& key = "") {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.handle(), sql, -1, &stmt, nullptr);
  // An empty key means the SQL has no parameter, as in the attachment list. SQLITE_TRANSIENT makes
  // SQLite take its own copy of the text.
  if (!key.empty()) sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  drain(stmt);
  sqlite3_finalize(stmt);
}

// Each iteration starts a new conversation, so the snapshots stay one turn long.
std::string fresh_conversation(Store& s, int i) {
  // The number must not repeat within a run. Callers start at 0, 1000000, 2000000 and 3000000,
  // which keeps their ids apart while each stays below a million iterations.
  std::string id = "bench-" + std::to_string(i);
  auto conn = s.open();
  s.exec(conn, "INSERT INTO ai_conversations VALUES (?1,?2,'t','t')", {id, "key-" + id});
  return id;
}

void BM_prepare_settle_command(benchmark::State& state) {
  Store& s = store();
  // Static because the library calls this function several times, to settle the iteration count
  // and for each repetition. A local counter would restart at 0 and repeat ids already stored.
  static int n = 0;
  for (auto _ : state) {
    // Creating the conversation is setup, so the clock stops for it.
    state.PauseTiming();
    // The increment comes in the second declarator, after the first has used n, so both names
    // share one number: n = 0 gives bench-0 and pa-0.
    std::string c = fresh_conversation(s, n), a = "pa-" + std::to_string(n++);
    state.ResumeTiming();
    s.call("db_prepare_ai_call_attempt",
           {{"input",
             {{"conversationId", c}, {"attemptId", a}, {"requestId", a}, {"purpose", "chat_response"},
              {"userMessage", {{"id", "m-" + a}, {"content", "What changed?"}, {"createdAt", "t"}}},
              {"provider", "deepseek"}, {"model", "deepseek-chat"}, {"contextPackageId", "pkg"},
              {"contextPackageVersion", "v1"}, {"contextSourceRefs", descriptor_refs()}, {"warnings", json::array()},
              {"promptPackageId", "pp"}, {"promptCreatedAt", "t"}, {"startedAt", "t"}}}});
    // Settles the attempt prepared just above, found by the same attemptId, so the two calls
    // cannot be swapped.
    s.call("db_settle_ai_call_attempt_success",
           {{"input",
             {{"attemptId", a}, {"provider", "deepseek"}, {"model", "deepseek-chat"},
              {"assistantMessage", {{"id", "r-" + a}, {"content", "An answer"}, {"createdAt", "t2"}}}, {"settledAt", "t2"}}}});
  }
}

void BM_prepare_settle_raw(benchmark::State& state) {
  Store& s = store();
  static int n = 0;
  std::string refs = descriptor_refs().dump();
  for (auto _ : state) {
    state.PauseTiming();
    // The offset keeps these conversations clear of the command benchmark's: n = 0 gives
    // bench-1000000 and pr-0.
    std::string c = fresh_conversation(s, 1000000 + n), a = "pr-" + std::to_string(n++);
    state.ResumeTiming();
    auto conn = s.open();
    // Both halves share one connection and one commit here, while the command side makes two
    // separate calls.
    auto tx = db::Transaction::begin_immediate(conn);
    // The sequence numbers can be literals, 1 here and 2 for the answer, because the conversation
    // is new and empty.
    s.exec(conn, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,?2,1,'user','What changed?','t')",
           {"m-" + a, c});
    s.exec(conn,
           "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,provider,model,"
           "status,context_package_id,context_package_version,context_source_refs_json,warnings_json,prompt_package_id,"
           "prompt_created_at,started_at) VALUES (?1,?1,?2,1,'chat_response',?3,'deepseek','deepseek-chat','started','pkg',"
           "'v1',?4,'[]','pp','t','t')",
           {a, c, "m-" + a, refs});
    s.exec(conn, "UPDATE ai_conversations SET updated_at='t' WHERE id=?1", {c});
    s.exec(conn, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,?2,2,'assistant','An answer','t2')",
           {"r-" + a, c});
    // The status test lets the update touch an attempt that is still started, and the answer it
    // points to has been inserted just before.
    s.exec(conn,
           "UPDATE ai_call_attempts SET result_message_id=?1,status='succeeded',settled_at='t2' WHERE id=?2 AND status='started'",
           {"r-" + a, a});
    s.exec(conn, "UPDATE ai_conversations SET updated_at='t2' WHERE id=?1", {c});
    if (!tx || !tx->commit()) state.SkipWithError("commit failed");
  }
}

void BM_read_conversation_command(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("db_read_ai_conversation", {{"conversationId", "read"}}));
}

void BM_read_conversation_raw(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto conn = s.open();
    // These five queries read the whole conversation. For "read" they yield 1 conversation, 400
    // messages and 300 attempts; the last two find nothing, as the seed adds no context requests
    // or standard results.
    run_query(conn, "SELECT id,stable_key,created_at,updated_at FROM ai_conversations WHERE id=?1", "read");
    run_query(conn, "SELECT * FROM ai_messages WHERE conversation_id=?1 ORDER BY sequence ASC", "read");
    run_query(conn, "SELECT * FROM ai_call_attempts WHERE conversation_id=?1 ORDER BY sequence ASC", "read");
    run_query(conn, "SELECT * FROM ai_context_requests WHERE conversation_id=?1 ORDER BY created_at ASC,id ASC", "read");
    run_query(conn, "SELECT * FROM ai_standard_results WHERE conversation_id=?1 ORDER BY created_at ASC,batch_id ASC,ordinal ASC",
              "read");
  }
}

void BM_attachment_list_command(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.call("db_list_ai_attachment_file_refs", json::object()));
}

void BM_attachment_list_raw(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto conn = s.open();
    // No key is passed, so run_query binds nothing.
    run_query(conn, "SELECT id,title,resource_kind,file_type,path,location_mode FROM file_refs WHERE deleted_at IS NULL ORDER BY id ASC");
    // Each text file costs a stat, an open, an fstat and a close. Its contents are not read.
    for (const auto& path : s.text_files()) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      // O_NONBLOCK keeps the open from waiting if the path names a FIFO, and O_CLOEXEC keeps the
      // descriptor out of any program started by exec.
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ::fstat(fd, &st);
      ::close(fd);
      benchmark::DoNotOptimize(st.st_size);
    }
  }
}

// ---- a parse answer's batch of eight standard results, each claimed and confirmed ----

constexpr int batch_size = 8;

json parse_source(const std::string& conversation) {
  json src = {{"conversationId", conversation}, {"projectId", "p1"}, {"contextReviewFingerprint", "review-fp"},
              {"discussionFingerprint", "fp"}, {"triggerMessageId", "m"}, {"literatureSelectionAggregateEligibility", "ALLOWED"},
              {"contextBudget", json::object()}};
  // The loop makes each of these an explicit empty array, so the keys are present in the JSON
  // rather than missing or null.
  for (const char* k : {"discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds",
                        "selectedExperimentRunIds", "experimentRunParentRelations", "selectedLiteratureIds",
                        "literatureAssociationTuples", "authorizedMaterialFileRefIds", "approvedContextRequestContributions"})
    src[k] = json::array();
  return src;
}

// Uses the same "t" + i entity id as task_receipt, so result i and its receipt name the same task.
// Keep the two in step.
json task_target(int i) {
  return {{"module", "task"}, {"entityType", "task"}, {"projectId", "p1"}, {"entityId", "t" + std::to_string(i)}};
}

json task_receipt(int i) {
  return {{"module", "task"}, {"entityType", "task"}, {"entityId", "t" + std::to_string(i)}, {"operation", "UPDATE"},
          {"service", "planningService.updateTask"}, {"canonicalReadback", {{"projectId", "p1"}, {"title", "Done"}}}};
}

// Turns the chat descriptor into the parse one by overwriting three fields of element 0, then
// appends a second element. Its fingerprint "fp" equals the discussionFingerprint in parse_source.
json parse_refs() {
  json refs = descriptor_refs();
  refs[0]["constraintCategory"] = "PARSE_DRAFT";
  refs[0]["constraintRef"] = "vorlix.ai.constraint.parse_draft";
  refs[0]["boundedPolicyRefs"] = json::array();
  refs.push_back({{"field", "relevantEffectiveDiscussion"}, {"parseDiscussionFingerprint", "fp"},
                  {"parseDiscussionMessageIds", {"m"}}});
  return refs;
}

// A conversation whose user message "m" has a started parse attempt.
std::string started_parse(Store& s, int i, const std::string& prefix) {
  // With i = 2000000 and prefix "pc-", the conversation is bench-2000000, its message
  // bench-2000000-m and the attempt pc-bench-2000000. Only the conversation id is returned, so
  // callers rebuild the attempt id as prefix + c.
  std::string c = fresh_conversation(s, i);
  auto conn = s.open();
  s.exec(conn, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,?2,1,'user','Q','t')",
         {c + "-m", c});
  s.exec(conn,
         "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,provider,model,"
         "status,context_package_id,context_package_version,context_source_refs_json,warnings_json,prompt_package_id,"
         "prompt_created_at,started_at) VALUES (?1,?1,?2,1,'parse_draft',?3,'deepseek','deepseek-chat','started','pkg',"
         "'v1',?4,'[]','pp','t','t')",
         {prefix + c, c, c + "-m", parse_refs().dump()});
  return c;
}

void BM_batch_claim_settle_command(benchmark::State& state) {
  Store& s = store();
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string c = started_parse(s, 2000000 + n++, "pc-"), a = "pc-" + c;
    // The eight results are built while the clock is stopped, but copying them into the payload
    // below is timed.
    json results = json::array();
    for (int i = 1; i <= batch_size; ++i)
      results.push_back({{"id", c + "-sr" + std::to_string(i)}, {"ordinal", i}, {"category", "DATA_OPERATION"},
                         {"action", "UPDATE"}, {"target", task_target(i)}, {"source", parse_source(c)},
                         {"originalPayload", {{"title", "Draft"}}}, {"visiblePayload", {{"title", "Draft"}}},
                         {"visiblePayloadFingerprint", "vx13-a6-00000000"}, {"validationIssues", json::array()}});
    state.ResumeTiming();
    // This one call settles the attempt and hands over all eight results. It carries
    // standardResultBatch where the chat benchmark sends assistantMessage.
    s.call("db_settle_ai_call_attempt_success",
           {{"input", {{"attemptId", a}, {"provider", "deepseek"}, {"model", "deepseek-chat"},
                       {"standardResultBatch", {{"id", c + "-b"}, {"results", results}, {"createdAt", "t2"}}},
                       {"settledAt", "t2"}}}});
    // Two calls per result, a claim and then its settlement, make 16, or 17 timed calls with the
    // one above.
    for (int i = 1; i <= batch_size; ++i) {
      std::string r = c + "-sr" + std::to_string(i);
      // The claim repeats the fingerprint given to the result in the batch, and its
      // authorizationId is the one the settlement below presents again.
      s.call("db_begin_ai_standard_result_confirmation",
             {{"input", {{"conversationId", c}, {"resultId", r}, {"parseCallAttemptId", a},
                         {"expectedVisiblePayloadFingerprint", "vx13-a6-00000000"}, {"authorizationId", r + "-auth"},
                         {"confirmedPayload", {{"title", "Draft"}}}, {"confirmedPayloadFingerprint", "vx13-a6-00000000"},
                         {"startedAt", "t3"}}}});
      s.call("db_settle_ai_standard_result_effect",
             {{"input", {{"conversationId", c}, {"resultId", r}, {"authorizationId", r + "-auth"},
                         {"effectReceipt", task_receipt(i)}, {"settledAt", "t4"}}}});
    }
  }
}

void BM_batch_claim_settle_raw(benchmark::State& state) {
  Store& s = store();
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string c = started_parse(s, 3000000 + n++, "pr-"), a = "pr-" + c;
    // Source and payload are serialised once, outside the timing. The targets and receipts are
    // still dumped inside it.
    std::string source = parse_source(c).dump(), payload = json{{"title", "Draft"}}.dump();
    state.ResumeTiming();
    {
      // The inner block closes this connection and its transaction before the confirmations open
      // their own.
      auto conn = s.open();
      auto tx = db::Transaction::begin_immediate(conn);
      s.exec(conn, "UPDATE ai_call_attempts SET status='succeeded',settled_at='t2' WHERE id=?1 AND status='started'", {a});
      // Parameter ?8 fills both the original and the visible payload, which are equal in this
      // batch.
      for (int i = 1; i <= batch_size; ++i)
        s.exec(conn,
               "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
               "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
               "target_snapshot_fingerprint,validation_issues_json,disposition,created_at,updated_at) VALUES "
               "(?1,?2,?3,?4,?5,'DATA_OPERATION','UPDATE',?6,?7,?8,?8,'vx13-a6-00000000',NULL,'[]','PENDING','t2','t2')",
               {c + "-sr" + std::to_string(i), c + "-b", std::int64_t{i}, c, a, task_target(i).dump(), source, payload});
      s.exec(conn, "UPDATE ai_conversations SET updated_at='t2' WHERE id=?1", {c});
      if (!tx || !tx->commit()) state.SkipWithError("commit failed");
    }
    for (int i = 1; i <= batch_size; ++i) {
      std::string r = c + "-sr" + std::to_string(i);
      // Step 0 claims and step 1 confirms, each on its own connection and transaction. With the
      // batch insert that makes 1 + 8 × 2 = 17 transactions, one for each call on the command
      // side.
      for (int step = 0; step < 2; ++step) {
        auto conn = s.open();
        auto tx = db::Transaction::begin_immediate(conn);
        // Reads all eight results of the conversation before each update, so this query runs 16
        // times per iteration.
        run_query(conn, "SELECT * FROM ai_standard_results WHERE conversation_id=?1 ORDER BY created_at,batch_id,ordinal", c);
        // The claim needs a pending result with no authorization yet. The confirmation needs the
        // id that the claim stored, so the steps work only in this order.
        if (step == 0)
          s.exec(conn,
                 "UPDATE ai_standard_results SET confirmation_started_at='t3',authorization_id=?1,confirmed_payload_json=?2,"
                 "confirmed_payload_fingerprint='vx13-a6-00000000',updated_at='t3' WHERE id=?3 AND disposition='PENDING' "
                 "AND authorization_id IS NULL",
                 {r + "-auth", payload, r});
        else
          s.exec(conn,
                 "UPDATE ai_standard_results SET disposition='CONFIRMED',decided_at='t4',effect_receipt_json=?1,"
                 "updated_at='t4' WHERE id=?2 AND disposition='PENDING' AND authorization_id=?3",
                 {task_receipt(i).dump(), r, r + "-auth"});
        s.exec(conn, "UPDATE ai_conversations SET updated_at='t4' WHERE id=?1", {c});
        if (!tx || !tx->commit()) state.SkipWithError("commit failed");
      }
    }
  }
}

void register_all() {
  // Five repetitions reported as aggregates alone, so the output shows the mean, median and spread
  // instead of single runs.
  auto median_of_five = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
  };
  // The registered names are what main pairs up, so renaming one here means renaming it there too.
  median_of_five(benchmark::RegisterBenchmark("prepare_settle_command", BM_prepare_settle_command));
  median_of_five(benchmark::RegisterBenchmark("prepare_settle_raw", BM_prepare_settle_raw));
  median_of_five(benchmark::RegisterBenchmark("read_conversation_200_turns_command", BM_read_conversation_command));
  median_of_five(benchmark::RegisterBenchmark("read_conversation_200_turns_raw", BM_read_conversation_raw));
  median_of_five(benchmark::RegisterBenchmark("attachment_list_500_command", BM_attachment_list_command));
  median_of_five(benchmark::RegisterBenchmark("attachment_list_500_raw", BM_attachment_list_raw));
  median_of_five(benchmark::RegisterBenchmark("batch_8_claim_settle_command", BM_batch_claim_settle_command));
  median_of_five(benchmark::RegisterBenchmark("batch_8_claim_settle_raw", BM_batch_claim_settle_raw));
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come first, since these benchmarks are added at run time rather than by
  // the BENCHMARK macro.
  register_all();
  // Each entry names a command, then its floor, then a figure for that pair.
  return bench::run_with_ratios(argc, argv,
                                {{"prepare_settle_command", "prepare_settle_raw", 2.0},
                                 {"read_conversation_200_turns_command", "read_conversation_200_turns_raw", 2.5},
                                 {"attachment_list_500_command", "attachment_list_500_raw", 2.0},
                                 {"batch_8_claim_settle_command", "batch_8_claim_settle_raw", 2.0}});
}
