/*
 * Resolves the real file behind a config path and replaces its text in one step. A replacement
 * goes from link resolution to a stat that picks the permission bits, then the atomic write, then
 * a flush of the directory. The lock path is only computed here; replace_config_text takes no lock
 * itself.
 */
#include "core/config/config_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/atomic_file.h"
#include "core/paths.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::config {

std::filesystem::path config_lock_path(const paths::Paths& paths) {
  return paths.run / (std::string(paths::kConfigToml) + ".lock");
}

sys::SysResult<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // Forty links still resolve, since the last pass checks what the fortieth names; a longer chain
  // or a cycle ends in ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    if (ec || !std::filesystem::is_symlink(st)) return p;
    auto next = std::filesystem::read_symlink(p, ec);
    if (ec) return tl::unexpected(sys::SysError{"readlink", p.string(), ec.value()});
    // A relative target counts from the link's own directory: /a/c.toml pointing to d/c.toml gives
    // /a/d/c.toml.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return tl::unexpected(sys::SysError{"readlink", path.string(), ELOOP});
}

sys::SysResult<void> replace_config_text(const std::filesystem::path& path,
                                         std::string_view text) {
  auto target = link_target(path);
  if (!target) return tl::unexpected(target.error());
  fs::AtomicWriteOptions options{.mode = paths::kHomeFileMode, .honour_umask = true};
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    options = fs::AtomicWriteOptions{.mode = static_cast<mode_t>(st.st_mode & 07777),
                                     .honour_umask = false};
  } else if (errno != ENOENT) {
    return sys::last_error("stat", target->string());
  }
  if (auto written = fs::write_file_atomic(*target, text, options); !written) return written;
  // The rename is durable only once the directory entry is on disk too.
  std::filesystem::path dir = target->parent_path();
  // A bare file name has an empty parent, which open would reject.
  if (dir.empty()) dir = ".";
  sys::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace merovane::core::config
