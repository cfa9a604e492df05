#include "core/fs/atomic_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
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
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  ASSERT_TRUE(write_file_atomic(dir_ / "g", "x", AtomicWriteOptions{.if_exists = IfExists::kKeep}));
  EXPECT_EQ(*read_file(dir_ / "g"), "x");
}

TEST_F(AtomicFile, ModeExactOrNarrowedByUmask) {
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
  auto refused = rename_no_replace(dir_ / "d", dir_ / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  ASSERT_TRUE(rename_no_replace(dir_ / "d", dir_ / "free"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "free"));
  EXPECT_EQ(*read_file(dir_ / "taken"), "t");
}

}  // namespace
}  // namespace merovane::core::fs
