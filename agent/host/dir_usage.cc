// The disk usage of a folder that jobs fill and empty while it is measured: a walk by
// descriptor that counts what it finds and passes over what vanishes under it, where `du` gave
// up the whole figure for one job directory removed during its walk.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/host_probe.h"
#include "core/fs/dir_reader.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::host {
namespace {

constexpr std::string_view kUsageTarget = "merovaned::serve";

/// Directories held open at once on the way down; a deeper directory is opened again from the
/// deepest held one, one name at a time, so a job's deep tree costs time, not descriptors.
constexpr std::size_t kHeldLevels = 16;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

/// True for the errors of a name that went away (or was replaced) between its listing and our
/// look at it: a job directory removed mid-walk is no failure of the measure.
bool vanished(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

struct Level {
  core::sys::UniqueFd fd;                 // held for the first levels only
  std::string name;                 // this directory's name in its parent
  std::vector<std::string> subdirs;  // still to visit
};

class UsageWalk {
 public:
  /// The 512-byte blocks under `root`, the root included; none when the root cannot be read.
  std::optional<std::uint64_t> run(const std::filesystem::path& root) {
    core::sys::UniqueFd fd(::open(root.c_str(), kDirFlags));
    if (!fd) {
      struct stat st {};
      // A plain file (or a link) is measured as itself, as du does.
      if ((errno == ENOTDIR || errno == ELOOP) && ::lstat(root.c_str(), &st) == 0) {
        return static_cast<std::uint64_t>(st.st_blocks);
      }
      fail(errno);
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      fail(errno);
      return std::nullopt;
    }
    blocks_ = static_cast<std::uint64_t>(st.st_blocks);
    stack_.push_back(Level{std::move(fd), {}, {}});
    if (!list(stack_.back())) return std::nullopt;
    while (!stack_.empty()) {
      Level& top = stack_.back();
      if (top.subdirs.empty()) {
        stack_.pop_back();
        continue;
      }
      std::string name = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      descend(std::move(name));
    }
    return blocks_;
  }

  /// The first error other than a vanished name; 0 when there was none.
  int first_error() const { return first_error_; }

 private:
  void fail(int code) {
    if (first_error_ == 0) first_error_ = code;
  }

  void descend(std::string name) {
    int code = 0;
    core::sys::UniqueFd fd = open_below(name, code);
    if (!fd) {
      if (!vanished(code)) fail(code);
      return;
    }
    stack_.push_back(Level{std::move(fd), std::move(name), {}});
    Level& level = stack_.back();
    list(level);
    if (stack_.size() > kHeldLevels) level.fd.reset();
  }

  /// Opens `name` of the directory on top of the stack, never through a link; from the deepest
  /// held level, name by name, when the top holds no descriptor of its own.
  core::sys::UniqueFd open_below(const std::string& name, int& code) {
    std::size_t held = stack_.size();
    while (held > 0 && !stack_[held - 1].fd) --held;
    if (held == 0) return core::sys::UniqueFd();
    core::sys::UniqueFd cur;
    int at = stack_[held - 1].fd.get();
    for (std::size_t i = held; i <= stack_.size(); ++i) {
      const std::string& part = i < stack_.size() ? stack_[i].name : name;
      core::sys::UniqueFd next(::openat(at, part.c_str(), kDirFlags));
      if (!next) {
        code = errno;
        return next;
      }
      cur = std::move(next);
      at = cur.get();
    }
    return cur;
  }

  /// Counts every name of `level`'s directory and keeps its subdirectories for later.
  bool list(Level& level) {
    auto reader = core::fs::DirReader::open_at(level.fd.get());
    if (!reader) {
      if (!vanished(reader.error().code)) fail(reader.error().code);
      return false;
    }
    while (auto entry = reader->next_entry()) {
      struct stat st {};
      std::string name(entry->name);
      if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!vanished(errno)) fail(errno);
        continue;
      }
      // A file under several names counts once, as du counts it.
      if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 &&
          !linked_.insert({st.st_dev, st.st_ino}).second) {
        continue;
      }
      blocks_ += static_cast<std::uint64_t>(st.st_blocks);
      if (S_ISDIR(st.st_mode)) level.subdirs.push_back(std::move(name));
    }
    if (reader->error() != 0 && !vanished(reader->error())) fail(reader->error());
    return true;
  }

  std::vector<Level> stack_;
  std::set<std::pair<dev_t, ino_t>> linked_;
  std::uint64_t blocks_ = 0;
  int first_error_ = 0;
};

}  // namespace

std::optional<std::uint64_t> dir_size_kib(const std::filesystem::path& path) {
  UsageWalk walk;
  auto blocks = walk.run(path);
  // Told once per process: the measure runs every few minutes, and its failure rarely heals.
  static std::atomic<bool> told{false};
  if (walk.first_error() != 0 && !told.exchange(true)) {
    MV_WARN(kUsageTarget,
            blocks ? "the folder's size leaves out what could not be read"
                   : "cannot measure the folder's size",
            {{"path", path.string()}, {"error", core::sys::errno_text(walk.first_error())}});
  }
  if (!blocks) return std::nullopt;
  // du -k rounds up to whole KiB.
  return (*blocks * 512 + 1023) / 1024;
}

}  // namespace merovane::agent::host
