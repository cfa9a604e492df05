#include "core/state/ledger_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/file_lock.h"
#include "core/fs/own_file.h"
#include "core/fs/untrusted_read.h"
#include "core/paths.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::incident {

namespace {

constexpr std::string_view kLedgerTarget = "merovane_core::state";

std::optional<std::uint64_t> ledger_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

/// Records whether the ledger `path` read as oversized; true when that is news, so a status
/// that reads the ledgers every few seconds tells of it once, and again only after a good read.
bool note_oversized(const std::filesystem::path& path, bool oversized) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lock(mu);
  if (!oversized) {
    if (!told.empty()) told.erase(path.string());
    return false;
  }
  return told.insert(path.string()).second;
}

/// True the first time a ledger failure of this kind is met for `path` in this process: a job
/// that keeps replacing a ledger must not fill the log, and one line per kind names it.
bool first_of_kind(const std::filesystem::path& path, std::string_view kind) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  std::lock_guard lock(mu);
  return told.insert(path.string() + '\n' + std::string(kind)).second;
}

/// What stands under `path` when it is not a regular file: "a FIFO", "a directory"...; empty
/// for a regular file or nothing.
std::string_view odd_kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return {};
}

/// Appends after a failed append when a link, a FIFO, a socket or a device stands under the
/// ledger's name: only the name is taken back (what a link leads to, or whoever listens on a
/// FIFO, is never touched) and the line goes to a fresh file under it, as for a file with other
/// hard links. A directory is not ours to move or empty: the line is lost. Either is named at
/// ERROR, once per ledger and kind: a lost incident may be a needs-you latch the tray never
/// shows.
void append_past_refusal(const std::filesystem::path& path, std::string_view line,
                         const sys::SysError& failed) {
  struct stat st {};
  const std::string_view kind = ::lstat(path.c_str(), &st) == 0 ? odd_kind(st) : "";
  if (!kind.empty() && !S_ISDIR(st.st_mode)) {
    struct stat now {};
    // Only the very thing looked at: what stands there by now was put there since.
    const bool same = ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
                      now.st_ino == st.st_ino;
    if (same && (::unlink(path.c_str()) == 0 || errno == ENOENT)) {
      auto again = fs::append_lines(path, paths::kHomeFileMode, line);
      if (again) {
        if (first_of_kind(path, kind)) {
          MV_ERROR(kLedgerTarget,
                   "a ledger's name held something else - it was replaced by a fresh file, "
                   "and the records it held before are not in it",
                   {{"path", path.string()}, {"found", kind}});
        }
        return;
      }
    }
  }
  const std::string reason = kind.empty() ? failed.reason() : std::string(kind);
  if (first_of_kind(path, reason)) {
    MV_ERROR(kLedgerTarget, "cannot store a ledger record - it is lost",
             {{"path", path.string()},
              {"error", kind.empty() ? failed.text() : fmt::format("{} stands there", kind)}});
  }
}

}  // namespace

sys::SysResult<void> rotate_if_due(const std::filesystem::path& path, std::uint64_t limit) {
  auto size = ledger_size(path);
  if (!size || *size <= limit) return {};
  const auto lock_path = with_suffix(path, ".lock");
  // Never waited for: a held lock (another appender rotating, or a job that took it) leaves the
  // rotation to the next line, which still lands; a lock file that cannot be used (a FIFO or a
  // link standing there) leaves the rotation unserialised.
  auto lock = fs::FileLock::try_acquire(lock_path);
  if (!lock && fs::FileLock::is_held(lock.error())) return {};
  // Another appender may have rotated before we took the lock.
  size = ledger_size(path);
  if (size && *size > limit && ::rename(path.c_str(), ledger::rotated(path).c_str()) != 0) {
    return sys::last_error("rename", path.string());
  }
  return {};
}

namespace ledger {

std::filesystem::path rotated(const std::filesystem::path& path) { return with_suffix(path, ".1"); }

void append_line(const std::filesystem::path& home, const std::filesystem::path& path,
                 std::string_view line, std::uint64_t limit) {
  if (auto made = paths::make_home_dirs(home)) {
    if (first_of_kind(path, "no home")) {
      MV_ERROR(kLedgerTarget, "cannot store a ledger record - it is lost",
               {{"path", path.string()},
                {"error", fmt::format("mkdir {}: {}", home.string(), made.message())}});
    }
    return;
  }
  if (auto rotated = rotate_if_due(path, limit); !rotated) {
    // The line is still appended; the ledger only grows past its limit until a rotation works.
    MV_WARN(kLedgerTarget, "cannot rotate a ledger", {{"error", rotated.error().text()}});
  }
  // Neither a link nor a FIFO left under the name is written through or waited on, and a line
  // torn by a full disk or a crash never swallows the next one.
  if (auto appended = fs::append_lines(path, paths::kHomeFileMode, line); !appended) {
    append_past_refusal(path, line, appended.error());
  }
}

std::string read_whole(const std::filesystem::path& path, std::uint64_t limit) {
  fs::UntrustedReadOptions options;
  options.max_bytes = static_cast<std::size_t>(read_cap(limit));
  options.follow_last_link = false;
  auto text = fs::read_untrusted(path, options);
  const bool oversized = !text && text.error().kind == fs::UntrustedReadError::Kind::too_large;
  if (note_oversized(path, oversized)) {
    MV_WARN(kLedgerTarget, "a ledger over twice its size limit reads as empty until it rotates",
            {{"path", path.string()},
             {"bytes", text.error().stat ? static_cast<std::uint64_t>(text.error().stat->st_size)
                                         : std::uint64_t{0}},
             {"limit", limit}});
  }
  return text ? std::move(text->bytes) : std::string();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const void* found = std::memchr(text.data() + start, '\n', text.size() - start);
    std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                            : text.size();
    std::string_view line = text.substr(start, end - start);
    if (found && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace ledger
}  // namespace merovane::core::incident
