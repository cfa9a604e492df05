#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

namespace {

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp.{}.{:x}", ::getpid(), rng());
}

}  // namespace

sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{.mode = mode});
}

sys::SysResult<void> rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return sys::last_error("rename", to.string());
  // A file system without the no-replace flag: a hard link fails on an existing target just as
  // atomically (directories cannot be linked, so they stay where they are).
  if (::link(from.c_str(), to.c_str()) != 0) return sys::last_error("link", to.string());
  ::unlink(from.c_str());
  return {};
}

sys::SysResult<void> exchange_paths(const std::filesystem::path& a,
                                    const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return sys::last_error("rename", b.string());
  }
  return {};
}

sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       const AtomicWriteOptions& options) {
  const mode_t mode = options.mode;
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  sys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return sys::last_error("open", tmp.string());
  auto fail = [&](const char* call) {
    auto err = sys::last_error(call, tmp.string());
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have narrowed the mode; the caller's mode is what the file must carry.
  if (!options.honour_umask && ::fchmod(fd.get(), mode) != 0) return fail("fchmod");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (options.durable && ::fsync(fd.get()) != 0) return fail("fsync");
  fd.reset();
  if (options.if_exists == IfExists::kKeep) {
    auto moved = rename_no_replace(tmp, path);
    if (!moved) ::unlink(tmp.c_str());
    return moved;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sys::last_error("rename", path.string());
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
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
