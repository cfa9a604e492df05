#pragma once
// Tool requirements a repository declares for a class of jobs ("cmake", "cargo:nextest>=0.9.60",
// "probe: pg_isready -q") and the tests that decide whether this worker meets them.
//
// Every check blocks while it runs a shell test or a probe; each of those is bounded by the
// context's time limits, so a hanging tool costs at most a limit (twice for an entry with a
// minimum version). Callers on an event loop run them on the blocking pool.
//
//   RequirementContext ctx{.workdir = home, .path = census_path, .allow_probes = cfg_probes};
//   if (auto text = requirement_note(job.tool_requires, ctx)) refuse(MachineCode::cap_missing, *text);

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::jobs {

/// One row of the fixed table of requirement kinds.
struct RequirementKind {
  std::string_view name;         ///< the kind word, compared exactly
  std::string_view description;  ///< one line for people
  bool macos = false;            ///< names a macOS tool (never met on Linux)
  bool minimum_version = false;  ///< accepts ">=" and has a version command
};

/// The 15 kinds, in their fixed order.
extern const std::array<RequirementKind, 15> requirement_kinds;

/// The row named exactly `name`, or none.
const RequirementKind* find_requirement_kind(std::string_view name);

/// An entry split into its parts; views into the entry text.
struct ParsedRequirement {
  std::string_view kind;
  std::string_view argument;               ///< possibly empty
  std::optional<std::string_view> minimum;  ///< absent without ">=" or with nothing after it
};

/// What one check needs of its caller.
struct RequirementContext {
  /// Working directory of argument-vector probes (the daemon's home directory).
  std::string workdir;
  /// PATH for the tests (the login environment's); none runs them in the user's login shell.
  std::optional<std::string> path;
  /// false: refuse every entry that would run a program the entry names.
  bool allow_probes = true;
  /// Limit of each shell test and version command; past it the test counts as unmet.
  std::chrono::milliseconds shell_timeout = std::chrono::seconds(20);
  /// Limit of an argument-vector probe.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(20);
  /// Readable once the check is no longer wanted (its requester went away): a running test or
  /// probe is killed with its group at once and counts as unmet. -1: none.
  int stop_fd = -1;
};

enum class RequirementOutcome { met, unmet, probe_refused };

/// An argument-vector probe that ran to its end.
struct ProbeRun {
  bool success = false;  ///< exited normally with status 0
  std::string stdout_text;
};

/// A process ready to run: program and arguments, and the PATH it gets (none inherits ours).
struct PreparedCommand {
  std::vector<std::string> argv;
  std::optional<std::string> path;
};

/// Splits an entry: surrounding Unicode white space trimmed; without ":" the kind is "bin".
ParsedRequirement parse_requirement(std::string_view entry);

/// The shell test of an entry; none for unknown kinds, "probe", and missing or unusable
/// arguments.
std::optional<std::string> probe_command(std::string_view entry);

/// The shell command printing the tool's version line; only for kinds that accept a minimum.
std::optional<std::string> version_command(std::string_view entry);

/// `command` under /bin/sh -c with PATH = `path`, or without a path in the user's login,
/// interactive shell (SHELL, else /bin/sh) so its start-up files set PATH.
PreparedCommand login_shell_command(std::string command, std::optional<std::string> path);

/// Whether `argv` may be run as a probe: a bare program name (no "/", no leading "-") and
/// elements free of single quotes and control characters.
bool valid_probe_argv(const std::vector<std::string>& argv);

/// Runs `argv` without a shell in `workdir`, killed past `timeout`. None when refused, not
/// started, timed out, or its output is not UTF-8.
std::optional<ProbeRun> run_probe_argv(const std::string& workdir,
                                       const std::vector<std::string>& argv,
                                       const std::optional<std::string>& path,
                                       std::chrono::milliseconds timeout, int stop_fd = -1);

bool probe_succeeds(const std::string& workdir, const std::vector<std::string>& argv,
                    const std::optional<std::string>& path, std::chrono::milliseconds timeout,
                    int stop_fd = -1);

/// The trimmed first line of a successful probe's output; none when blank or failed.
std::optional<std::string> probe_first_line(const std::string& workdir,
                                            const std::vector<std::string>& argv,
                                            const std::optional<std::string>& path,
                                            std::chrono::milliseconds timeout);

/// Whether checking `entry` would run a program the entry itself chooses (a probe, a version
/// command, a cargo subcommand); such entries are refused when probes are not allowed.
bool runs_chosen_program(std::string_view entry);

/// Checks one entry. Never fails: every error is `unmet`.
RequirementOutcome check_requirements(std::string_view entry, const RequirementContext& context);

/// The refusal text for an entry whose outcome is not `met` (none for `met`).
std::optional<std::string> requirement_refusal_text(std::string_view entry,
                                                    RequirementOutcome outcome);

/// Checks `entries` in order and gives the refusal text of the first one not met (sent with
/// the code cap_missing), or none when all are met.
std::optional<std::string> requirement_note(const std::vector<std::string>& entries,
                                            const RequirementContext& context);

/// The first run of digits and dots (each dot followed by a digit) from the first digit;
/// shared with the preparers, which define it.
std::optional<std::string> first_version_token(std::string_view text);
/// Dotted numeric order; missing or unreadable pieces count as 0.
bool version_less_than(std::string_view a, std::string_view b);
/// The first version token of `line` is at least that of `minimum`; false when either has none.
bool version_at_least(std::string_view line, std::string_view minimum);
/// The leading ASCII digits, or none when `text` does not begin with one.
std::optional<std::string> leading_digits(std::string_view text);

}  // namespace merovane::agent::jobs
