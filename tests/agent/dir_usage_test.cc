// The folder's size walks a tree of any depth with a bounded number of descriptors and a number
// of opens that grows with the tree's size, not with its depth squared: a job can leave a chain
// of directories tens of thousands of levels deep.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent/host/host_probe.h"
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

/// A chain of `levels` directories "d" below `top`, each holding a file of a few KiB; built
/// through descriptors, as its path outgrows PATH_MAX.
bool build_chain(const fs::path& top, int levels) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const std::string bytes(3000, 'x');
    const bool written = file >= 0 && ::write(file, bytes.data(), bytes.size()) ==
                                          static_cast<ssize_t>(bytes.size());
    if (file >= 0) ::close(file);
    const int next = written && ::mkdirat(fd, "d", 0700) == 0
                         ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::uint64_t du_kib(const fs::path& p) {
  const std::string cmd = "du -sk '" + p.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  unsigned long long kib = 0;
  if (f == nullptr || std::fscanf(f, "%llu", &kib) != 1) kib = 0;
  if (f != nullptr) ::pclose(f);
  return kib;
}

TEST(DirUsage, ADeepChainTakesOpensInProportionToItsDepthAndAgreesWithDu) {
  // Both far below the levels held open at once; the deeper has twice the levels.
  for (int levels : {400, 800}) {
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "state";
    ASSERT_TRUE(fs::create_directory(root));
    ASSERT_TRUE(build_chain(root, levels));
    std::uint64_t opens = 0;
    tally_of_opens = &opens;
    const auto size = dir_size_kib(root);
    tally_of_opens = nullptr;
    ASSERT_TRUE(size.has_value()) << levels;
    EXPECT_EQ(*size, du_kib(root)) << levels;
    // One open on the way down and one on the way back up per level; reopening each deep level
    // from the deepest held one took about levels * levels / 2.
    EXPECT_LE(opens, 3u * static_cast<std::uint64_t>(levels) + 16) << levels;
  }
}

}  // namespace
}  // namespace merovane::agent::host
