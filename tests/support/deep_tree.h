#pragma once

// Trees deeper than a path can name, as a job can leave them, and `du -sk`'s figure for a tree
// to compare a measure with.
//
//   ASSERT_TRUE(build_deep_tree(dir, 600));                       // branched at every level
//   ASSERT_TRUE(build_deep_tree(dir, 50000, DeepTree::kChain));   // one directory a level
//   EXPECT_EQ(size_of(dir), du_sk(dir));

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace merovane::testing {

enum class DeepTree {
  /// Each level also holds a file, an empty directory and a directory with a file: every level
  /// is re-entered after one of its subdirectories is done.
  kBranched,
  /// Each level holds only the next one.
  kChain,
};

/// Builds below the directory `root` a chain `depth` levels deep of directories "d", through
/// descriptors (the path would outgrow PATH_MAX); false when a step failed.
inline bool build_deep_tree(const std::filesystem::path& root, int depth,
                            DeepTree shape = DeepTree::kBranched) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int i = 0; i < depth; ++i) {
    bool ok = true;
    if (shape == DeepTree::kBranched) {
      ok = ::mkdirat(fd, "empty", 0700) == 0 && ::mkdirat(fd, "side", 0700) == 0;
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const int side_file = ::openat(fd, "side/g", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ok = ok && file >= 0 && side_file >= 0;
      if (file >= 0) ::close(file);
      if (side_file >= 0) ::close(side_file);
    }
    ok = ok && ::mkdirat(fd, "d", 0700) == 0;
    const int next = ok ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  ::close(fd);
  return true;
}

/// `du -sk`'s KiB for `path`; 0 when it gave none.
inline std::uint64_t du_sk(const std::filesystem::path& path) {
  const std::string cmd = "du -sk '" + path.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  unsigned long long kib = 0;
  if (f == nullptr || std::fscanf(f, "%llu", &kib) != 1) kib = 0;
  if (f != nullptr) ::pclose(f);
  return kib;
}

}  // namespace merovane::testing
