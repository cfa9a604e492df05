#include "agent/serve/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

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
  UniqueFd lock(::open(audit_lock_path(log).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kAuditMode));
  if (lock) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Re-checked under the lock: a writer that waited while another rotated finds the fresh file.
  if (larger_than_limit(log) && ::rename(log.c_str(), audit_rotated_path(log).c_str()) != 0) {
    // The event is still appended; the log only grows past its limit until a rotation succeeds.
    MV_WARN(kAuditLogTarget, "cannot rotate the audit log",
            {{"path", log.string()}, {"error", core::sys::errno_text(errno)}});
  }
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
  w.key("peer").value(log.peer);
  w.key("ts").value(ts);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

void append_audit_line(const AuditLog& log, std::string_view event, std::string_view client,
                       std::string_view job, std::string_view detail) {
  rotate_if_needed(log.path);
  std::string line = audit_line(log, event, client, job, detail, unix_seconds());
  UniqueFd fd(::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kAuditMode));
  if (!fd) return;
  // One write per line: appends of concurrent writers never interleave.
  core::sys::write_all(fd.get(), line);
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
