#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/cli.h"
#include "agent/exit_status.h"

namespace merovane::agent {

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parse_command_line(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  const Cli& cli = *parsed.cli;
  fmt::print(stderr, "merovaned {}: not available in this build\n", verb_text(cli.verb));
  return kExitSoftware;
}

}  // namespace merovane::agent
