#include "core/fs/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/dir_reader.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {
namespace {

/// One directory being emptied: its stream and its name in the directory above.
struct Level {
  DirReader dir;
  std::string name;
};

class Remover {
 public:
  explicit Remover(int top) : top_(top) {}

  sys::SysResult<void> run(std::string_view name) {
    std::string first(name);
    if (!unlink_or_descend(top_, first)) return finish();
    while (!stack_.empty()) {
      Level& level = stack_.back();
      auto entry = level.dir.next();
      if (!entry) {
        if (level.dir.error() != 0) note("readdir", level.name, level.dir.error());
        std::string done = std::move(level.name);
        stack_.pop_back();
        int parent = stack_.empty() ? top_ : stack_.back().dir.fd();
        if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          note("rmdir", done);
        }
        continue;
      }
      unlink_or_descend(level.dir.fd(), std::string(*entry));
    }
    return finish();
  }

 private:
  /// Unlinks a non-directory at once; opens a directory (never through a link) and pushes it.
  /// False when nothing was pushed.
  bool unlink_or_descend(int parent, const std::string& name) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return false;
    if (errno == ENOENT) return false;
    if (errno != EISDIR && errno != EPERM) {
      note("unlink", name);
      return false;
    }
    sys::UniqueFd fd(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno != ENOENT) note("open", name);
      return false;
    }
    // Tools mark trees read-only (Go's module cache does): a directory of ours that we may not
    // write cannot be emptied until we may.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
      ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    auto dir = DirReader::adopt(std::move(fd));
    if (!dir) {
      note("opendir", name, dir.error().code);
      return false;
    }
    stack_.push_back(Level{std::move(*dir), name});
    return true;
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

sys::SysResult<void> remove_tree(const std::filesystem::path& dir, std::string_view name) {
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys::last_error("open", dir.string());
  return remove_tree_at(fd.get(), name);
}

}  // namespace merovane::core::fs
