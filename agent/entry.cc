#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/cli.h"
#include "agent/exit_status.h"
#include "agent/jobs/exec_shim.h"
#include "agent/members/members.h"
#include "agent/relay/relay.h"
#include "agent/serve/serve.h"
#include "agent/serve/sigterm_drain.h"
#include "agent/verbs/doctor.h"
#include "agent/verbs/knob_verbs.h"
#include "agent/verbs/member_resume.h"
#include "agent/verbs/switch_verbs.h"
#include "agent/verbs/uninstall_cmd.h"
#include "core/log/log.h"
#include "core/test_overrides.h"
#include "core/paths.h"

namespace merovane::agent {
namespace {

/// Verbs a fleet job may run on the real home: they only read, or are the job's own wrapper.
bool allowed_in_fleet_job(Verb verb) {
  return verb == Verb::doctor || verb == Verb::status || verb == Verb::exec_shim;
}

/// Verbs whose home layout main resolves before calling the body.
bool main_resolves_home(Verb verb) {
  switch (verb) {
    case Verb::pause:
    case Verb::resume:
    case Verb::status:
    case Verb::wall:
    case Verb::roster:
    case Verb::ceremony:
      return true;
    default:
      return false;
  }
}

/// Runs a parsed command line: the fleet-job safeguard, the home where main resolves it, the verb.
int run_verb(const Cli& cli) {
  // Any verb may be the first to make the home. `serve` narrows the mask itself and keeps the
  // user's for its jobs; `exec-shim` runs a job, whose files follow the mask it was given.
  if (cli.verb != Verb::serve && cli.verb != Verb::exec_shim) core::paths::keep_home_private();
  // A job that clears its own MEROVANE_HOME would reach the worker's real home: refuse there.
  if (core::paths::safeguard_set() && !allowed_in_fleet_job(cli.verb)) {
    auto paths = core::paths::Paths::resolve_daemon();
    if (paths && core::paths::is_real_home(*paths)) {
      fmt::print(stderr,
                 "merovaned {}: refused inside a fleet job - a job never touches the machine it "
                 "runs on (give it its own MEROVANE_HOME)\n",
                 verb_text(cli.verb));
      return kExitSoftware;
    }
  }

  core::paths::Paths paths;
  if (main_resolves_home(cli.verb)) {
    auto resolved = core::paths::Paths::resolve_daemon();
    if (!resolved) {
      fmt::print(stderr, "merovaned: {}\n", resolved.error().text());
      return kExitSoftware;
    }
    paths = std::move(*resolved);
  }

  switch (cli.verb) {
    case Verb::serve: {
      // The stop signals (SIGTERM, Ctrl-C's SIGINT, a closed terminal's SIGHUP) are the drain's to
      // take: blocked before the first thread (the log writer's) is made, as every thread inherits
      // the mask of the one that made it.
      serve::block_stop_signals();
      core::telemetry::init_tracing();
      // A daemon whose output nobody reads goes on serving, and its stop keeps its bounds.
      core::telemetry::write_output_apart(static_cast<std::size_t>(
          core::test_override_number(core::test_env::kLogQueueBytes)
              .value_or(core::telemetry::kOutputQueueBytes)));
      core::pass_test_gate(core::test_env::kStartGate);
      std::string err = serve::run_serve_blocking();
      if (err.empty()) return kExitOk;
      fmt::print(stderr, "merovaned: {}\n", err);
      return kExitSoftware;
    }
    case Verb::relay_stdio: {
      std::string err = relay::relay_stdio();
      // The relay's own texts name it already ("merovaned relay: ...").
      if (err.starts_with("merovaned ")) {
        fmt::print(stderr, "{}\n", err);
      } else {
        fmt::print(stderr, "merovaned: {}\n", err);
      }
      return kExitSoftware;
    }
    case Verb::exec_shim:
      return jobs::exec_shim(cli.argv, cli.prepare,
                             jobs::ShimOptions{
                                 .umask = cli.umask, .replace = cli.replace, .frozen = cli.frozen,
                                 .await_go = cli.await_go, .pin = cli.pin});
    case Verb::pause:
      return verbs::pause_cmd(paths, cli.arg, cli.now,
                              cli.member.empty() ? std::nullopt
                                                 : std::optional<std::string>(cli.member));
    case Verb::resume:
      if (!cli.member.empty()) return verbs::member_resume_cmd(paths, cli.member);
      return verbs::resume_cmd(paths);
    case Verb::status:
      return verbs::status_cmd(paths, cli.porcelain);
    case Verb::capacity:
      return verbs::capacity_cmd(cli.arg);
    case Verb::presence:
      return verbs::presence_cmd(cli.arg);
    case Verb::gc:
      return verbs::gc_cmd(cli.arg);
    case Verb::doctor:
      return verbs::doctor_cmd();
    case Verb::gate:
      return members::gate_cmd(cli.member);
    case Verb::wall:
      return members::wall_cmd(paths, cli.action, cli.member);
    case Verb::roster:
      return members::roster_cmd(paths.home, cli.arg);
    case Verb::ceremony:
      return members::ceremony_cmd(paths, cli.action, cli.principal, cli.host);
    case Verb::uninstall:
      return verbs::uninstall_cmd();
    default:
      // The bodies of the remaining verbs come with their own modules.
      fmt::print(stderr, "merovaned {}: not available in this build\n", verb_text(cli.verb));
      return kExitSoftware;
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  // Every ssh connection to this worker starts `merovaned relay-stdio`, and the client waits for
  // its first byte. That exact command line skips building the parser of every verb (and the help
  // text it renders up front) and runs the verb at once, through the same safeguard.
  if (argc == 2 && std::string_view(argv[1]) == verb_text(Verb::relay_stdio)) {
    Cli cli;
    cli.verb = Verb::relay_stdio;
    return run_verb(cli);
  }
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome parsed = parse_command_line(args);
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.status;
  }
  return run_verb(*parsed.cli);
}

}  // namespace merovane::agent
