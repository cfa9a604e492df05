#pragma once

// What a job can leave under a file name the daemon reads back (its own job directory and its
// worktree are its to change): a FIFO, a link to a device or to a huge file, a directory, or the
// file itself emptied or cut short. Header-only.
//
//   const fs::path huge = sparse_file(dir.path() / "huge");   // 3 GiB, no data
//   for (const PlantCase& p : kPlants) plant_at(job / "exit.json", p.plant, huge);

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::testing {

enum class Plant { fifo, dev_zero, sparse_link, directory, empty, cut };

struct PlantCase {
  const char* name;
  Plant plant;
};

inline constexpr PlantCase kPlants[] = {
    {"fifo", Plant::fifo},     {"zero", Plant::dev_zero}, {"sparse", Plant::sparse_link},
    {"dir", Plant::directory}, {"empty", Plant::empty},   {"cut", Plant::cut},
};

/// A regular file of 3 GiB that holds no data (and takes no disk).
inline fs::path sparse_file(const fs::path& path) {
  write_text(path, "");
  fs::resize_file(path, std::uintmax_t{3} << 30);
  return path;
}

/// Replaces `file` with `plant`; `sparse` is the target of the link to a huge file. A cut file
/// holds `cut` when that is given, else the first half of what the regular file there held.
inline void plant_at(const fs::path& file, Plant plant, const fs::path& sparse,
                     const std::optional<std::string>& cut = std::nullopt) {
  const std::string before =
      fs::is_regular_file(fs::symlink_status(file)) ? slurp(file) : std::string();
  std::error_code ec;
  fs::remove_all(file, ec);
  switch (plant) {
    case Plant::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Plant::dev_zero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Plant::sparse_link:
      fs::create_symlink(sparse, file);
      break;
    case Plant::directory:
      write_text(file / "inside", "x");
      break;
    case Plant::empty:
      write_text(file, "");
      break;
    case Plant::cut:
      write_text(file, cut ? *cut : before.substr(0, before.size() / 2));
      break;
  }
}

/// Leaves a bound Unix socket file at `file` (its descriptor closed: the file stays, and
/// opening it fails). The path must fit a socket address.
inline void plant_socket(const fs::path& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(file.native().size(), sizeof addr.sun_path) << file;
  file.native().copy(addr.sun_path, file.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(bound, 0) << file;
}

}  // namespace merovane::testing
