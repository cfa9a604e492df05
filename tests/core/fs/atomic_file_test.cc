/*
 * Checks that files are written, copied and renamed whole or not at all, by looking at what is
 * left in the directory afterwards. Each test works in its own temporary directory, makes a call
 * that should succeed or be refused, then reads the contents back or counts the entries. Refusals
 * are checked by errno value, and the target or its neighbours are examined to show that a refused
 * call changed nothing.
 */
#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/sys/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
  // Must stay above dir_: members are initialised in order of declaration, and dir_ reads its path
  // from this one.
  merovane::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, KeepExistingLeavesTheOldFileAndNoTemporary) {
  auto path = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  auto kept = write_file_atomic(path, "new", AtomicWriteOptions{.if_exists = IfExists::kKeep});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, EEXIST);
  EXPECT_EQ(*read_file(path), "old");
  // Counting the entries finds a leftover temporary whatever its name; only "f" may be there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // With the name free, kKeep writes as usual.
  ASSERT_TRUE(write_file_atomic(dir_ / "g", "x", AtomicWriteOptions{.if_exists = IfExists::kKeep}));
  EXPECT_EQ(*read_file(dir_ / "g"), "x");
}

TEST_F(AtomicFile, ModeExactOrNarrowedByUmask) {
  // 027 takes away group write and everything for others, so 0666 becomes 0640 where the umask is
  // honoured. It belongs to the whole process, hence the old value is kept to be put back.
  mode_t old = ::umask(027);
  ASSERT_TRUE(write_file_atomic(dir_ / "exact", "x", AtomicWriteOptions{.mode = 0666}));
  ASSERT_TRUE(write_file_atomic(dir_ / "masked", "x",
                                AtomicWriteOptions{.mode = 0666, .honour_umask = true}));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "exact").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir_ / "masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AtomicFile, RenameNoReplaceMovesFilesAndDirectoriesOnlyToFreeNames) {
  std::filesystem::create_directory(dir_ / "d");
  ASSERT_TRUE(write_file_atomic(dir_ / "taken", "t"));
  // The source is a directory and the target a file, yet the expected error is EEXIST: what counts
  // is that the name is taken, not what holds it.
  auto refused = rename_no_replace(dir_ / "d", dir_ / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  // Moving the same directory again also shows that the refusal left it where it was.
  ASSERT_TRUE(rename_no_replace(dir_ / "d", dir_ / "free"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "free"));
  EXPECT_EQ(*read_file(dir_ / "taken"), "t");
}

TEST_F(AtomicFile, ALinkPlantedAtTheTargetIsReplacedNeverWrittenThrough) {
  ASSERT_TRUE(write_file_atomic(dir_ / "victim", "untouched"));
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "target");
  ASSERT_TRUE(write_file_atomic(dir_ / "target", "new"));
  EXPECT_EQ(*read_file(dir_ / "victim"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "target"));
  EXPECT_EQ(*read_file(dir_ / "target"), "new");
  // The two are "victim" and "target".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2) << "no temporary";
}

TEST_F(AtomicFile, AWriteByDirectoryTakesOnlyOnePlainNameAndMakesNothingElse) {
  std::filesystem::create_directory(dir_ / "d");
  sys::UniqueFd d(::open((dir_ / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d);
  // The explicit length keeps the NUL inside the last name; read as a C string it would end after
  // "a" and look plain.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    auto written = write_file_atomic_at(d.get(), bad, "x", AtomicWriteOptions{}, dir_ / "d");
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().code, EINVAL) << bad;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "d"), {}), 0) << bad;
  }
  // Only "." and ".." are special to the file system, so three dots are an ordinary file name.
  ASSERT_TRUE(write_file_atomic_at(d.get(), "...", "x", AtomicWriteOptions{}, dir_ / "d"));
  EXPECT_EQ(*read_file(dir_ / "d" / "..."), "x");
}

TEST_F(AtomicFile, CopyTakesOnlyARegularFileAndNeverWaitsOnAFifo) {
  ASSERT_TRUE(write_file_atomic(dir_ / "src", "index bytes"));
  ASSERT_TRUE(write_file_atomic(dir_ / "victim", "untouched"));
  // The destination starts as a link, so a copy that followed it would overwrite "victim".
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "copy");
  ASSERT_TRUE(copy_file_atomic(dir_ / "src", dir_ / "copy", AtomicWriteOptions{.mode = 0600}));
  EXPECT_EQ(*read_file(dir_ / "copy"), "index bytes");
  EXPECT_EQ(*read_file(dir_ / "victim"), "untouched");

  // A FIFO has no writer: a blocking open would never return.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path from;
    int code;
  };
  // /dev/zero never reaches an end, so it has to be refused by its kind before any copying. The
  // missing source keeps its own code, ENOENT, apart from the EINVAL for a wrong kind.
  const std::vector<Case> refused = {
      {dir_ / "fifo", EINVAL}, {"/dev/zero", EINVAL}, {dir_, EINVAL}, {dir_ / "none", ENOENT}};
  for (const auto& c : refused) {
    auto r = copy_file_atomic(c.from, dir_ / "out", AtomicWriteOptions{});
    ASSERT_FALSE(r) << c.from;
    EXPECT_EQ(r.error().code, c.code) << c.from;
    // The source must be judged before the destination appears, or a refused copy would leave an
    // empty "out".
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << c.from;
  }
}

}  // namespace
}  // namespace merovane::core::fs
