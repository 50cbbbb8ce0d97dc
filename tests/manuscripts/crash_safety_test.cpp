// A writer killed at random points in the middle of saves never leaves a mixed file, and the
// lock it held never blocks the next save.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "manuscripts/explicit_manuscript.h"
#include "manuscripts/path_rules.h"
#include "support.h"

namespace {

using namespace manuscripts;

ExplicitTarget target_of(const std::string& path) {
  return {path, normalize_path_identity_key(path), final_component(path), std::string("external"), std::nullopt};
}

// Saves A and B alternately for ever (until killed); says so on `ready` after the first save.
[[noreturn]] void save_forever(const std::string& path, const std::string& a, const std::string& b, int ready) {
  for (bool told = false;; told = true) {
    ManuscriptFileSnapshot now = explicit_read_snapshot(target_of(path));
    if (!now.success) continue;
    const std::string& next = (*now.content)[0] == 'a' ? b : a;
    (void)save_explicit_manuscript(target_of(path), *now.revision, next);
    if (!told) (void)!::write(ready, "r", 1);
  }
}

TEST(CrashSafety, KilledSavesLeaveOldOrNewBytesAndNeverBlock) {
  mtest::TempDir dir;
  const std::string path = dir.str("m.md");
  const std::string a(256 * 1024, 'a'), b(256 * 1024 + 17, 'b');
  mtest::write_file(path, a);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 15000);
  const std::string lock = dir.str(".m.md.vorlix-manuscript-save.lock");
  int locks_left = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(path, a, b, ready[1]);
    // Kill only a writer that is inside its loop, at a random point of a save.
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    locks_left += std::filesystem::exists(lock);
    std::string content = mtest::read_file(path);
    ASSERT_TRUE(content == a || content == b) << "mixed or partial content of " << content.size() << " bytes";
    ManuscriptFileSnapshot now = explicit_read_snapshot(target_of(path));
    ASSERT_TRUE(now.success) << now.error_code.value_or("");
    const std::string& next = content == a ? b : a;
    ManuscriptFileSnapshot saved = save_explicit_manuscript(target_of(path), *now.revision, next);
    ASSERT_TRUE(saved.success) << saved.error_code.value_or("") << " " << saved.error_message.value_or("");
    ASSERT_EQ(mtest::read_file(path), next);
  }
  // The writer holds the lock for most of each save, so some kills must have left it behind.
  EXPECT_GT(locks_left, 0);
}

}  // namespace
