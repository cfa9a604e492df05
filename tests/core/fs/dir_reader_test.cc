// Reading a directory's names through the owned stream.
#include "core/fs/dir_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

// Directory order is unspecified, so names are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirReader, NamesWithoutDotsByEveryWayIn) {
  merovane::testing::TempDir dir;
  dir.write("a", "1");
  // Only "sub" is expected in the listing: reading does not go down into it. The dot entries are
  // left out, but ".hidden" is an ordinary name and stays.
  dir.write("sub/b", "2");
  dir.write(".hidden", "3");
  const std::vector<std::string> want{".hidden", "a", "sub"};

  auto by_path = DirReader::open(dir.path());
  ASSERT_TRUE(by_path);
  EXPECT_EQ(sorted(by_path->names()), want);
  // The end of the names and a failed read both stop the loop; a zero error tells that this was
  // the end.
  EXPECT_EQ(by_path->error(), 0);
  EXPECT_FALSE(by_path->next());  // stays at its end

  sys::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  {
    // Read twice through duplicates: each starts at the top, and the caller's descriptor stays.
    for (int round = 0; round < 2; ++round) {
      // Descriptors made by dup share one read position, so without a rewind the second round
      // would start at the end and find nothing.
      auto at = DirReader::open_at(fd.get());
      ASSERT_TRUE(at);
      EXPECT_EQ(sorted(at->names()), want) << round;
    }
  }
  // F_GETFD fails on a closed descriptor, so this shows that the readers closed only their own.
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0);

  // Here ownership moves to the reader, and fd must not be used afterwards. The full list is
  // expected again despite the earlier rounds.
  auto adopted = DirReader::adopt(std::move(fd));
  ASSERT_TRUE(adopted);
  std::vector<std::string> names;
  while (auto name = adopted->next()) names.emplace_back(*name);
  EXPECT_EQ(sorted(names), want);
}

TEST(DirReader, ADirectoryIsOneItselfNeverThroughALink) {
  merovane::testing::TempDir dir;
  dir.write("file", "x");
  dir.mkdir("sub");
  // The relative target is resolved from the link's own directory, so this link does lead to a
  // directory and is_dir must still say false.
  std::filesystem::create_directory_symlink("sub", dir.path() / "link-to-sub");
  std::filesystem::create_symlink("missing", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::map<std::string, bool> want{
      {"file", false}, {"sub", true}, {"link-to-sub", false}, {"dangling", false}, {"fifo", false}};

  auto reader = DirReader::open(dir.path());
  ASSERT_TRUE(reader);
  std::map<std::string, bool> seen;
  while (auto entry = reader->next_entry()) {
    const std::string name(entry->name);
    seen[name] = reader->is_dir(*entry);
    // A file system that does not give the kind: the answer comes from the name itself.
    EXPECT_EQ(reader->is_dir(DirEntry{name, DT_UNKNOWN}), want.at(name)) << name;
  }
  EXPECT_EQ(reader->error(), 0);
  // Comparing whole maps also catches an entry that was never listed.
  EXPECT_EQ(seen, want);
  // A name that no longer exists is simply not a directory.
  EXPECT_FALSE(reader->is_dir(DirEntry{"gone", DT_UNKNOWN}));
}

TEST(DirReader, FailuresNameTheCallAndLeakNothing) {
  merovane::testing::TempDir dir;
  dir.write("file", "x");
  const int before = merovane::testing::open_fd_count(::getpid());
  // A failed count is negative; without this check two failures would compare equal at the end and
  // pass.
  ASSERT_GE(before, 0) << "the descriptors of this process cannot be counted";
  auto missing = DirReader::open(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().call, "opendir");
  EXPECT_EQ(missing.error().code, ENOENT);
  // The descriptor was handed over, so it has to be closed even though adopt fails; the final
  // count would show it otherwise.
  auto not_dir = DirReader::adopt(
      sys::UniqueFd(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().code, ENOTDIR);
  {
    auto open = DirReader::open(dir.path());
    ASSERT_TRUE(open);
    // Both objects end with this block, before the final count, and the stream must be closed
    // once, by the one it moved to.
    DirReader moved = std::move(*open);
    EXPECT_TRUE(moved.next());
  }
  EXPECT_EQ(merovane::testing::open_fd_count(::getpid()), before);
}

}  // namespace
}  // namespace merovane::core::fs
