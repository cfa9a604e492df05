// The program's entry: statuses of the parser and the fleet-job safeguard, on the real binary.
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

TEST(CommandLineProgram, HelpVersionAndUsageStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // A bare call, an unknown verb and an unknown flag share status 64. The uninstall and gate rows
  // are accepted by the parser and end with 70 and 77 from the verb itself. The uninstall call
  // appears twice because a case holds a single text to look for in stderr.
  const Case cases[] = {
      {{}, 64, "", "Usage: merovaned"},
      {{"--help"}, 0, "relay-stdio", ""},
      {{"help"}, 0, "relay-stdio", ""},
      {{"-V"}, 0, "merovaned ", ""},
      {{"frobnicate"}, 64, "", "frobnicate"},
      {{"pause", "--later"}, 64, "", "--later"},
      // It removes nothing itself: it says how the package and its user unit are removed.
      {{"uninstall"}, 70, "", "\n  systemctl --user disable --now merovane-worker.service\n"},
      {{"uninstall"}, 70, "", "\n  sudo apt remove merovane-worker\n"},
      {{"gate", "--member", "m"}, 77, "", "merovaned gate: m: the fleet key opens no shell"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{MEROVANED_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    // The bare case has no arguments, so args[0] may not be read for it.
    std::string what = c.args.empty() ? "(bare)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << r.err;
    // An empty expectation means that the stream is not looked at, not that it must be empty.
    // Silence on stderr is demanded only when the status is 0.
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << r.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << r.err;
    }
    if (c.status == 0) {
      EXPECT_TRUE(r.err.empty()) << what;
    }
  }
}

// The help a person reads: the program named in every usage line, and none of the words only the
// system's own developers know.
TEST(CommandLineProgram, HelpSpeaksTheUsersWords) {
  // Each verb is asked in both forms, "help pause" and "pause --help", which with the two general
  // calls makes 26 runs for 12 verbs. The verbs are listed by hand, so a new one is covered only
  // once it is added here.
  std::vector<std::vector<std::string>> asks = {{"--help"}, {"help"}};
  for (const char* v : {"serve", "relay-stdio", "doctor", "presence", "gc", "capacity", "pause",
                        "resume", "status", "wall", "roster", "ceremony"}) {
    asks.push_back({"help", v});
    asks.push_back({v, "--help"});
  }
  for (const auto& ask : asks) {
    std::vector<std::string> argv{MEROVANED_PATH};
    argv.insert(argv.end(), ask.begin(), ask.end());
    const auto r = run(argv);
    const std::string what = ask[0] + (ask.size() > 1 ? " " + ask[1] : "");
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_NE(r.out.find("Usage: merovaned"), std::string::npos) << what << ": " << r.out;
    for (const char* jargon : {"ACC-P7", "knob", "no-sudo law", "quarantine", "(Air)", "UDS",
                               "durable name"}) {
      EXPECT_EQ(r.out.find(jargon), std::string::npos) << what << ": " << jargon;
    }
  }
}

TEST(CommandLineProgram, FleetJobSafeguard) {
  TempDir real;  // stands for the user's HOME
  TempDir other;
  const std::string real_home = real.path().string();
  // This is where the program's home lies when only HOME is set. Naming it in MEROVANE_HOME is
  // therefore the same place and must be refused just as leaving the variable out is.
  const std::string own = (real.path() / ".merovane").string();
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::vector<std::string> args;
    // An optional without a value means the variable is absent for the child process, which is not
    // the same as setting it to an empty string; the safeguard cases depend on that difference.
    Env env;
    bool refused;
  };
  // The safeguard goes by the presence of its variable, not its value: empty and "0" refuse just
  // as "1" does, and only an absent one lets pause through in the user's home. A refusal also
  // needs the home to be the user's own, so pause passes with MEROVANE_HOME set to another folder.
  // In the user's home pause, relay-stdio, serve and gate are refused, while status, doctor and
  // exec-shim go through.
  const Case cases[] = {
      {{"pause"}, {{"_MEROVANE_SAFEGUARD", ""}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, true},
      {{"pause"}, {{"_MEROVANE_SAFEGUARD", "0"}, {"HOME", real_home}, {"MEROVANE_HOME", own}}, true},
      {{"pause"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", other.path().string()}}, false},
      {{"pause"}, {{"_MEROVANE_SAFEGUARD", {}}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, false},
      {{"relay-stdio"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, true},
      {{"serve"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, true},
      {{"gate", "--member", "m"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, true},
      {{"status"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, false},
      {{"doctor"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, false},
      {{"exec-shim", "--", "true"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", real_home}, {"MEROVANE_HOME", {}}}, false},
      {{"resume"}, {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", {}}, {"MEROVANE_HOME", {}}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{MEROVANED_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, c.env);
    const std::string refusal = "merovaned " + c.args[0] +
                                ": refused inside a fleet job - a job never touches the machine "
                                "it runs on (give it its own MEROVANE_HOME)";
    // Only the refusal's own words are looked for. A verb that gets past the safeguard may still
    // fail for reasons of its own, so its status is not checked.
    EXPECT_EQ(r.err.find(refusal) != std::string::npos, c.refused) << c.args[0] << ": " << r.err;
    if (c.refused) {
      EXPECT_EQ(r.status, 70);
    }
  }
  // Neither home: the safeguard lets it through and the verb meets the layout error.
  auto r = run({MEROVANED_PATH, "resume"},
               {{"_MEROVANE_SAFEGUARD", "1"}, {"HOME", {}}, {"MEROVANE_HOME", {}}});
  // A refusal ends with 70 too, so the status alone would not tell the two apart; the exact stderr
  // text does.
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err, "merovaned: neither MEROVANE_HOME nor HOME is set in the environment\n");
}

TEST(CommandLineProgram, UninstallNamesTheFoldersTheUserKeeps) {
  // The records of the jobs are not in the home: the text names both folders as this user's
  // environment places them, and nothing on disk is made or removed by asking.
  TempDir user;
  const std::string home = user.path().string();
  // HOME gives both folders unless another variable moves them: XDG_STATE_HOME moves only the
  // records, to its merovane subfolder, while MEROVANE_HOME moves both, with the records in its
  // state subfolder. With none of them set the text falls back to paths written with ~ instead of
  // failing. Each expected text spans two lines, so it also fixes their order and that nothing
  // stands between them.
  const struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::string folders;
  } cases[] = {
      {"the usual layout",
       {{"HOME", home}, {"MEROVANE_HOME", {}}, {"XDG_STATE_HOME", {}}},
       "\n  " + home + "/.merovane: the configuration, the owner's switch, the members book\n"
       "  " + home + "/.local/state/merovane: your jobs' records and output, the workspaces,"},
      {"a state base of its own",
       {{"HOME", home}, {"MEROVANE_HOME", {}}, {"XDG_STATE_HOME", home + "/st"}},
       "\n  " + home + "/.merovane: the configuration,"
       " the owner's switch, the members book\n  " + home + "/st/merovane: your jobs' records"},
      {"a home of its own",
       {{"HOME", home}, {"MEROVANE_HOME", home + "/h"}, {"XDG_STATE_HOME", {}}},
       "\n  " + home + "/h: the configuration, the owner's switch, the members book\n"
       "  " + home + "/h/state: your jobs' records"},
      {"no home at all",
       {{"HOME", {}}, {"MEROVANE_HOME", {}}, {"XDG_STATE_HOME", {}}},
       "\n  ~/.merovane: the configuration, the owner's switch, the members book\n"
       "  ~/.local/state/merovane: your jobs' records"},
  };
  for (const auto& c : cases) {
    auto r = run({MEROVANED_PATH, "uninstall"}, c.env);
    EXPECT_EQ(r.status, 70) << c.what;
    EXPECT_NE(r.err.find(c.folders), std::string::npos) << c.what << ":\n" << r.err;
  }
  // The first three cases place their folders under this directory, so a folder created by merely
  // asking would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(user.path()));
}

}  // namespace
}  // namespace merovane::testing
