#pragma once
// A file system of its own (tmpfs), a given size, mounted over a directory while it lives: a
// state or jobs folder a test can fill to the last byte. Needs root (tests run as root here).
// Header-only.
//
//   SmallDisk disk(home / "state", "16m");
//   if (!disk.mounted()) GTEST_SKIP() << disk.why();
//   ASSERT_TRUE(disk.fill(home / "state" / "filler"));

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/sys/unique_fd.h"

namespace merovane::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + size;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) {
      why_ = "cannot mount a " + size + " tmpfs on " + dir_.string() + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  /// Why the mount failed.
  const std::string& why() const { return why_; }

  /// Writes `file` until the file system takes no more; true when it ended full.
  bool fill(const std::filesystem::path& file) const {
    core::sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string chunk(4096, 'f');
    for (;;) {
      if (::write(fd.get(), chunk.data(), chunk.size()) < 0) return errno == ENOSPC;
    }
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace merovane::testing
