#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (::fchmod(fd.get(), mode) != 0) return fail("fchmod");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  fd.reset();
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
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::last_error("read", path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace merovane::core::fs
