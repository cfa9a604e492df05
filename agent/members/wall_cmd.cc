#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/members/members.h"
#include "agent/serve/audit_log.h"
#include "agent/verbs/verb_lock.h"
#include "core/fs/atomic_file.h"
#include "core/fs/file_lock.h"
#include "core/roster/roster.h"
#include "core/sys/error.h"
#include "core/wall/key_lines.h"

namespace merovane::agent::members {
namespace {

int wall_fail(const std::string& text) {
  fmt::print(stderr, "merovaned wall: {}\n", text);
  return kExitSoftware;
}

// Every opening and closing is on record in the daemon's audit log, however it was run.
void audit_wall(const core::paths::Paths& paths, std::string_view event, std::string_view member,
                std::string_view detail) {
  std::error_code ec;
  std::filesystem::create_directories(paths.state, ec);
  serve::AuditLog log{paths.state / core::paths::kAuditLog,
                      fmt::format("{}:{}", ::getuid(), ::getpid()), std::nullopt};
  const auto from = core::paths::env_utf8("SSH_CONNECTION");
  std::string where = from ? "ssh " + from->substr(0, from->find(' ')) : std::string("local");
  if (!detail.empty()) where = fmt::format("{} {}", where, detail);
  serve::append_audit_line(log, event, member, "-", where);
}

}  // namespace

std::filesystem::path wall_record_path(const std::filesystem::path& run_dir,
                                       std::string_view member) {
  return run_dir / fmt::format("wall.{}", member);
}

std::filesystem::path wall_lock_path(const std::filesystem::path& run_dir) {
  return run_dir / "wall.lock";
}

tl::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                               std::string_view text) {
  // ~/.ssh is where a planted link would hurt most: the temporary file is created exclusively
  // under a fresh name, and a failure names it (or the key file, for the rename).
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = core::fs::write_file_atomic(path, text, options); !written) {
    return tl::unexpected(written.error().target_text());
  }
  return {};
}

int wall_cmd(const core::paths::Paths& paths, const std::string& action,
             const std::string& member) {
  // The name becomes a file name and part of the matched key-line prefix.
  if (!core::roster::valid_member_name(member)) {
    fmt::print(stderr,
               "merovaned wall: '{}' is not a member name (lowercase letters, digits, . _ -; 1 "
               "to 32 characters, starting with a letter or digit)\n",
               member);
    return kExitUsage;
  }
  const auto home = core::paths::env_utf8("HOME");
  if (!home) return wall_fail("HOME is not set");
  const std::filesystem::path key_file = std::filesystem::path(*home) / ".ssh" / "authorized_keys";
  const std::filesystem::path record_path = wall_record_path(paths.run, member);

  // Two runs at once would each rewrite the key file from what they read: one rewrite lost can
  // leave a key open with its record gone.
  auto lock = verbs::verb_lock(wall_lock_path(paths.run));
  if (!lock) return wall_fail(lock.error().text());

  if (action == "open") {
    auto text = core::fs::read_file(key_file);
    if (!text) return wall_fail(fmt::format("{}: {}", key_file.string(), core::sys::errno_text(text.error().code)));
    auto opened = core::wall::find_member_key_lines(*text, member);
    if (!opened) {
      fmt::print("verdict=not-gated member={}\n", member);
      return kExitOk;
    }
    // A second hardened line of the member while its wall is open: one record per member, and
    // the first record's saved line must stay where close finds it.
    if (::access(record_path.c_str(), F_OK) == 0) {
      fmt::print("verdict=already-open member={}\n", member);
      return kExitOk;
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.run, ec);
    if (ec) return wall_fail(fmt::format("{}: {}", paths.run.string(), ec.message()));
    {
      core::fs::AtomicWriteOptions options;
      options.mode = 0666;
      options.honour_umask = true;
      if (auto written = core::fs::write_file_atomic(
              record_path, core::wall::opened_json(opened->record), options);
          !written) {
        return wall_fail(
            fmt::format("{}: {}", record_path.string(), core::sys::errno_text(written.error().code)));
      }
    }
    if (auto written = write_key_file(key_file, opened->text); !written) {
      return wall_fail(written.error());
    }
    audit_wall(paths, "wall-open", member, "");
    fmt::print("verdict=opened member={}\n", member);
    return kExitOk;
  }

  // close
  auto record_text = core::fs::read_file(record_path);
  if (!record_text) {
    if (record_text.error().code == ENOENT) {
      fmt::print("verdict=not-open member={}\n", member);
      return kExitOk;
    }
    return wall_fail(
        fmt::format("{}: {}", record_path.string(), core::sys::errno_text(record_text.error().code)));
  }
  auto record = core::wall::parse_opened(*record_text);
  if (!record) return wall_fail(fmt::format("{}: {}", record_path.string(), record.error()));
  // The record is written back into the key file verbatim: only a line that is the member's own
  // hardened line for the key it names.
  if (auto problem = core::wall::opened_record_problem(*record, member)) {
    return wall_fail(fmt::format("{}: {}", record_path.string(), *problem));
  }
  std::string text;
  if (auto read = core::fs::read_file(key_file)) {
    text = std::move(*read);
  } else if (read.error().code != ENOENT) {
    return wall_fail(fmt::format("{}: {}", key_file.string(), core::sys::errno_text(read.error().code)));
  }
  auto restored = core::wall::restore_key_line(text, *record);
  // A key deleted while the wall was open stays deleted: putting the saved line back would
  // revive it.
  if (restored) {
    if (auto written = write_key_file(key_file, *restored); !written) {
      return wall_fail(written.error());
    }
  }
  if (::unlink(record_path.c_str()) != 0) {
    return wall_fail(fmt::format("{}: {}", record_path.string(), core::sys::errno_text(errno)));
  }
  audit_wall(paths, "wall-close", member, restored ? "" : "key gone");
  if (restored) {
    fmt::print("verdict=closed member={}\n", member);
  } else {
    fmt::print("verdict=closed member={} key=gone\n", member);
  }
  return kExitOk;
}

}  // namespace merovane::agent::members
