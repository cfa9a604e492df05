#include "core/fs/remove_tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_body.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(RemoveTree, PlainNames) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "../..", "/abs", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
    testing::TempDir t;
    auto r = remove_tree(t.path(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, EINVAL);
  }
  for (std::string_view good : {"job-1", "...", ".hidden", "a b"}) EXPECT_TRUE(is_plain_name(good));
}

TEST(RemoveTree, RemovesANestedTreeButNeverFollowsALinkOut) {
  testing::TempDir t;
  // Outside the directory being cleaned: must survive whatever points at it.
  t.write("outside/keep.txt", "precious");
  t.write("jobs/j1/out.log", "bytes");
  t.write("jobs/j1/deep/a/b/c/file", "x");
  t.mkdir("jobs/j1/empty");
  stdfs::create_directory_symlink(t.path() / "outside", t.path() / "jobs/j1/link-to-dir");
  stdfs::create_symlink(t.path() / "outside/keep.txt", t.path() / "jobs/j1/deep/link-to-file");
  stdfs::create_symlink("/nonexistent", t.path() / "jobs/j1/dangling");

  ASSERT_TRUE(remove_tree(t.path() / "jobs", "j1").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.path() / "jobs/j1")));
  EXPECT_TRUE(stdfs::exists(t.path() / "jobs"));
  EXPECT_TRUE(stdfs::exists(t.path() / "outside/keep.txt"));

  // A job directory that is itself a link to the outside goes as a link.
  stdfs::create_directory_symlink(t.path() / "outside", t.path() / "jobs/j2");
  ASSERT_TRUE(remove_tree(t.path() / "jobs", "j2").has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.path() / "jobs/j2")));
  EXPECT_TRUE(stdfs::exists(t.path() / "outside/keep.txt"));
}

TEST(RemoveTree, PlainFilesAndMissingEntries) {
  testing::TempDir t;
  t.write("f", "x");
  EXPECT_TRUE(remove_tree(t.path(), "f").has_value());
  EXPECT_FALSE(stdfs::exists(t.path() / "f"));
  EXPECT_TRUE(remove_tree(t.path(), "never-was").has_value());
  auto r = remove_tree(t.path() / "no-such-dir", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(RemoveTree, ATreeDeeperThanARecursionWouldLike) {
  testing::TempDir t;
  stdfs::path p = t.path() / "deep";
  stdfs::create_directory(p);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Built through descriptors: the full path would outgrow PATH_MAX.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  ASSERT_TRUE(remove_tree(t.path(), "deep").has_value());
  EXPECT_FALSE(stdfs::exists(p));
}

// As nobody: builds a tree below args[0] as Go leaves its module cache (read-only directories)
// and removes it; 0 when it is gone.
MEROVANE_CHILD_BODY(remove_read_only_tree) {
  const stdfs::path root = args.at(0);
  const uid_t nobody = 65534;
  if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
  stdfs::create_directories(root / "jobs/j/merovane-home/go/pkg/mod/m@v1");
  std::ofstream(root / "jobs/j/merovane-home/go/pkg/mod/m@v1/go.mod") << "module m\n";
  for (const char* d : {"jobs/j/merovane-home/go/pkg/mod/m@v1", "jobs/j/merovane-home/go/pkg/mod"}) {
    stdfs::permissions(root / d, stdfs::perms(0555));
  }
  bool removed = remove_tree(root / "jobs", "j").has_value();
  return removed && !stdfs::exists(root / "jobs/j") ? 0 : 1;
}

TEST(RemoveTree, AReadOnlyTreeOfTheCallersOwnGoesToo) {
  // As root every removal succeeds: a second user shows what a worker's own account meets.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir t;
  ASSERT_EQ(::chown(t.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(merovane::testing::run_child_body("remove_read_only_tree", {t.path().string()}), 0);
}

}  // namespace
}  // namespace merovane::core::fs
