#include "agent/serve/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fs/own_file.h"
#include "core/fs/file_lock.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/sys/error.h"
#include "core/sys/fd_io.h"
#include "core/sys/unique_fd.h"
#include "proto/json_writer.h"

namespace merovane::agent::serve {
namespace {

constexpr std::string_view kAuditLogTarget = "merovaned::serve";

using core::sys::UniqueFd;

/// One line for the blocking pool. (A named callable: g++ 12 mishandles lambdas with captures
/// made inside a coroutine.)
struct AppendCall {
  AuditLog log;
  std::string event, client, job, detail;
  void operator()() const { append_audit_line(log, event, client, job, detail); }
};

// The log carries command lines: owner-only files.
constexpr mode_t kAuditMode = 0600;

std::uint64_t unix_seconds() {
  std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

bool larger_than_limit(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_size) > kAuditRotateBytes;
}

void rotate_if_needed(const std::filesystem::path& log) {
  if (!larger_than_limit(log)) return;
  // Never waited for: every submission and cancel appends a line, and whoever holds the lock (a
  // writer rotating now, or a job that took it) would hold them all. A held lock leaves the
  // rotation to the next line; an unusable one (a FIFO or a link standing there) leaves it
  // unserialised.
  auto lock = core::fs::FileLock::try_acquire(audit_lock_path(log));
  if (!lock && core::fs::FileLock::is_held(lock.error())) return;
  // Re-checked under the lock: a writer that waited while another rotated finds the fresh file.
  if (larger_than_limit(log) && ::rename(log.c_str(), audit_rotated_path(log).c_str()) != 0) {
    // The event is still appended; the log only grows past its limit until a rotation succeeds.
    MV_WARN(kAuditLogTarget, "cannot rotate the audit log",
            {{"path", log.string()}, {"error", core::sys::errno_text(errno)}});
  }
}

/// The append handle of the log last written, kept open between lines: a job writes two lines,
/// and opening the file for each one was a path walk and a file table entry every time. It is
/// used only while the file at the path is still the one it has open (same device and inode),
/// so a rotation or removal by anyone (this daemon, a command-line verb) sends the next line to
/// the file now under the name.
class AppendHandle {
 public:
  /// The handle for `path`, whose current state `at` gives (none: nothing is there); null when
  /// the file cannot be opened.
  std::shared_ptr<const UniqueFd> get(const std::filesystem::path& path, const struct stat* at) {
    std::lock_guard lock(mu_);
    if (at != nullptr && fd_ && path_ == path && dev_ == at->st_dev && ino_ == at->st_ino) {
      return fd_;
    }
    // Neither a link nor a FIFO a job left under the name is written through or waited on.
    auto opened = core::fs::open_append_file(path, kAuditMode);
    if (!opened) return nullptr;
    auto fd = std::make_shared<UniqueFd>(std::move(*opened));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return nullptr;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = fd;
    return fd;
  }

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::shared_ptr<const UniqueFd> fd_;
};

AppendHandle& append_handle() {
  static AppendHandle handle;
  return handle;
}

}  // namespace

std::filesystem::path audit_rotated_path(const std::filesystem::path& log) {
  auto p = log;
  return p.replace_extension("log.1");
}

std::filesystem::path audit_lock_path(const std::filesystem::path& log) {
  auto p = log;
  return p.replace_extension("log.lock");
}

std::string audit_line(const AuditLog& log, std::string_view event, std::string_view client,
                       std::string_view job, std::string_view detail, std::uint64_t ts) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("air_id").value(log.air_id);
  w.key("client").value(client);
  w.key("detail").value(detail);
  w.key("event").value(event);
  w.key("job").value(job);
  if (log.member) w.key("member").value(*log.member);
  w.key("peer").value(log.peer);
  w.key("ts").value(ts);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

void append_audit_line(const AuditLog& log, std::string_view event, std::string_view client,
                       std::string_view job, std::string_view detail) {
  struct stat st {};
  bool present = ::stat(log.path.c_str(), &st) == 0;
  if (present && static_cast<std::uintmax_t>(st.st_size) > kAuditRotateBytes) {
    rotate_if_needed(log.path);
    present = ::stat(log.path.c_str(), &st) == 0;
  }
  std::string line = audit_line(log, event, client, job, detail, unix_seconds());
  std::shared_ptr<const UniqueFd> fd = append_handle().get(log.path, present ? &st : nullptr);
  if (!fd) return;
  // One write per line: appends of concurrent writers never interleave.
  core::sys::write_all(fd->get(), line);
}

}  // namespace merovane::agent::serve

namespace merovane::agent::serve {

asio::awaitable<void> record_audit(const AuditLog& log, std::string_view event,
                                   std::string_view client, std::string_view job,
                                   std::string_view detail) {
  // Not a coroutine: everything is copied into the call before the caller awaits.
  AppendCall call{log, std::string(event), std::string(client), std::string(job),
                  std::string(detail)};
  return core::sync::run_blocking(std::move(call));
}

}  // namespace merovane::agent::serve
