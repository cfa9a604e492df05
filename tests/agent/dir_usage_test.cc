// The folder's size walks a tree of any depth with a bounded number of descriptors and a number
// of opens that grows with the tree's size, not with its depth squared: a job can leave a chain
// of directories tens of thousands of levels deep.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/host/host_probe.h"
#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"

namespace {

/// Counts the openat calls of the thread that set it, while it is set.
thread_local std::uint64_t* tally_of_opens = nullptr;

using OpenAt = int (*)(int, const char*, int, ...);

OpenAt next_openat() {
  static const OpenAt next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  return next;
}

using DirId = std::pair<dev_t, ino_t>;

DirId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

/// Moves a tree away under a walk, at its climb back into a level whose descriptor it let go:
/// the level being left goes into `elsewhere`, a folder holding, under the names the walk has
/// yet to visit, big files that are none of the tree's. A walk that takes the ".." it then
/// finds for the level it left counts them.
struct MoveAtClimb {
  std::filesystem::path elsewhere;
  std::size_t big_bytes = 0;
  bool moved = false;
  /// The names opened below each directory: what the walk has visited of it.
  std::map<DirId, std::set<std::string>> opened;

  void at_open(int dirfd, const char* path) {
    struct stat here {};
    if (::fstat(dirfd, &here) != 0) return;
    if (std::string_view(path) != "..") {
      opened[id_of(here)].insert(path);
      return;
    }
    if (moved) return;
    // The level above, and what of it the walk has not visited yet.
    const int up = next_openat()(dirfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return;
    struct stat above {};
    std::string leaving;
    std::vector<std::string> unvisited;
    DIR* d = ::fdopendir(::dup(up));
    if (d != nullptr && ::fstat(up, &above) == 0) {
      const auto& seen = opened[id_of(above)];
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (name == "." || name == ".." ||
            ::fstatat(up, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          continue;
        }
        if (id_of(st) == id_of(here)) {
          leaving = name;
        } else if (!seen.contains(name)) {
          unvisited.push_back(name);
        }
      }
    }
    if (d != nullptr) ::closedir(d);
    bool ready = !leaving.empty() && !unvisited.empty();
    for (const auto& name : unvisited) {
      if (!ready) break;
      std::filesystem::create_directories(elsewhere / name);
      const int f =
          ::open((elsewhere / name / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string bytes(big_bytes, 'b');
      ready = f >= 0 && ::write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (f >= 0) ::close(f);
    }
    if (ready) moved = ::renameat(up, leaving.c_str(), AT_FDCWD, (elsewhere / leaving).c_str()) == 0;
    ::close(up);
  }
};

/// Set by a test on its own thread while the walk runs.
thread_local MoveAtClimb* move_at_climb = nullptr;

}  // namespace

// Every openat of this program passes here; only the counting thread's calls are counted.
extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (tally_of_opens != nullptr) ++*tally_of_opens;
  if (MoveAtClimb* mover = std::exchange(move_at_climb, nullptr)) {
    mover->at_open(dirfd, path);
    move_at_climb = mover;
  }
  return next_openat()(dirfd, path, flags, mode);
}

namespace merovane::agent::host {
namespace {

namespace fs = std::filesystem;

TEST(DirUsage, ADeepTreeTakesOpensInProportionToItsSizeAndAgreesWithDu) {
  // Both far below the levels held open at once; every level is re-entered after each of its
  // subdirectories, so every climb back through ".." counts.
  for (int levels : {400, 800}) {
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "state";
    ASSERT_TRUE(fs::create_directory(root));
    ASSERT_TRUE(testing::build_deep_tree(root, levels));
    std::uint64_t opens = 0;
    tally_of_opens = &opens;
    const auto size = dir_size_kib(root);
    tally_of_opens = nullptr;
    ASSERT_TRUE(size.has_value()) << levels;
    EXPECT_EQ(*size, testing::du_sk(root)) << levels;
    // Three subdirectories a level, each opened on the way down and left through its ".." on
    // the way back up; reopening each deep level from the deepest held one took about
    // levels * levels.
    EXPECT_LE(opens, 8u * static_cast<std::uint64_t>(levels)) << levels;
  }
}

TEST(DirUsage, ATreeMovedAwayBelowTheHeldLevelsMidWalkIsNeverCountedWhereItWent) {
  // Every level holds the next one and two more folders under names of its own (so the order
  // the walk takes them in differs from level to level), far below the levels held open.
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "state";
  fs::path level = root;
  for (int i = 0; i < 48; ++i) {
    for (const char* side : {"x", "y"}) {
      ASSERT_TRUE(fs::create_directories(level / (side + std::to_string(i))));
    }
    level /= "d";
    ASSERT_TRUE(fs::create_directory(level));
  }
  const std::uint64_t before = testing::du_sk(root);
  ASSERT_GT(before, 0u);

  MoveAtClimb mover;
  mover.elsewhere = tmp.path() / "elsewhere";
  mover.big_bytes = 4u << 20;
  move_at_climb = &mover;
  const auto size = dir_size_kib(root);
  move_at_climb = nullptr;
  ASSERT_TRUE(mover.moved) << "no climb left a level with folders still to visit";
  ASSERT_TRUE(size.has_value());
  // The walk gave up what was below the deepest level it held: never the moved folder's
  // new neighbours, which hold several times the whole tree.
  EXPECT_LE(*size, before);
}

}  // namespace
}  // namespace merovane::agent::host
