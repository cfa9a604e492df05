#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "core/fs/remove_tree.h"
#include "core/sys/fd_io.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

namespace {

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp.{}.{:x}", ::getpid(), rng());
}

void sync_directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  sys::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) (void)::fsync(dfd.get());
}

}  // namespace

sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{.mode = mode});
}

sys::SysResult<void> exchange_paths(const std::filesystem::path& a,
                                    const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return sys::last_error("rename", b.string());
  }
  return {};
}

namespace {

sys::SysResult<void> write_whole(int fd, std::string_view bytes, const std::filesystem::path& tmp) {
  if (!sys::write_all(fd, bytes)) return sys::last_error("write", tmp.string());
  return {};
}

/// Where an atomic write goes: `name` in the directory `dirfd` (AT_FDCWD: `name` is a whole
/// path), shown as `shown` in error texts.
struct AtomicTarget {
  int dirfd;
  std::filesystem::path name;
  std::filesystem::path shown;
};

sys::SysResult<void> rename_no_replace_at(const AtomicTarget& from, const AtomicTarget& to) {
  if (::renameat2(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return sys::last_error("rename", to.shown.string());
  // A file system without the no-replace flag: a hard link fails on an existing target just as
  // atomically (directories cannot be linked, so they stay where they are).
  if (::linkat(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), 0) != 0) {
    return sys::last_error("link", to.shown.string());
  }
  ::unlinkat(from.dirfd, from.name.c_str(), 0);
  return {};
}

void sync_directory_of(const AtomicTarget& target) {
  if (target.dirfd != AT_FDCWD) {
    (void)::fsync(target.dirfd);
    return;
  }
  sync_directory_of(target.name);
}

/// Creates a fresh temporary file beside the target, has `fill` write it, and renames it over the
/// target.
template <class Fill>
sys::SysResult<void> publish_atomic(const AtomicTarget& target, const AtomicWriteOptions& options,
                                    Fill&& fill) {
  const mode_t mode = options.mode;
  const std::string suffix = temp_suffix();
  AtomicTarget tmp{target.dirfd, target.name, target.shown};
  tmp.name += suffix;
  tmp.shown += suffix;
  // O_EXCL with a name nobody can predict: a file or link planted beside the target is never
  // opened, truncated or followed; O_NOFOLLOW says the same to a reader of this line.
  sys::UniqueFd fd(::openat(tmp.dirfd, tmp.name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return sys::last_error("open", tmp.shown.string());
  auto fail = [&](sys::SysError err) {
    fd.reset();
    ::unlinkat(tmp.dirfd, tmp.name.c_str(), 0);
    return tl::unexpected(std::move(err));
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must carry.
  if (!options.honour_umask && ::fchmod(fd.get(), mode) != 0) {
    return fail(sys::last_error("fchmod", tmp.shown.string()).value());
  }
  if (auto filled = fill(fd.get(), tmp.shown); !filled) return fail(filled.error());
  if (options.durable && ::fsync(fd.get()) != 0) {
    return fail(sys::last_error("fsync", tmp.shown.string()).value());
  }
  fd.reset();
  if (options.if_exists == IfExists::kKeep) {
    auto moved = rename_no_replace_at(tmp, target);
    if (!moved) {
      ::unlinkat(tmp.dirfd, tmp.name.c_str(), 0);
    } else if (options.durable) {
      sync_directory_of(target);
    }
    return moved;
  }
  if (::renameat(tmp.dirfd, tmp.name.c_str(), target.dirfd, target.name.c_str()) != 0) {
    auto err = sys::last_error("rename", target.shown.string());
    ::unlinkat(tmp.dirfd, tmp.name.c_str(), 0);
    return err;
  }
  // The rename itself is only on disk once the directory is: after a power cut the target must
  // not be the old file again (or none at all).
  if (options.durable) sync_directory_of(target);
  return {};
}

AtomicTarget atomic_target_of(const std::filesystem::path& path) { return AtomicTarget{AT_FDCWD, path, path}; }

}  // namespace

sys::SysResult<void> rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  return rename_no_replace_at(atomic_target_of(from), atomic_target_of(to));
}

sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       const AtomicWriteOptions& options) {
  return publish_atomic(atomic_target_of(path), options, [bytes](int fd, const std::filesystem::path& tmp) {
    return write_whole(fd, bytes, tmp);
  });
}

namespace {

/// Copies the regular file open as `src` (`from` in texts) to `target`.
sys::SysResult<void> copy_open_file(const sys::UniqueFd& src, const std::filesystem::path& from,
                                    const AtomicTarget& target, const AtomicWriteOptions& options) {
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return sys::last_error("fstat", from.string());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(sys::SysError{"open", from.string(), EINVAL});
  return publish_atomic(target, options, [&](int fd, const std::filesystem::path& tmp) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::SysResult<void>(sys::last_error("read", from.string()));
      }
      if (n == 0) return sys::SysResult<void>();
      if (auto w = write_whole(fd, std::string_view(buf, static_cast<size_t>(n)), tmp); !w) {
        return w;
      }
    }
  });
}

}  // namespace

sys::SysResult<void> copy_file_atomic(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      const AtomicWriteOptions& options) {
  // O_NONBLOCK: a FIFO in the source's place must not stall the copy; it is refused below.
  sys::UniqueFd src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return sys::last_error("open", from.string());
  return copy_open_file(src, from, atomic_target_of(to), options);
}

sys::SysResult<void> write_file_atomic_at(int dirfd, std::string_view name,
                                          std::string_view bytes,
                                          const AtomicWriteOptions& options,
                                          const std::filesystem::path& shown_dir) {
  if (!is_plain_name(name)) {
    return tl::unexpected(sys::SysError{"open", std::string(name), EINVAL});
  }
  const AtomicTarget target{dirfd, std::filesystem::path(name), shown_dir / name};
  return publish_atomic(target, options, [bytes](int fd, const std::filesystem::path& tmp) {
    return write_whole(fd, bytes, tmp);
  });
}

sys::SysResult<std::string> read_file(const std::filesystem::path& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::last_error("open", path.string());
  return read_all(fd.get(), path.string());
}

sys::SysResult<std::string> read_all(int fd, const std::string& what) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::last_error("read", what);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace merovane::core::fs
