// The fs port's directory listing: names only, the caller's descriptor untouched, faults injectable.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/fs.h"
#include "support.h"

namespace {

TEST(DirectoryListing, NamesWithoutDotsAndTheDescriptorStaysTheCallers) {
  mtest::TempDir dir;
  mtest::write_file(dir.path() / "a.md", "");
  mtest::write_file(dir.path() / "课题.md", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  auto fd = platform::fs().open(dir.str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  for (int round = 0; round < 2; ++round) {  // the second listing sees the whole folder again
    SCOPED_TRACE(round);
    auto names = platform::fs().list_directory(fd->get());
    ASSERT_TRUE(names);
    std::ranges::sort(*names);
    EXPECT_EQ(*names, (std::vector<std::string>{"a.md", "sub", "课题.md"}));
  }
  EXPECT_TRUE(platform::fs().fstat(fd->get()));

  platform::FaultInjectingFs faults;
  platform::ScopedFs scoped(faults);
  faults.inject(platform::FsOp::list_directory, EIO);
  auto failed = platform::fs().list_directory(fd->get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EIO);
}

}  // namespace
