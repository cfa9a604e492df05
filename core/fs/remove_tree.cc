#include "core/fs/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/dir_reader.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {
namespace {

/// Levels whose directory stream stays open while the removal works below them. Deeper levels
/// let their stream go on the way down and open the directory again (through "..") on the way
/// back up, so a tree of any depth costs at most this many descriptors and two more: a job can
/// leave a tree thousands of levels deep, and one descriptor per level would take the whole
/// daemon's share.
constexpr std::size_t kHeldLevels = 8;

constexpr mode_t kOwnerRights = S_IRUSR | S_IWUSR | S_IXUSR;

/// Adds the owner's rights to the directory open as `fd` (whose state `st` gives) when the caller
/// owns it and lacks one; true when it has them now.
bool give_owner_rights(int fd, const struct stat& st) {
  if ((st.st_mode & kOwnerRights) == kOwnerRights) return true;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::fchmod(fd, (st.st_mode & 07777) | kOwnerRights) == 0;
}

/// One directory being emptied.
struct Level {
  std::string name;  ///< its name in the directory above
  dev_t dev = 0;     ///< its identity, checked when it is reached again through ".."
  ino_t ino = 0;
  /// Its stream; none while the removal works below a level deeper than kHeldLevels.
  std::optional<DirReader> dir;
  /// Entries that could not be removed: skipped when the directory is read again.
  std::set<std::string> failed;
};

class Remover {
 public:
  explicit Remover(int top) : top_(top) {}

  sys::SysResult<void> run(std::string_view name) {
    if (!unlink_or_descend(top_, std::string(name))) return finish();
    // The deepest level always has its stream.
    while (!stack_.empty()) {
      Level& level = stack_.back();
      auto entry = level.dir->next();
      if (entry) {
        std::string child(*entry);
        if (level.failed.count(child) != 0) continue;
        if (!unlink_or_descend(level.dir->fd(), child)) continue;
        // Descended. A level deep down gives its stream up; it is read again from its start on
        // the way back, where only what is still to do remains.
        const std::size_t above = stack_.size() - 2;
        if (above >= kHeldLevels) stack_[above].dir.reset();
        continue;
      }
      if (level.dir->error() != 0) note("readdir", level.name, level.dir->error());
      if (!climb()) break;
    }
    // A removal stopped early (a moved tree) leaves its levels; their streams close here.
    stack_.clear();
    return finish();
  }

 private:
  /// Leaves the emptied deepest level and removes it. The level above is opened again from
  /// below when its stream was given up; a ".." that is not the directory recorded on the way
  /// down (the tree was moved meanwhile) ends the removal rather than let it go on elsewhere.
  bool climb() {
    Level done = std::move(stack_.back());
    stack_.pop_back();
    if (!stack_.empty() && !stack_.back().dir) {
      sys::UniqueFd up(::openat(done.dir->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!reopen(std::move(up), stack_.back())) return false;
    }
    done.dir.reset();
    const int parent = stack_.empty() ? top_ : stack_.back().dir->fd();
    if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note("rmdir", done.name);
      if (!stack_.empty()) stack_.back().failed.insert(done.name);
    }
    return true;
  }

  /// Makes `fd` the stream of `level` when it is the very directory recorded for it.
  bool reopen(sys::UniqueFd fd, Level& level) {
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      note("open", level.name);
      return false;
    }
    if (st.st_dev != level.dev || st.st_ino != level.ino) {
      note("open", level.name, ESTALE);
      return false;
    }
    auto dir = DirReader::adopt(std::move(fd));
    if (!dir) {
      note("opendir", level.name, dir.error().code);
      return false;
    }
    level.dir.emplace(std::move(*dir));
    return true;
  }

  /// Unlinks a non-directory at once; opens a directory (never through a link) and pushes it.
  /// False when nothing was pushed; an entry that stays is remembered by its level.
  bool unlink_or_descend(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return false;
    if (errno == ENOENT) return false;
    if (errno != EISDIR && errno != EPERM) return fail("unlink", name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    sys::UniqueFd fd(::openat(parent, name.c_str(), kFlags));
    // A directory of ours we may not read (mode 000) cannot even be opened until we may.
    if (!fd && errno == EACCES && take_owner_rights_at(parent, name)) {
      fd.reset(::openat(parent, name.c_str(), kFlags));
    }
    if (!fd) {
      if (errno == ENOENT) return false;
      return fail("open", name);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("fstat", name);
    // Tools mark trees read-only (Go's module cache does): a directory of ours that we may not
    // write cannot be emptied until we may.
    give_owner_rights(fd.get(), st);
    auto dir = DirReader::adopt(std::move(fd));
    if (!dir) return fail("opendir", name, dir.error().code);
    Level level;
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.dir.emplace(std::move(*dir));
    stack_.push_back(std::move(level));
    return true;
  }

  /// Notes a failure on the entry `name` of the deepest level, which skips it from now on.
  bool fail(const char* call, const std::string& name, int code = errno) {
    note(call, name, code);
    if (!stack_.empty()) stack_.back().failed.insert(name);
    return false;
  }

  void note(const char* call, const std::string& name, int code = errno) {
    if (!error_) error_ = sys::SysError{call, name, code};
  }

  sys::SysResult<void> finish() {
    if (error_) return tl::unexpected(*error_);
    return {};
  }

  int top_;
  std::vector<Level> stack_;
  std::optional<sys::SysError> error_;
};

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

sys::SysResult<void> remove_tree_at(int dirfd, std::string_view name) {
  if (!is_plain_name(name)) {
    return tl::unexpected(sys::SysError{"remove", std::string(name), EINVAL});
  }
  return Remover(dirfd).run(name);
}

bool take_owner_rights(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && give_owner_rights(fd, st);
}

bool take_owner_rights_at(int dirfd, std::string_view name) {
  if (!is_plain_name(name)) return false;
  // A path handle needs no right on the directory itself, and with O_NOFOLLOW it is the entry
  // itself, never where a link leads.
  sys::UniqueFd handle(::openat(dirfd, std::string(name).c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!handle || ::fstat(handle.get(), &st) != 0) return false;
  if ((st.st_mode & kOwnerRights) == kOwnerRights) return true;
  if (st.st_uid != ::geteuid()) return false;
  // fchmod refuses a path handle; its /proc name reaches the very directory it holds, even if
  // the name was swapped since.
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  return ::chmod(self.c_str(), (st.st_mode & 07777) | kOwnerRights) == 0;
}

sys::SysResult<void> remove_tree(const std::filesystem::path& dir, std::string_view name) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys::last_error("open", dir.string());
  return remove_tree_at(fd.get(), name);
}

}  // namespace merovane::core::fs
