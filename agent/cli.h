#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent {

/// The fifteen verbs of `merovaned`, in the order the help lists them.
enum class Verb {
  serve,
  relay_stdio,
  doctor,
  uninstall,
  presence,
  gc,
  capacity,
  pause,
  resume,
  status,
  gate,
  wall,
  roster,
  ceremony,
  exec_shim,
};

/// The verb as it is typed on the command line ("relay-stdio", "exec-shim", ...).
std::string_view verb_text(Verb verb);

/// One parsed command line. Only the fields of the parsed verb are meaningful.
struct Cli {
  Verb verb = Verb::serve;
  /// presence POLICY, gc/capacity/roster ARG, pause DURATION.
  std::optional<std::string> arg;
  bool now = false;        ///< pause --now
  bool porcelain = false;  ///< status --porcelain
  std::string member;      ///< gate/wall --member
  std::string action;      ///< wall: open|close; ceremony: take|refresh|release
  std::string principal;   ///< ceremony --principal
  std::optional<std::string> host;     ///< ceremony --host
  std::optional<std::string> prepare;  ///< exec-shim --prepare
  std::optional<mode_t> umask;         ///< exec-shim --umask, checked
  bool replace = false;                ///< exec-shim --replace
  bool frozen = false;                 ///< exec-shim --frozen
  bool await_go = false;               ///< exec-shim --await-go
  std::string pin;                     ///< exec-shim --pin
  std::vector<std::string> argv;       ///< exec-shim's job argv, in order
};

/// What parsing decided: either a command line to run, or a finished outcome (help, version, a
/// usage error) with the text to print and the status to exit with.
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;  ///< for standard output (help, version)
  std::string err;  ///< for standard error (usage errors, the bare-program help)
};

/// The build's version text: the semantic version, "+" and the commit.
std::string version_text();

/// Parses the process arguments (program name first). Help and version give status 0 with text
/// for standard output; every parser error, bare `merovaned` included, gives status 64 with text
/// for standard error.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

/// The program: parses, applies the fleet-job safeguard, runs the verb, returns the exit status.
int run_main(int argc, char** argv);

}  // namespace merovane::agent
