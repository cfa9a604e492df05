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

/// Directories held open at once on the way down. A deeper level lets its descriptor go while
/// the walk is below it, and gets it back through the ".." of the level it returns from,
/// checked to be the very directory it left: a job's deep tree costs neither descriptors nor
/// more than one extra open per level.
constexpr std::size_t kHeldLevels = 16;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

/// True for the errors of a name that went away (or was replaced) between its listing and our
/// look at it: a job directory removed mid-walk is no failure of the measure.
bool vanished(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

struct Level {
  core::sys::UniqueFd fd;            // none while the walk is below a deep level
  dev_t dev = 0;                     // its identity, checked when it is reached through ".."
  ino_t ino = 0;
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
    stack_.push_back(Level{std::move(fd), st.st_dev, st.st_ino, {}});
    if (!list(stack_.back())) return std::nullopt;
    // The deepest level always holds its descriptor.
    while (!stack_.empty()) {
      Level& top = stack_.back();
      if (top.subdirs.empty()) {
        climb();
        continue;
      }
      std::string name = std::move(top.subdirs.back());
      top.subdirs.pop_back();
      descend(name);
    }
    return blocks_;
  }

  /// The first error other than a vanished name; 0 when there was none.
  int first_error() const { return first_error_; }

 private:
  void fail(int code) {
    if (first_error_ == 0) first_error_ = code;
  }

  /// Enters the subdirectory `name` of the deepest level, never through a link.
  void descend(const std::string& name) {
    core::sys::UniqueFd fd(::openat(stack_.back().fd.get(), name.c_str(), kDirFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      if (!vanished(errno)) fail(errno);
      return;
    }
    stack_.push_back(Level{std::move(fd), st.st_dev, st.st_ino, {}});
    list(stack_.back());
    const std::size_t above = stack_.size() - 2;
    if (above >= kHeldLevels) stack_[above].fd.reset();
  }

  /// Leaves the deepest level, whose names are all counted. A level above it without its
  /// descriptor gets it back through "..". When that is not the directory recorded on the way
  /// down (the tree was moved meanwhile), the walk does not go on elsewhere: it gives up what is
  /// left below the deepest level still held.
  void climb() {
    Level done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty() || stack_.back().fd) return;
    core::sys::UniqueFd up(::openat(done.fd.get(), "..", kDirFlags));
    struct stat st {};
    if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == stack_.back().dev &&
        st.st_ino == stack_.back().ino) {
      stack_.back().fd = std::move(up);
      return;
    }
    if (!up && !vanished(errno)) fail(errno);
    while (!stack_.empty() && !stack_.back().fd) stack_.pop_back();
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
