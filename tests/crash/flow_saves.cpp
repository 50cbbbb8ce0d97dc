// Manuscript saves of 1 KiB to 4 MiB (above 1 MiB the save is refused and must change nothing),
// killed while the new bytes are written, synced, put in place or after; on restart the page
// reads the file again and saves once more.
#include <fstream>
#include <map>
#include <sstream>

#include "harness.h"
#include "manuscripts/path_rules.h"

namespace crash {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SaveFlow final : public Flow {
 public:
  explicit SaveFlow(const Profile& profile) : profile_(profile) {}
  std::string name() const override { return "manuscript save"; }
  std::vector<std::string> points() const override {
    return {"manuscript-write:temp-synced", "manuscript-write:exchanged", "manuscript-write:published"};
  }

  void setup(HeadlessSession&, const Profile& profile, Faults&) override {
    std::filesystem::create_directories(profile.root / "ws");
    for (const char* name : {"a.md", "b.md", "笔记 c.md"}) {
      std::string path = (profile.root / "ws" / name).string();
      std::string text = unique_text(std::string("initial ") + name, 2048);
      std::ofstream(path, std::ios::binary) << text;
      written_[path].insert(text);
    }
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    auto save = next_save(app, rng, faults);
    if (save.is_null()) return (void)killer.strike(app, "app_health", json::object());
    auto reply = killer.strike(app, "save_explicit_manuscript_file_atomic", save);
    const std::size_t size = save["content"].get_ref<const std::string&>().size();
    if (size > limit && reply.contains("ok") && reply["ok"]["errorCode"] != "MANUSCRIPT_FILE_TOO_LARGE")
      faults.add(name(), save["filePath"], "a save of " + std::to_string(size) + " bytes was not refused: " + reply.dump().substr(0, 300));
  }

  bool start_in_background(HeadlessSession& app, std::mt19937_64& rng, Faults& faults) override {
    auto save = next_save(app, rng, faults);
    if (save.is_null()) return false;
    app.send("save_explicit_manuscript_file_atomic", save);
    return true;
  }

  // The page reopens each manuscript saved since the last restart and saves it once more.
  Outcome recover(HeadlessSession& app, Faults& faults) override {
    for (const std::string& path : touched_) {
      json target = target_of(path);
      auto read = app.call("read_explicit_manuscript_file", target);
      if (read["ok"]["status"] != "success") {
        faults.add(name(), path, "the reopened page cannot read the file: " + read.dump().substr(0, 300));
        continue;
      }
      std::string text = unique_text("recovery save " + std::to_string(++saves_), 4096);
      written_[path].insert(text);
      json save = target;
      save["expectedRevision"] = read["ok"]["revision"];
      save["content"] = text;
      auto saved = app.call("save_explicit_manuscript_file_atomic", save);
      if (saved["ok"]["status"] != "success")
        faults.add(name(), path, "the next save after the restart failed: " + saved.dump().substr(0, 300));
    }
    touched_.clear();
    return Outcome::recovered;
  }

  void check(db::Connection&, Faults& faults) override {
    for (const auto& [path, texts] : written_) {
      std::string now = read_file(path);
      if (!texts.contains(now))
        faults.add(name(), path, "holds " + std::to_string(now.size()) + " bytes that no save wrote whole (torn or mixed)");
    }
  }

 private:
  json target_of(const std::string& path) const {
    return {{"filePath", path}, {"expectedPathIdentity", manuscripts::normalize_path_identity_key(path)},
            {"expectedFileName", manuscripts::final_component(path)}, {"locationMode", "managed"},
            {"configuredRoot", profile_.root.string()}};
  }

  // A save request of a random manuscript with a new text of 1 KiB to 4 MiB; null when the read
  // before it fails.
  json next_save(HeadlessSession& app, std::mt19937_64& rng, Faults& faults) {
    static const std::size_t sizes[] = {1024, 16 * 1024, 256 * 1024, 1024 * 1024, 4 * 1024 * 1024};
    auto it = written_.begin();
    std::advance(it, rng() % written_.size());
    const std::string path = it->first;
    json target = target_of(path);
    auto read = app.call("read_explicit_manuscript_file", target);
    if (read["ok"]["status"] != "success") {
      faults.add(name(), path, "read before the save failed: " + read.dump().substr(0, 300));
      return nullptr;
    }
    std::size_t size = sizes[rng() % std::size(sizes)];
    std::string text = unique_text("save " + std::to_string(++saves_) + " of " + std::to_string(size) + " bytes", size);
    // Only what fits may ever appear on disk; a larger text is refused whole.
    if (size <= limit) it->second.insert(text);
    touched_.insert(path);
    json save = target;
    save["expectedRevision"] = read["ok"]["revision"];
    save["content"] = std::move(text);
    return save;
  }

  static constexpr std::size_t limit = 1024 * 1024;
  const Profile& profile_;
  std::map<std::string, std::set<std::string>> written_;
  std::set<std::string> touched_;
  int saves_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_save_flow(const Profile& profile) { return std::make_unique<SaveFlow>(profile); }

}  // namespace crash
