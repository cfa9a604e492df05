#include "agent/serve/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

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

/// `file` of the log's directory: named in the held state directory, else by its path.
core::fs::FileAt audit_file(const AuditLog& log, const std::filesystem::path& file) {
  if (!log.dir.held()) return core::fs::FileAt::path(file);
  return core::fs::FileAt{log.dir.fd->get(), file.filename(), file};
}

/// What stands under the name of `file` (its own entry, no link followed); none when nothing.
std::optional<struct stat> entry_of(const core::fs::FileAt& file) {
  struct stat st {};
  if (::fstatat(file.dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool larger_than_limit(const core::fs::FileAt& file) {
  auto st = entry_of(file);
  return st && S_ISREG(st->st_mode) && static_cast<std::uintmax_t>(st->st_size) > kAuditRotateBytes;
}

void rotate_if_needed(const AuditLog& log) {
  const core::fs::FileAt current = audit_file(log, log.path);
  if (!larger_than_limit(current)) return;
  // Never waited for: every submission and cancel appends a line, and whoever holds the lock (a
  // writer rotating now, or a job that took it) would hold them all. A held lock leaves the
  // rotation to the next line; an unusable one (a FIFO or a link standing there) leaves it
  // unserialised.
  auto lock = core::fs::FileLock::try_acquire_at(audit_file(log, audit_lock_path(log.path)));
  if (!lock && core::fs::FileLock::is_held(lock.error())) return;
  // Re-checked under the lock: a writer that waited while another rotated finds the fresh file.
  const core::fs::FileAt previous = audit_file(log, audit_rotated_path(log.path));
  if (larger_than_limit(current) && ::renameat(current.dirfd, current.name.c_str(),
                                               previous.dirfd, previous.name.c_str()) != 0) {
    // The event is still appended; the log only grows past its limit until a rotation succeeds.
    MV_WARN(kAuditLogTarget, "cannot rotate the audit log",
            {{"path", log.path.string()}, {"error", core::sys::errno_text(errno)}});
  }
}

/// The append handle of the log last written, kept open between lines: a job writes two lines,
/// and opening the file for each one was a path walk and a file table entry every time. It is
/// used only while the file under the name is still the one it has open (same device and
/// inode), so a rotation or removal by anyone (this daemon, a command-line verb) sends the next
/// line to the file now under the name. Appends of this process go one at a time, so each
/// looks at the file's end undisturbed by another (see core::fs::append_lines_to).
class AppendHandle {
 public:
  void append(const AuditLog& log, std::string_view line) {
    std::lock_guard lock(mu_);
    const core::fs::FileAt file = audit_file(log, log.path);
    if (larger_than_limit(file)) rotate_if_needed(log);
    const int fd = handle_for(log, file);
    if (fd < 0) return;
    if (auto written = core::fs::append_lines_to(fd, log.path, line,
                                                 core::fs::AppendOrder::kCallerSerialises);
        !written) {
      lost(log, written.error());
      return;
    }
    Told& told = told_[log.path.string()];
    if (told.lost > 0) {
      MV_WARN(kAuditLogTarget, "the audit log is written again - lines were lost meanwhile",
              {{"path", log.path.string()}, {"lost", told.lost}});
      told.lost = 0;
      told.failures.clear();
    }
  }

 private:
  /// The descriptor for the file under the name of `file`, opened when it is not the one held;
  /// -1 when nothing can be written there.
  int handle_for(const AuditLog& log, const core::fs::FileAt& file) {
    const std::optional<struct stat> at = entry_of(file);
    if (at && fd_ && path_ == log.path && dev_ == at->st_dev && ino_ == at->st_ino) {
      return fd_->get();
    }
    auto opened =
        core::fs::open_append_file_at(file, kAuditMode, core::fs::ForeignEntry::kReplace);
    if (!opened) {
      lost(log, opened.error());
      return -1;
    }
    struct stat st {};
    if (::fstat(opened->fd.get(), &st) != 0) {
      lost(log, core::sys::SysError{"fstat", log.path.string(), errno});
      return -1;
    }
    if (opened->replaced && told_[log.path.string()].replacements.insert(*opened->replaced).second) {
      MV_WARN(kAuditLogTarget, "the audit log's name held something else - a fresh log took its place",
              {{"path", log.path.string()}, {"found", *opened->replaced}});
    }
    path_ = log.path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = std::make_shared<UniqueFd>(std::move(opened->fd));
    return fd_->get();
  }

  /// Counts a line that did not land, and says why once for each kind of failure.
  void lost(const AuditLog& log, const core::sys::SysError& error) {
    Told& told = told_[log.path.string()];
    ++told.lost;
    if (told.failures.insert(fmt::format("{} {}", error.call, error.code)).second) {
      MV_WARN(kAuditLogTarget, "cannot write the audit log - its lines are lost until it can",
              {{"path", log.path.string()}, {"error", error.text()}});
    }
  }

  std::mutex mu_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::shared_ptr<const UniqueFd> fd_;
  /// What the daemon's log was told of one audit log.
  struct Told {
    std::uint64_t lost = 0;              ///< lines lost since the last that landed
    std::set<std::string> failures;      ///< told until a line lands again
    std::set<std::string> replacements;  ///< told once for the daemon's life
  };
  std::map<std::string, Told> told_;
};

/// Never destroyed: a line may still be appended from the blocking pool while the process
/// exits, after its static objects have gone.
AppendHandle& append_handle() {
  static auto* handle = new AppendHandle;
  return *handle;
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
  append_handle().append(log, audit_line(log, event, client, job, detail, unix_seconds()));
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
