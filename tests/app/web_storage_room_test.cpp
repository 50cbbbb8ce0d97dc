// The room check a page makes before a local-storage save: the margin it keeps, and its command.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/web_storage_room.h"
#include "platform/linux/fs.h"
#include "shell/headless/headless_shell.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A disk with `free_blocks` blocks of 4096 bytes free to the process.
class DiskWithRoom final : public platform::Fs {
 public:
  explicit DiskWithRoom(std::uint64_t free_blocks) : free_blocks_(free_blocks) {}
  // Gives the same answer for every path, so the result depends only on the block count set by the
  // test.
  std::expected<struct statvfs, int> statvfs(const std::string&) override {
    struct statvfs st {};
    st.f_frsize = 4096;
    st.f_bsize = 4096;
    // f_bavail is the space open to ordinary processes, and f_bfree also counts the reserved
    // blocks. Making them differ by 1000 exposes a check that reads the wrong field.
    st.f_bavail = free_blocks_;
    st.f_bfree = free_blocks_ + 1000;  // the root-only reserve is not ours
    return st;
  }

 private:
  std::uint64_t free_blocks_;
};

TEST(DiskHasRoom, KeepsTwiceTheStoreAndAFixedReserveFree) {
  struct Case {
    const char* label;
    std::uint64_t free_blocks, bytes;
    bool room;
  };
  // 8 MiB in blocks of 4096 bytes is 2048 blocks.
  const std::uint64_t reserve_blocks = 8 * mib / 4096;
  // The need is the reserve plus twice the store. For 1 MiB that is 2048 + 512 = 2560 blocks,
  // which is just enough, and one byte more in the store needs two more on the disk. In the last
  // row both the free bytes and the doubled size exceed 64 bits, and the answer must still be no.
  for (const Case& c : {
           Case{"an empty disk", 0, 0, false},
           Case{"the reserve alone, nothing to store", reserve_blocks, 0, true},
           Case{"one block short of the reserve", reserve_blocks - 1, 0, false},
           Case{"twice a 1 MiB store beside the reserve", reserve_blocks + 2 * mib / 4096, mib, true},
           Case{"a byte short of twice the store", reserve_blocks + 2 * mib / 4096, mib + 1, false},
           Case{"a store no disk holds", ~std::uint64_t{0}, ~std::uint64_t{0}, false},
       }) {
    SCOPED_TRACE(c.label);
    DiskWithRoom disk(c.free_blocks);
    platform::ScopedFs scoped(disk);
    auto room = app::disk_has_room("/anywhere", c.bytes);
    ASSERT_TRUE(room.has_value()) << room.error();
    EXPECT_EQ(*room, c.room);
  }
}

TEST(WebStorageHasRoom, AnswersForTheAppDataFolderAndSaysWhyItCouldNotLook) {
  const auto dir = std::filesystem::temp_directory_path() / ("marlune-room-" + std::to_string(::getpid()));
  headless::HeadlessShell shell(dir / "data", "", stdout);
  std::filesystem::create_directories(shell.app_data_dir());
  shell::CommandCall call(shell, "web_storage_has_room", "main");
  // The argument is set on the call directly, so the dispatcher and its conversion take no part in
  // this test.
  call.set_value("bytes", 1000);
  {
    // Ten blocks are 40960 bytes, far below the 8 MiB reserve, so even a store of 1000 bytes is
    // refused.
    DiskWithRoom full(10);
    platform::ScopedFs scoped(full);
    EXPECT_EQ(app::web_storage_has_room(call), shell::Reply(false));
  }
  {
    // A million blocks is about 4 GB, well above the reserve and the 2000 bytes needed.
    DiskWithRoom roomy(1'000'000);
    platform::ScopedFs scoped(roomy);
    EXPECT_EQ(app::web_storage_has_room(call), shell::Reply(true));
  }
  platform::FaultInjectingFs faults;
  // The fault is tied to the path of the app data folder, so it strikes only if the command asks
  // about that folder.
  faults.inject(platform::FsOp::statvfs, EIO, shell.app_data_dir().string());
  platform::ScopedFs scoped(faults);
  EXPECT_EQ(app::web_storage_has_room(call),
            shell::Reply(std::unexpected(nlohmann::ordered_json("failed to read the free space of " +
                                                                shell.app_data_dir().string() + ": Input/output error"))));
  // One call means that the command does not try again after the error.
  EXPECT_EQ(faults.calls(platform::FsOp::statvfs), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
