/*
 * Turns the words of a `merovaned` command line into a ParseOutcome: either a filled Cli to run,
 * or finished text with an exit status. One table of verbs drives the parser's subcommands, the
 * unknown-verb check, `help VERB` and verb_text, so a verb's spelling lives in one place. Parsing
 * writes straight into a local Cli through the options bound to it. That Cli is moved into the
 * outcome only after the parse and the UTF-8 check have both passed, so an empty outcome.cli tells
 * the caller to print and exit. Nothing here prints or ends the process.
 */
#include "agent/cli.h"

#include <array>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/jobs/shim_core.h"
#include "core/build.h"
#include "core/platform_words.h"
#include "core/text/utf8.h"

namespace merovane::agent {
namespace {

// One row of the verb table. The texts are plain C strings, so whatever `about` points to must end
// in a zero byte and live as long as the program.
struct VerbInfo {
  Verb verb;
  const char* name;
  const char* about;
  // False keeps the verb out of the help's list while it still parses, as for gate and exec-shim.
  bool listed;
};

// Rows stand in the order of the Verb enum, because parse_command_line uses the enum value as an
// index: Verb::gate is 10 and must be row 10. A new verb needs its enum value, its row and the
// array size changed together; a row too few would compile and leave a last entry with a null
// name.
constexpr std::array<VerbInfo, 15> kVerbs{{
    {Verb::serve, "serve", "Run the worker daemon (the service manager's entry point)", true},
    {Verb::relay_stdio, "relay-stdio",
     "Connect standard input and output to the daemon's socket (what a client's ssh session "
     "runs)",
     true},
    {Verb::doctor, "doctor",
     "Check what a worker needs on this machine, and say how to fix each failing check", true},
    {Verb::uninstall, "uninstall", core::platform::kPlatform.worker_uninstall_help.data(), true},
    {Verb::presence, "presence",
     "Read or set when this worker takes work while the machine is in use (its presence "
     "policy in config.toml)",
     true},
    {Verb::gc, "gc",
     "Read or set how the warm build caches of this worker's pools are cleaned up (the [gc] "
     "keys of config.toml)",
     true},
    {Verb::capacity, "capacity", "Read or set how many jobs this worker runs at once", true},
    {Verb::pause, "pause",
     "Refuse new merovane work on THIS machine, whatever a client asks. With a duration it ends "
     "by itself; --now also stops the jobs already running (they end without a verdict, never "
     "with a false pass or fail)",
     true},
    {Verb::resume, "resume", "Lift a pause: accept work again", true},
    {Verb::status, "status", "What this worker is doing right now (--porcelain for machines)",
     true},
    {Verb::gate, "gate",
     "The forced command of a hardened member's key line: runs the relay and the machine's own "
     "verbs, refuses everything else, and names the member to the daemon",
     false},
    {Verb::wall, "wall",
     "Open or close the wall around a member's key line - its forced command, `merovaned gate`, "
     "which lets that member's ssh key run nothing else - for a ceremony (a client replacing "
     "this worker's daemon): open drops the forced command, close puts it back",
     true},
    {Verb::roster, "roster",
     "The members book on this machine: which member name each client's air id belongs to. "
     "Bare, it lists; add=<name>:<air_id> joins a client to a name, drop=<air_id> removes one, "
     "forget=<name> removes all",
     true},
    {Verb::ceremony, "ceremony",
     "The machine's lease over its service ceremony, the replacing of this worker's daemon by a "
     "client (an update, say): taken by the client about to replace the daemon, refreshed while "
     "it works, released when it is done. A second client's claim while one holds it is "
     "refused out loud",
     true},
    {Verb::exec_shim, "exec-shim", "Internal: the orphan-reaping wrapper for pipe-mode jobs",
     false},
}};

}  // namespace

// Searches by value rather than by index, so a value without a row gives "?" instead of reading
// past the table. The view points at a string literal and stays valid.
std::string_view verb_text(Verb verb) {
  for (const auto& v : kVerbs) {
    if (v.verb == verb) return v.name;
  }
  return "?";
}

std::string version_text() { return std::string(core::build::build_id_static()); }

// The options below hold references to the locals `cli` and `help_verb`, which the parse fills, so
// both must stay in place until it is over. Each early return leaves outcome.cli empty.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"Merovane worker daemon", "merovaned"};
  app.set_version_flag("-V,--version", "merovaned " + version_text());
  // A line without a verb, such as one holding only options, is a parse error. The help verb added
  // below counts as a verb here.
  app.require_subcommand(1);

  Cli cli;
  // Stays empty for a bare `help`, which asks for the main help instead of one verb's.
  std::optional<std::string> help_verb;
  // Runs parallel to kVerbs: subs[i] is the parser of row i.
  std::array<CLI::App*, kVerbs.size()> subs{};
  for (size_t i = 0; i < kVerbs.size(); ++i) {
    subs[i] = app.add_subcommand(kVerbs[i].name, kVerbs[i].about);
    if (!kVerbs[i].listed) subs[i]->group("");
  }
  // Has no Verb and no row in kVerbs, so each loop over the table passes it by and it is answered
  // on its own after the parse.
  auto* help = app.add_subcommand("help", "Print this message or the help of the given verb");
  help->add_option("verb", help_verb, "The verb to describe");

  // Correct only while kVerbs keeps the enum's order; otherwise options would land on another verb
  // without any error.
  auto sub = [&](Verb v) { return subs[static_cast<size_t>(v)]; };
  // Five verbs share cli.arg, which works because one run parses one verb. The word is not checked
  // here: `presence foo` parses, and the verb's body receives "foo".
  sub(Verb::presence)
      ->add_option("policy", cli.arg, "auto | share | strict | ignore; omit to print the current one")
      ->type_name("POLICY");
  sub(Verb::gc)
      ->add_option("arg", cli.arg,
                   "on | off | disk_floor_gb=N | disk_target_gb=N | self_cap_gb=N (N from 25 to "
                   "5000 GB; the keys of [gc] in config.toml); omit to print the current state")
      ->type_name("ARG");
  sub(Verb::capacity)
      ->add_option("arg", cli.arg,
                   "slots=N with N from 1 to 16, e.g. slots=4; omit to print the current value "
                   "and the core count")
      ->type_name("ARG");
  sub(Verb::pause)->add_option("duration", cli.arg,
                               "e.g. 90s / 30m / 2h; omit = until `merovaned resume`")
      ->type_name("DURATION");
  sub(Verb::pause)->add_flag("--now", cli.now,
                             "Also stop the jobs already running on this worker");
  sub(Verb::pause)
      ->add_option("--member", cli.member,
                   "The member whose own pause this is (the gate names it): that member lifts "
                   "it, not the machine's `resume` alone")
      ->type_name("MEMBER");
  // Left out, the member stays an empty string, and run_verb takes that as the machine's own
  // resume.
  sub(Verb::resume)
      ->add_option("--member", cli.member,
                   "The member whose own pauses this lifts (the gate names it): the machine's "
                   "switch and other holders' pauses stay")
      ->type_name("MEMBER");
  sub(Verb::status)->add_flag("--porcelain", cli.porcelain,
                              "One line of key=value fields, for scripts");
  sub(Verb::gate)
      ->add_option("--member", cli.member,
                   "The member whose key line this is: the name the daemon knows the "
                   "connection by")
      ->required()
      ->type_name("MEMBER");
  // IsMember compares exactly, so `wall Open` ends as a usage error and the verb's body sees one
  // of the two words.
  sub(Verb::wall)
      ->add_option("action", cli.action,
                   "open (drop the forced command from the member's key line) or close (put "
                   "it back)")
      ->required()
      ->type_name("ACTION")
      ->check(CLI::IsMember({"open", "close"}));
  sub(Verb::wall)
      ->add_option("--member", cli.member, "The member whose key line the wall is around")
      ->required()
      ->type_name("MEMBER");
  sub(Verb::roster)
      ->add_option("arg", cli.arg,
                   "add=<name>:<air_id> (the air id a member's client sends), drop=<air_id> or "
                   "forget=<name>; omit to list the book")
      ->type_name("ARG");
  sub(Verb::ceremony)
      ->add_option("action", cli.action, "take, refresh or release the lease")
      ->required()
      ->type_name("ACTION")
      ->check(CLI::IsMember({"take", "refresh", "release"}));
  sub(Verb::ceremony)
      ->add_option("--principal", cli.principal, "Who is asking: the client's air id")
      ->required()
      ->type_name("PRINCIPAL");
  sub(Verb::ceremony)
      ->add_option("--host", cli.host, "Where the client sits, for the person reading a refusal")
      ->type_name("HOST");
  sub(Verb::exec_shim)
      ->add_option("--prepare", cli.prepare,
                   "The preparers to run first, as the daemon wrote them beside the job")
      ->type_name("PREPARE");
  // Parsed during the parse itself, so a bad mask stops the run before the shim starts.
  // ValidationError is a ParseError, and so reaches the last catch below and gives kExitUsage.
  sub(Verb::exec_shim)
      ->add_option_function<std::string>(
          "--umask",
          [&cli](const std::string& word) {
            cli.umask = jobs::parse_umask_word(word);
            if (!cli.umask) throw CLI::ValidationError(jobs::umask_word_error(word));
          },
          "The file mode creation mask (octal) the job and its preparers start with")
      ->type_name("MASK");
  sub(Verb::exec_shim)
      ->add_flag("--replace", cli.replace,
                 "Become the job instead of starting and watching it (a job on a terminal)");
  sub(Verb::exec_shim)
      ->add_flag("--frozen", cli.frozen,
                 "Stop before anything of the job runs, until the job's group is continued");
  sub(Verb::exec_shim)
      ->add_flag("--await-go", cli.await_go,
                 "Run nothing until one byte arrives on descriptor 3; end (75) if it closes first");
  // The name is stored only after it has passed the check, so cli.pin never holds a refused one.
  sub(Verb::exec_shim)
      ->add_option_function<std::string>(
          "--pin",
          [&cli](const std::string& word) {
            if (!jobs::pin_name_ok(word)) throw CLI::ValidationError("exec-shim: invalid --pin name");
            cli.pin = word;
          },
          "Start in the working directory given a place of its own under this name")
      ->type_name("NAME");
  // The shim's own options must come before the job. In `exec-shim --frozen make -j4 --frozen` the
  // first --frozen sets the flag, and argv becomes make, -j4, --frozen.
  sub(Verb::exec_shim)->add_option("argv", cli.argv)->required()->type_name("ARGV");
  // Everything from the job's first word on is the job's argv, "-x" words included.
  sub(Verb::exec_shim)->positionals_at_end();

  // Taken before parsing: once a verb is selected the parser describes that verb instead.
  const std::string main_help = app.help();
  ParseOutcome outcome;
  // The parser writes its texts into these instead of the process's streams, so the caller decides
  // when to print. The code app.exit returns is dropped in favour of the statuses in
  // exit_status.h.
  std::ostringstream out, err;
  if (args.size() <= 1) {
    // Bare `merovaned` is a usage error that shows the help.
    outcome.err = main_help;
    outcome.status = kExitUsage;
    return outcome;
  }
  const std::string& first = args[1];
  // Checked ahead of the parser so that the message names the mistyped verb: `merovaned staus`
  // gives "unrecognized verb 'staus'". Words starting with a dash, and an empty word, are left to
  // the parser.
  if (!first.empty() && first[0] != '-' && first != "help") {
    bool known = false;
    for (const auto& v : kVerbs) known = known || first == v.name;
    if (!known) {
      outcome.err = fmt::format("error: unrecognized verb '{}'\nRun with --help for more information.\n", first);
      outcome.status = kExitUsage;
      return outcome;
    }
  }
  // Reverses the words and drops the program name: merovaned, pause, 30m, --now becomes --now,
  // 30m, pause. The size check above guarantees there is a name to drop.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 parses from the back
  // The help and version exceptions derive from ParseError too, so their handlers must stand
  // before its own; after it, `--help` would end with a usage status.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    outcome.status = kExitOk;
    return outcome;
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    outcome.status = kExitOk;
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    outcome.out = out.str();
    // The version line is a line like any other: a shell prompt must not follow it on the line.
    if (!outcome.out.ends_with('\n')) outcome.out += '\n';
    outcome.status = kExitOk;
    return outcome;
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    outcome.err = err.str();
    outcome.status = kExitUsage;
    return outcome;
  }

  // Has to return on each path: no verb was parsed, so going on would leave cli.verb at its
  // default, serve, and start the daemon.
  if (help->parsed()) {
    if (!help_verb) {
      outcome.out = main_help;
    } else {
      CLI::App* target = nullptr;
      // Looks through unlisted verbs too, so `help gate` describes a verb the main help does not
      // show.
      for (size_t i = 0; i < kVerbs.size(); ++i) {
        if (*help_verb == kVerbs[i].name) target = subs[i];
      }
      if (target == nullptr) {
        outcome.err = fmt::format("error: unrecognized verb '{}'\n", *help_verb);
        outcome.status = kExitUsage;
        return outcome;
      }
      // Named as the program is run, as `merovaned VERB --help` names it.
      outcome.out = target->help("merovaned");
    }
    outcome.status = kExitOk;
    return outcome;
  }

  for (size_t i = 0; i < kVerbs.size(); ++i) {
    if (subs[i]->parsed()) cli.verb = kVerbs[i].verb;
  }
  // Pointers into `cli`, so it must not be moved or its argv changed until the loop below is done.
  // Fields of verbs that were not parsed are still empty strings and pass the check.
  std::vector<const std::string*> values{&cli.member, &cli.action, &cli.principal};
  for (const auto* opt : {&cli.arg, &cli.host, &cli.prepare}) {
    if (*opt) values.push_back(&**opt);
  }
  for (const auto& word : cli.argv) values.push_back(&word);
  for (const auto* v : values) {
    // The prepare path is taken as the system gives it; every other value must be text.
    if (cli.prepare && v == &*cli.prepare) continue;
    if (!core::text::is_valid_utf8(*v)) {
      outcome.err = "error: invalid UTF-8 was detected in one or more arguments\n" + main_help;
      outcome.status = kExitUsage;
      return outcome;
    }
  }
  // Last step, since the move would leave the pointers gathered above dangling.
  outcome.cli = std::move(cli);
  return outcome;
}

}  // namespace merovane::agent
