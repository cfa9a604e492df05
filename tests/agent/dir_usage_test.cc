// The folder's size walks a tree of any depth with a bounded number of descriptors and a number
// of opens that grows with the tree's size, not with its depth squared: a job can leave a chain
// of directories tens of thousands of levels deep.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace merovane::agent::host
