#pragma once

// What a user would miss of a folder the daemon must never touch: every entry under it, compared
// before and after. Header-only.
//
//   const auto before = folder_image(canary);
//   ... the daemon at work ...
//   EXPECT_EQ(image_changes(before, folder_image(canary)), std::vector<std::string>{});

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"

namespace merovane::testing {

/// One entry as its owner would miss it: kind and mode, bytes (a file) or target (a link),
/// modification time.
using EntryImage = std::tuple<mode_t, std::string, std::int64_t, std::int64_t>;
using FolderImage = std::map<std::string, EntryImage>;

/// Everything under `dir` (itself included), by path relative to its parent; never through a
/// link.
inline FolderImage folder_image(const std::filesystem::path& dir) {
  FolderImage image;
  auto note = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string bytes;
    if (S_ISREG(st.st_mode)) bytes = slurp(p);
    if (S_ISLNK(st.st_mode)) bytes = std::filesystem::read_symlink(p).string();
    image[std::filesystem::relative(p, dir.parent_path()).string()] =
        EntryImage{st.st_mode, bytes, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  note(dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) note(e.path());
  return image;
}

/// The entries that differ between two images: gone, new or changed, by path.
inline std::vector<std::string> image_changes(const FolderImage& before, const FolderImage& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      changed.push_back("gone: " + path);
    } else if (it->second != entry) {
      changed.push_back("changed: " + path);
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) changed.push_back("new: " + path);
  }
  return changed;
}

}  // namespace merovane::testing
