// The tree computations start from the daemon's own last private index, so that only what
// changed is read again: a file rewritten within the same tick of the file system's clock as git
// read it, to the same size, matches its recorded stat data in full, and must be read again all
// the same.
#include "agent/workspace/tree_id.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/git_world.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using testing::q;
using testing::sh;
using testing::sh_ok;

/// An ext4 file system whose inodes keep whole seconds only, mounted over `dir` while it lives.
class WholeSecondDisk {
 public:
  explicit WholeSecondDisk(const fs::path& dir) : dir_(dir), image_(dir.string() + ".img") {
    mounted_ = ::geteuid() == 0 &&
               sh_ok("mkdir -p " + q(dir) + " && truncate -s 16M " + q(image_) +
                     " && mkfs.ext4 -q -F -I 128 " + q(image_) + " 2>/dev/null && mount -o loop " +
                     q(image_) + " " + q(dir));
  }
  ~WholeSecondDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::unlink(image_.c_str());
  }
  WholeSecondDisk(const WholeSecondDisk&) = delete;
  WholeSecondDisk& operator=(const WholeSecondDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  std::string image_;
  bool mounted_ = false;
};

/// The second the file system stamps files with now.
time_t stamp_second() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

void wait_past_second(time_t second) {
  while (stamp_second() <= second) ::usleep(2000);
}

time_t mtime_second(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}

void rewrite_in_place(const fs::path& file, const char* text) {
  // In place: the same inode, as an editor that truncates keeps it.
  sh("printf '" + std::string(text) + "' > " + q(file));
}

TEST(WorkspaceTreeId, AFileRewrittenInTheSecondGitReadItIsReadAgainByTheNextComputation) {
  merovane::testing::TempDir tmp;
  WholeSecondDisk disk(tmp / "d");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device for an ext4 image";
  const std::vector<std::string> warm{"target", ".env", "node_modules", ".venv"};
  // The three steps must fall within one second of the file system's clock; a slow machine
  // may cross a second's end, and then tries again in a fresh repository.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path dir = tmp / "d" / ("r" + std::to_string(attempt));
    ASSERT_TRUE(sh_ok("git init -q " + q(dir) + " && printf 'one\\n' > " + q(dir / "a") +
                      " && git -C " + q(dir) + " add a && git -C " + q(dir) +
                      " -c user.name=t -c user.email=t@example.invalid commit -q -m a"));
    wait_past_second(stamp_second());
    // The commit's content, written anew: git reads it in this second and records its stat.
    rewrite_in_place(dir / "a", "one\\n");
    const time_t second = mtime_second(dir / "a");
    auto first = recompute_tree_id(dir, warm);
    ASSERT_TRUE(first) << first.error();
    // Same size, same second: only the content tells.
    rewrite_in_place(dir / "a", "two\\n");
    if (mtime_second(dir / "a") != second) continue;
    wait_past_second(second);
    auto second_tree = recompute_tree_id(dir, warm);
    ASSERT_TRUE(second_tree) << second_tree.error();
    const std::string index = "GIT_INDEX_FILE=" + q(tmp / "expected-index") + " ";
    const std::string expected =
        sh(index + "git -C " + q(dir) + " read-tree HEAD && " + index + "git -C " + q(dir) +
           " update-index a && " + index + "git -C " + q(dir) + " write-tree");
    EXPECT_NE(*second_tree, *first);
    EXPECT_EQ(*second_tree, expected);
    return;
  }
  GTEST_SKIP() << "no attempt stayed within one second of the file system's clock";
}

}  // namespace
}  // namespace merovane::agent::workspace
