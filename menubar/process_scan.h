#pragma once
// Other running copies of this app, wherever their bundle sits: every process whose executable
// path ends with the app's executable suffix, with its start time, read from /proc.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::menubar {

/// The menu-bar app's executable within any bundle.
inline constexpr std::string_view kAgentExecutableSuffix =
    "/MerovaneAgent.app/Contents/MacOS/MerovaneAgent";

struct ProcessEntry {
  pid_t pid = 0;
  /// When the process started; none when /proc did not say.
  std::optional<std::chrono::system_clock::time_point> started;
  /// Its executable, " (deleted)" removed, invalid UTF-8 replaced by U+FFFD.
  std::string path;
  bool operator==(const ProcessEntry&) const = default;
};

/// One running menu-bar app as the single-instance rule compares it.
struct AgentInstance {
  pid_t pid = 0;
  std::optional<std::chrono::system_clock::time_point> launch_date;
  std::string bundle_id;
  bool operator==(const AgentInstance&) const = default;
};

/// Every process of `proc_root` whose executable path `matches` accepts, in ascending pid order.
/// Processes that end or cannot be read during the walk are skipped.
std::vector<ProcessEntry> scan_processes(const std::function<bool(std::string_view)>& matches,
                                         const std::filesystem::path& proc_root = "/proc");

/// The running copies of the menu-bar app: in a bundle, or installed (".../bin/MerovaneAgent").
std::vector<ProcessEntry> scan_agents(const std::filesystem::path& proc_root = "/proc");

}  // namespace merovane::menubar
