#pragma once
// The command line of `merovane-coordinator`: four verbs (serve, install, uninstall, report),
// help and version. Exit statuses: 0 success (help and version too), 64 command-line error, 70 failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coord/report_cmd.h"
#include "core/platform_words.h"

namespace merovane::coord {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitSoftware = 70;

enum class Verb { serve, install, uninstall, report };

// The verbs' help texts name the service manager that runs the mirror on this platform.
inline constexpr std::string_view kServeHelp = core::platform::kPlatform.coord_serve_help;
inline constexpr std::string_view kInstallHelp = core::platform::kPlatform.coord_install_help;
inline constexpr std::string_view kUninstallHelp = core::platform::kPlatform.coord_uninstall_help;

/// Either a verb to run or a finished outcome with its texts and status.
struct CliOutcome {
  std::optional<Verb> verb;
  ReportRequest report;  ///< for Verb::report
  int status = kExitOk;
  std::string out;  ///< for standard output (help, version)
  std::string err;  ///< for standard error (usage errors)
};

/// "merovane-coordinator " and this build's identity text.
std::string version_line();

/// Parses the process arguments (program name first).
CliOutcome parse_command_line(const std::vector<std::string>& args);

/// The program: logging, parsing, the verb; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace merovane::coord
