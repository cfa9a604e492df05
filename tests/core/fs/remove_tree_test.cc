#include "core/fs/remove_tree.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/sys/unique_fd.h"
#include "tests/support/child_body.h"
#include "tests/support/deep_tree.h"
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

// Removes args[0]/deep under a descriptor limit of 16 above what is open now; 0 when it is gone.
MEROVANE_CHILD_BODY(remove_deep_tree_under_tight_limit) {
  const stdfs::path root = args.at(0);
  int open_now = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++open_now;
  const rlim_t cap = static_cast<rlim_t>(open_now + 16);
  const struct rlimit tight {cap, cap};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 2;
  auto removed = remove_tree(root, "deep");
  if (!removed) return 3;
  return stdfs::exists(stdfs::symlink_status(root / "deep")) ? 1 : 0;
}

TEST(RemoveTree, ATreeOfAnyDepthTakesABoundedNumberOfDescriptors) {
  testing::TempDir t;
  ASSERT_TRUE(stdfs::create_directory(t.path() / "deep"));
  ASSERT_TRUE(merovane::testing::build_deep_tree(t.path() / "deep", 1100));
  t.write("keep/file", "stays");
  EXPECT_EQ(merovane::testing::run_child_body("remove_deep_tree_under_tight_limit",
                                              {t.path().string()}),
            0);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.path() / "deep")));
  EXPECT_EQ(testing::slurp(t.path() / "keep/file"), "stays");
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

// As nobody: below args[0], one directory per mode a job can leave its directories in, each
// holding a file and a directory, and removes them all; 0 when they are gone. A mode-000
// directory cannot even be opened by its owner until the owner gives itself the rights back.
MEROVANE_CHILD_BODY(remove_tree_of_closed_modes) {
  const stdfs::path root = args.at(0);
  const uid_t nobody = 65534;
  if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
  const mode_t modes[] = {0000, 0111, 0333, 0444, 0555, 0500, 0300, 0700};
  for (mode_t mode : modes) {
    const stdfs::path dir = root / "left" / std::to_string(mode);
    stdfs::create_directories(dir / "inner" / "deeper");
    std::ofstream(dir / "file") << "x";
    std::ofstream(dir / "inner" / "file") << "x";
    // The inner one closed too: the removal meets closed directories at every level.
    if (::chmod((dir / "inner").c_str(), mode) != 0 || ::chmod(dir.c_str(), mode) != 0) return 3;
  }
  if (::chmod((root / "left").c_str(), 0) != 0) return 3;
  auto removed = remove_tree(root, "left");
  if (!removed) std::fprintf(stderr, "%s\n", removed.error().text().c_str());
  return removed && !stdfs::exists(stdfs::symlink_status(root / "left")) ? 0 : 1;
}

TEST(RemoveTree, DirectoriesOfTheCallersOwnInEveryModeGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir t;
  ASSERT_EQ(::chown(t.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(merovane::testing::run_child_body("remove_tree_of_closed_modes", {t.path().string()}),
            0);
}

// As nobody: the rights of args[0]'s directories, never a link's target nor another's.
MEROVANE_CHILD_BODY(take_owner_rights_cases) {
  const stdfs::path root = args.at(0);
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
  stdfs::create_directories(root / "closed");
  stdfs::create_directories(root / "target");
  stdfs::create_directory_symlink(root / "target", root / "link");
  if (::chmod((root / "closed").c_str(), 0) != 0 || ::chmod((root / "target").c_str(), 0500) != 0) {
    return 3;
  }
  sys::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int failures = 0;
  const auto mode_of = [&](const char* name) {
    struct stat st {};
    ::fstatat(top.get(), name, &st, AT_SYMLINK_NOFOLLOW);
    return st.st_mode & 07777;
  };
  if (!take_owner_rights_at(top.get(), "closed") || mode_of("closed") != 0700) ++failures;
  // A link is not a directory of ours: what it leads to keeps its mode.
  if (take_owner_rights_at(top.get(), "link") || mode_of("target") != 0500) ++failures;
  // Root's directory is not ours to change.
  if (take_owner_rights_at(top.get(), "roots") || mode_of("roots") != 0500) ++failures;
  return failures;
}

TEST(RemoveTree, OwnerRightsAreTakenOnlyOnTheCallersOwnDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir t;
  t.mkdir("roots");
  ASSERT_EQ(::chmod((t.path() / "roots").c_str(), 0500), 0);
  ASSERT_EQ(::chown(t.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(merovane::testing::run_child_body("take_owner_rights_cases", {t.path().string()}), 0);
}

}  // namespace
}  // namespace merovane::core::fs
