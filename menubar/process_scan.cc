/*
 * Turns a proc tree into a list of the processes whose executable path passes a caller's test. The
 * pids are gathered and sorted first, then each one's "exe" link is read and tested, and its
 * "stat" file is parsed only on a match. A start time joins two sources, the boot time read once
 * per scan and the process's own ticks since boot; when either is absent the entry stays, without
 * a time. The root folder is a parameter, but the tick rate is asked of the running system.
 */
#include "menubar/process_scan.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/fs/atomic_file.h"
#include "core/fs/dir_reader.h"
#include "core/text/utf8.h"
#include "menubar/bundle.h"

namespace merovane::menubar {

namespace {

/// The boot time in Unix seconds from the "btime" line of /proc/stat.
std::optional<long long> boot_time(const std::filesystem::path& proc_root) {
  auto text = core::fs::read_file(proc_root / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

/// Field 22 of /proc/<pid>/stat (clock ticks after boot); the command name may hold spaces and
/// parentheses, so fields are counted after its last ")".
std::optional<unsigned long long> start_ticks(const std::filesystem::path& stat_file) {
  auto text = core::fs::read_file(stat_file);
  if (!text) return std::nullopt;
  // Taking the last ")" matters for a line such as "42 (a) b) S 1", where the command is "a) b":
  // what follows is " S 1", so the count starts at the state.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::string field;
  // After ")" come field 3 (state) onwards; field 22 is the 20th of them.
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  // The whole field must be a number; text that strtoull reads only in part, such as "12x", gives
  // no start time.
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return ticks;
}

}  // namespace

std::vector<ProcessEntry> scan_processes(const std::function<bool(std::string_view)>& matches,
                                         const std::filesystem::path& proc_root) {
  std::vector<pid_t> pids;
  if (auto dir = core::fs::DirReader::open(proc_root)) {
    while (auto name = dir->next()) {
      const std::string digits(*name);
      char* end = nullptr;
      long pid = std::strtol(digits.c_str(), &end, 10);
      // Names such as "self" or "12a" leave `end` short of the terminator and are dropped.
      if (end != digits.c_str() && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
  }
  std::sort(pids.begin(), pids.end());
  const auto btime = boot_time(proc_root);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);

  std::vector<ProcessEntry> found;
  std::string buf(4096, '\0');
  for (pid_t pid : pids) {
    const auto base = proc_root / std::to_string(pid);
    // readlink adds no terminator, so the length comes from `n`. It fails when the process has
    // ended or its link may not be read, and that pid is passed over.
    ssize_t n = ::readlink((base / "exe").c_str(), buf.data(), buf.size());
    if (n < 1) continue;
    std::string raw(buf.data(), static_cast<std::size_t>(n));
    // The kernel marks an executable replaced or removed since the start.
    constexpr std::string_view kDeleted = " (deleted)";
    // This has to happen before `matches`, which may compare path endings: a copy still running
    // after its file was replaced would otherwise match no suffix.
    if (raw.ends_with(kDeleted)) raw.resize(raw.size() - kDeleted.size());
    std::string path = core::text::utf8_lossy(raw);
    if (!matches(path)) continue;
    ProcessEntry entry{pid, std::nullopt, std::move(path)};
    auto ticks = start_ticks(base / "stat");
    if (ticks && btime && ticks_per_second > 0) {
      // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second
      // give 123450000 microseconds, while dividing first would give 123 whole seconds.
      auto since_boot = std::chrono::microseconds(
          static_cast<long long>(*ticks * 1000000ULL / static_cast<unsigned long long>(ticks_per_second)));
      entry.started = std::chrono::system_clock::time_point(std::chrono::seconds(*btime)) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
    }
    found.push_back(std::move(entry));
  }
  return found;
}

std::vector<ProcessEntry> scan_agents(const std::filesystem::path& proc_root) {
  return scan_processes(
      [](std::string_view path) {
        return path.ends_with(kAgentExecutableSuffix) || path.ends_with(kInstalledAgentSuffix);
      },
      proc_root);
}

}  // namespace merovane::menubar
