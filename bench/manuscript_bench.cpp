// A 1 MiB explicit manuscript save and read through the dispatcher, beside their floors measured
// in the same run: the work a compare-revision save cannot skip (read and hash the old bytes,
// write, fsync, rename, fsync the folder, read and hash the new bytes), and a read with its hash.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"
#include "manuscripts/identity.h"
#include "ratio_reporter.h"
#include "shell/headless/headless_shell.h"

namespace {

constexpr std::size_t size = 1048576;

struct Fixture {
  Fixture()
      : dir(make_dir()),
        out(std::fopen("/dev/null", "w")),
        shell(dir / "data", {}, out),
        dispatcher(shell, 1),
        file((dir / "m.md").string()),
        a(size, 'a'),
        b(size, 'b') {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fclose(f);
  }
  ~Fixture() {
    std::fclose(out);
    std::filesystem::remove_all(dir);
  }
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marlune-ms-bench-XXXXXX").string();
    return std::filesystem::canonical(::mkdtemp(pattern.data()));
  }

  nlohmann::ordered_json call(const char* command, nlohmann::json payload) {
    nlohmann::ordered_json answer;
    app::InvokeMessage message;
    message.command = command;
    message.payload = std::move(payload);
    message.reply = [&answer](bool, nlohmann::ordered_json value) { answer = std::move(value); };
    dispatcher.handle(std::move(message));
    shell.run_posted();
    return answer;
  }
  nlohmann::json target() const {
    return {{"filePath", file}, {"expectedPathIdentity", file}, {"expectedFileName", "m.md"}, {"locationMode", "external"}};
  }

  std::filesystem::path dir;
  std::FILE* out;
  headless::HeadlessShell shell;
  app::Dispatcher dispatcher;
  std::string file;
  std::string a, b;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(const std::string& path) {
  std::string buffer(size + 1, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t done = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data() + done, buffer.size() - done)) > 0;) done += static_cast<std::size_t>(n);
  ::close(fd);
  buffer.resize(done);
  return buffer;
}

// Floor of a save: the old bytes read and hashed for the revision check, the new bytes written,
// synced, renamed into place, folder synced, and read back and hashed for the verification.
void floor_save(benchmark::State& state) {
  auto& f = fixture();
  std::string temp = f.dir.string() + "/.floor.tmp";
  std::string target = f.dir.string() + "/floor.md";
  {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::fwrite(f.a.data(), 1, f.a.size(), out);
    std::fclose(out);
  }
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manuscripts::fnv1a64_text(read_all(target)));
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    write_all(fd, (flip = !flip) ? f.a : f.b);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
    int dir = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    benchmark::DoNotOptimize(manuscripts::fnv1a64_text(read_all(target)));
  }
}
BENCHMARK(floor_save)->Unit(benchmark::kMillisecond);

void explicit_save(benchmark::State& state) {
  auto& f = fixture();
  auto current = f.call("read_explicit_manuscript_file", f.target());
  std::string revision = current["revision"];
  bool flip = current["content"].get<std::string>()[0] == 'a';
  for (auto _ : state) {
    nlohmann::json payload = f.target();
    payload["expectedRevision"] = revision;
    payload["content"] = flip ? f.b : f.a;
    flip = !flip;
    auto reply = f.call("save_explicit_manuscript_file_atomic", payload);
    if (reply["writeApplied"] != true) {
      state.SkipWithError(reply.dump().substr(0, 300).c_str());
      break;
    }
    revision = reply["revision"];
  }
}
BENCHMARK(explicit_save)->Unit(benchmark::kMillisecond);

// Floor of a read: the whole file read once and hashed for its revision.
void floor_read(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(manuscripts::fnv1a64_text(read_all(f.file)));
}
BENCHMARK(floor_read)->Unit(benchmark::kMillisecond);

void explicit_read(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto reply = f.call("read_explicit_manuscript_file", f.target());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(explicit_read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"explicit_save", "floor_save", 1.5}, {"explicit_read", "floor_read", 1.5}});
}
