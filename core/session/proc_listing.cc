#include "core/session/proc_listing.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/dir_reader.h"
#include "core/sys/error.h"
#include "core/text/utf8.h"

namespace merovane::core::session {

namespace {

std::optional<std::uint32_t> pid_of_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc{} || ptr != name.data() + name.size()) return std::nullopt;
  return value;
}

// /proc/<pid>/stat: "pid (name) state ppid ...". The name may hold spaces and parentheses, so
// it runs from the first "(" to the last ")".
bool read_stat(std::string_view stat, ProcRow& row) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  // Names and words are bytes; the rows are text (they end up in JSON records), as a listing
  // decoded with replacement would give them.
  row.comm = text::utf8_lossy(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..."
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < rest.size() && rest[i] == ' ') ++i;
  };
  skip_blanks();
  while (i < rest.size() && rest[i] != ' ') ++i;  // state
  skip_blanks();
  std::size_t start = i;
  while (i < rest.size() && rest[i] != ' ') ++i;
  auto ppid = pid_of_name(rest.substr(start, i - start));
  if (!ppid) return false;
  row.ppid = *ppid;
  return true;
}

}  // namespace

std::optional<ProcRow> read_process(const std::filesystem::path& proc_root, std::uint32_t pid) {
  const auto dir = proc_root / std::to_string(pid);
  auto stat = fs::read_file(dir / "stat");
  if (!stat) return std::nullopt;
  ProcRow row;
  row.pid = pid;
  if (!read_stat(*stat, row)) return std::nullopt;
  // A kernel thread or a zombie has an empty command line; a process gone by now reads empty too.
  auto cmdline = fs::read_file(dir / "cmdline");
  if (cmdline && !cmdline->empty()) {
    std::string_view words = *cmdline;
    if (words.back() == '\0') words.remove_suffix(1);
    std::size_t pos = 0;
    while (true) {
      std::size_t end = words.find('\0', pos);
      row.argv.push_back(
          text::utf8_lossy(words.substr(pos, end == std::string_view::npos ? end : end - pos)));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    for (std::size_t i = 0; i < row.argv.size(); ++i) {
      if (i > 0) row.args += ' ';
      row.args += row.argv[i];
    }
  }
  return row;
}

tl::expected<std::vector<ProcRow>, std::string> list_processes(
    const std::filesystem::path& proc_root) {
  auto dir = fs::DirReader::open(proc_root);
  if (!dir) {
    return tl::unexpected(
        fmt::format("opendir {}: {}", proc_root.string(), sys::errno_text(dir.error().code)));
  }
  std::vector<ProcRow> rows;
  while (auto name = dir->next()) {
    auto pid = pid_of_name(*name);
    if (!pid) continue;
    if (auto row = read_process(proc_root, *pid)) rows.push_back(std::move(*row));
  }
  if (dir->error() != 0) {
    return tl::unexpected(
        fmt::format("readdir {}: {}", proc_root.string(), sys::errno_text(dir->error())));
  }
  return rows;
}

}  // namespace merovane::core::session
