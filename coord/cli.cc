/*
 * Turns the coordinator's command line into one action and an exit status. Parsing neither prints
 * nor exits: it fills a CliOutcome with text, a status or a verb, and run_main prints the text and
 * dispatches the verb. The serve verb blocks while several threads run one io_context, until the
 * serve coroutine ends and its completion handler stores the outcome text and stops the context.
 * Only then are the threads joined and the text printed.
 */
#include "coord/cli.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "coord/log_targets.h"
#include "coord/serve.h"
#include "coord/service_manager.h"
#include "coord/snapshot_stream.h"
#include "coord/stopping.h"
#include "core/build.h"
#include "core/log/log.h"
#include "core/paths.h"
#include "core/sys/descriptors.h"

namespace merovane::coord {
namespace {

constexpr const char* kNoVerb = "a subcommand is required but one was not provided";

// Completion handler of the serve coroutine: keeps the exception's message or the returned text.
// It holds bare pointers to locals of run_serve, which stay alive because the threads are joined
// before they go out of scope.
struct ServeResult {
  std::string* error;
  asio::io_context* io;
  void operator()(std::exception_ptr e, std::string text) const {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        *error = x.what();
      } catch (...) {
        *error = "unknown failure";
      }
    } else {
      *error = std::move(text);
    }
    // Other tasks may still have work queued, so the run calls would not return by themselves when
    // serve ends.
    io->stop();
  }
};

int run_serve() {
  // Read before anything can replace the file: afterwards the link names "{path} (deleted)".
  const auto self_exe = self_exe_at_start();
  // A relay child that died leaves a pipe without a reader: the write fails and the link ends,
  // instead of the signal ending the coordinator.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: they all inherit the blocked stop signals.
  end_children_on_stop_signals();
  core::sys::raise_descriptor_limit_for_daemon(log_targets::kServe);
  std::string error;
  try {
    asio::io_context io;
    ServeOptions options;
    options.timing = Timing::from_env();
    const bool fast = fast_test_timing();
    if (fast) {
      options.fabric = FabricTiming{}.scaled(20);
      // Fast test timing shortens the periods twentyfold, so a 15 s census period becomes 750 ms.
      options.census->period /= 20;
      options.seal->period /= 20;
    }
    // Without a known path to its own executable the coordinator serves with no rollout settings.
    if (self_exe) {
      RolloutSettings rollout;
      rollout.self_exe = *self_exe;
      if (fast) {
        rollout.round_wait /= 20;
        rollout.settle /= 20;
      }
      // Comes after the scaling, so the value handed over is already the shortened one under fast
      // timing.
      rollout.round_wait =
          core::test_override_ms(core::test_env::kCoordRolloutRoundMs, rollout.round_wait);
      options.rollout = std::move(rollout);
    }
    options.on_connection = snapshot_stream_task(io.get_executor(), options.timing);
    asio::co_spawn(io, serve(std::move(options)), ServeResult{&error, &io});
    // Between 2 and 8 threads: 16 cores give 8, and an unknown count, reported as 0, gives 2. The
    // calling thread is one of them, so the loop below starts n - 1.
    const unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    // Joining first makes the handler's write to the error text visible here, whichever thread ran
    // it.
    for (auto& t : threads) t.join();
  } catch (const std::exception& e) {
    fmt::print(stderr, "merovane-coordinator: runtime: {}\n", e.what());
    return kExitSoftware;
  }
  fmt::print(stderr, "merovane-coordinator: {}\n", error);
  return kExitSoftware;
}

}  // namespace

std::string version_line() {
  return fmt::format("merovane-coordinator {}", core::build::build_id_static());
}

CliOutcome parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"Merovane coordinator - the read-only fleet mirror: it keeps a link to every "
               "worker of workers.toml and shows what they do (to the tray app, on its socket); "
               "it runs no jobs itself",
               "merovane-coordinator"};
  app.set_version_flag("-V,--version", version_line());
  // Zero subcommands is accepted here so that a missing verb reaches the last branch below and
  // gets its own message.
  app.require_subcommand(0, 1);
  auto* serve_cmd = app.add_subcommand("serve", std::string(kServeHelp));
  auto* install_cmd = app.add_subcommand("install", std::string(kInstallHelp));
  auto* uninstall_cmd = app.add_subcommand("uninstall", std::string(kUninstallHelp));
  auto* report_cmd = app.add_subcommand(
      "report",
      "Print the fleet report of a window of time from this machine's ledgers (the last 24 h "
      "unless told otherwise), as the daily seal computes it (the report the coordinator writes "
      "for each finished UTC day, to daily.jsonl)");
  // The options bind to these fields by reference and parsing writes into them, so the request is
  // moved out only afterwards.
  ReportRequest report;
  auto* since = report_cmd->add_option("--since", report.since,
                                       "The last DURATION up to now (90m, 24h, 7d)");
  since->type_name("DURATION");
  auto* day = report_cmd->add_option("--day", report.day, "One UTC day, as YYYY-MM-DD");
  day->type_name("DAY");
  // Giving both is a parse error and ends with the usage status.
  since->excludes(day);
  report_cmd->add_flag("--json", report.json, "The report as its JSON line, as daily.jsonl holds it");

  CliOutcome outcome;
  std::ostringstream out, err;
  // CLI11 takes a vector of arguments in reverse order and without the program name: {prog,
  // report, --json} becomes {--json, report}. With no arguments there is no name to drop, so
  // nothing is subtracted from the end.
  std::vector<std::string> rest(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    return outcome;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    if (!outcome.out.ends_with('\n')) outcome.out += '\n';
    // Help and version requests are thrown as types derived from ParseError, so their handlers
    // must stand before this one, or asking for help would count as a usage error.
    return outcome;
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    outcome.err = err.str();
    outcome.status = kExitUsage;
    return outcome;
  }
  if (serve_cmd->parsed()) {
    outcome.verb = Verb::serve;
  } else if (install_cmd->parsed()) {
    outcome.verb = Verb::install;
  } else if (uninstall_cmd->parsed()) {
    outcome.verb = Verb::uninstall;
  } else if (report_cmd->parsed()) {
    outcome.verb = Verb::report;
    outcome.report = std::move(report);
  } else {
    outcome.err = fmt::format("error: {}\n\nFor more information, try '--help'.\n", kNoVerb);
    outcome.status = kExitUsage;
  }
  return outcome;
}

int run_main(int argc, char** argv) {
  // Any verb may be the first to make the home, and the mirror keeps its pins and ledgers there.
  core::paths::keep_home_private();
  core::telemetry::init_tracing();
  std::vector<std::string> args(argv, argv + argc);
  CliOutcome parsed = parse_command_line(args);
  if (!parsed.out.empty()) std::fputs(parsed.out.c_str(), stdout);
  if (!parsed.err.empty()) std::fputs(parsed.err.c_str(), stderr);
  // Help, version and usage errors leave the verb unset and end here, their text already printed.
  if (!parsed.verb) return parsed.status;
  switch (*parsed.verb) {
    case Verb::serve: return run_serve();
    case Verb::install: return run_install(InstallWaits::from_env());
    case Verb::uninstall: return run_uninstall();
    case Verb::report: return run_report(parsed.report);
  }
  return kExitSoftware;
}

}  // namespace merovane::coord
