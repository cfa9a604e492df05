/*
 * Feeds word lists to the daemon's command-line parser and checks the outcome, without running a
 * verb. An outcome holds either a parsed command in cli, or a status with text for standard output
 * or standard error. The tests go from statuses and help text, through the values that verbs
 * carry, to exec-shim, which must hand another program's words on unchanged. Help wording is
 * matched by substring, so rewording it can fail tests here.
 */
#include "agent/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace merovane::agent {
namespace {

// Puts the program name in front, as in a real argument vector, so the cases list only what
// follows it. The vector is taken by value, so the insertion leaves the caller's words alone.
ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "merovaned");
  return parse_command_line(words);
}

TEST(CommandLine, StatusesOfHelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool to_stdout;
  };
  // 64 is EX_USAGE of sysexits.h. The OPEN row holds actions to their exact case, and the last row
  // refuses a surplus word after a verb that takes none.
  const Case cases[] = {
      {{}, 64, false},
      {{"--help"}, 0, true},
      {{"-h"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "pause"}, 0, true},
      {{"-V"}, 0, true},
      {{"--version"}, 0, true},
      {{"frobnicate"}, 64, false},
      {{"pause", "--later"}, 64, false},
      {{"wall", "OPEN", "--member", "m"}, 64, false},
      {{"wall", "open"}, 64, false},
      {{"ceremony", "grab", "--principal", "p"}, 64, false},
      {{"ceremony", "take"}, 64, false},
      {{"exec-shim"}, 64, false},
      {{"gate"}, 64, false},
      {{"status", "extra"}, 64, false},
  };
  for (const auto& c : cases) {
    auto out = parse(c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    // Help and version leave cli empty too, so status 0 alone does not mean that there is a verb
    // to run.
    EXPECT_FALSE(out.cli.has_value()) << joined;
    EXPECT_EQ(out.status, c.status) << joined;
    EXPECT_EQ(!out.out.empty(), c.to_stdout) << joined;
    EXPECT_EQ(!out.err.empty(), !c.to_stdout) << joined;
  }
}

TEST(CommandLine, VersionNamesTheProgram) {
  auto out = parse({"-V"});
  EXPECT_EQ(out.out, "merovaned " + version_text() + "\n");
  EXPECT_EQ(parse({"--version"}).out, out.out);
}

TEST(CommandLine, HelpListsVerbsButHidesGateAndExecShim) {
  auto out = parse({"--help"});
  for (const char* verb : {"serve", "relay-stdio", "doctor", "uninstall", "presence", "gc",
                           "capacity", "pause", "resume", "status", "wall", "roster", "ceremony"}) {
    // The blanks on both sides match the verb as an entry of the list, not as a word within a
    // description.
    EXPECT_NE(out.out.find(std::string("  ") + verb + " "), std::string::npos) << verb;
  }
  // The trailing blank lets longer words such as "gated" pass, but any word ending in "gate"
  // before a blank would fail this.
  EXPECT_EQ(out.out.find("gate "), std::string::npos);
  EXPECT_EQ(out.out.find("exec-shim"), std::string::npos);
  auto bare = parse({});
  EXPECT_NE(bare.err.find("relay-stdio"), std::string::npos);
  EXPECT_EQ(parse({"help"}).out, out.out);
  EXPECT_NE(parse({"help", "pause"}).out.find("DURATION"), std::string::npos);
}

// Each verb's help shows the forms its argument takes in the words the verb answers with, and
// every option of a verb says what it does.
TEST(CommandLine, VerbHelpNamesTheFormsAndDescribesEveryOption) {
  struct Case {
    const char* verb;
    std::vector<std::string> words;  ///< each must appear in the verb's help
  };
  // A verb with no words listed still goes through the check of its option lines below.
  const Case cases[] = {
      {"gc", {"on | off", "disk_floor_gb=N", "disk_target_gb=N", "self_cap_gb=N", "25 to 5000"}},
      {"capacity", {"slots=N", "1 to 16", "slots=4"}},
      {"pause", {"--now", "stop the jobs already running"}},
      {"status", {"--porcelain", "key=value"}},
      {"gate", {"--member", "The member"}},
      {"wall", {"--member", "The member", "forced command", "open (drop", "close (put"}},
      {"roster", {"add=<name>:<air_id>", "drop=<air_id>", "forget=<name>", "omit to list"}},
      {"ceremony",
       {"--principal", "replacing of this worker's daemon", "take, refresh or release"}},
      {"serve", {}},
      {"relay-stdio", {}},
      {"doctor", {}},
      {"uninstall", {}},
      {"presence", {}},
      {"resume", {}},
  };
  for (const auto& c : cases) {
    const std::string help = parse({"help", c.verb}).out;
    for (const auto& w : c.words) EXPECT_NE(help.find(w), std::string::npos) << c.verb << ": " << w;
    // An option or positional line is its words, then its description after two blanks or
    // more, on that line or (after long words) on the next one.
    std::istringstream lines(help);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    bool in_list = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string& line = all[i];
      if (line == "Positionals:" || line == "Options:") {
        in_list = true;
        continue;
      }
      if (line.empty()) in_list = false;
      const auto first = line.find_first_not_of(' ');
      // Entries are indented by exactly two blanks; deeper lines continue the entry above and are
      // not judged by themselves.
      if (!in_list || first != 2) continue;
      // In "  --now  stop", first is 2, gap is 7 and the description starts at 9. Blanks at the
      // end of a line do not count as a description.
      const auto gap = line.find("  ", first);
      bool described =
          gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos;
      // For a blank next line find_first_not_of gives npos, which is also greater than 2, so the
      // assignment below has to rule that out.
      if (!described && i + 1 < all.size() && all[i + 1].find_first_not_of(' ') > 2) {
        described = all[i + 1].find_first_not_of(' ') != std::string::npos;
      }
      EXPECT_TRUE(described) << c.verb << ": " << line;
    }
  }
}

TEST(CommandLine, WallListsItsValuesOnABadAction) {
  auto out = parse({"wall", "OPEN", "--member", "m"});
  // The search is case-sensitive: an echo of the rejected OPEN does not satisfy it, only the
  // accepted value does.
  EXPECT_NE(out.err.find("open"), std::string::npos);
  EXPECT_NE(out.err.find("close"), std::string::npos);
}

TEST(CommandLine, VerbsAndTheirValues) {
  auto pause = parse({"pause", "30m", "--now"});
  ASSERT_TRUE(pause.cli);
  EXPECT_EQ(pause.cli->verb, Verb::pause);
  // The duration stays text at this stage; parsing the command line does not turn it into a
  // number.
  EXPECT_EQ(pause.cli->arg, "30m");
  EXPECT_TRUE(pause.cli->now);

  auto status = parse({"status", "--porcelain"});
  ASSERT_TRUE(status.cli);
  EXPECT_TRUE(status.cli->porcelain);

  auto gate = parse({"gate", "--member", "alice"});
  ASSERT_TRUE(gate.cli);
  EXPECT_EQ(gate.cli->verb, Verb::gate);
  EXPECT_EQ(gate.cli->member, "alice");

  auto cer = parse({"ceremony", "refresh", "--principal", "abcdef01"});
  ASSERT_TRUE(cer.cli);
  EXPECT_EQ(cer.cli->action, "refresh");
  EXPECT_FALSE(cer.cli->host.has_value());

  auto relay = parse({"relay-stdio"});
  ASSERT_TRUE(relay.cli);
  EXPECT_EQ(relay.cli->verb, Verb::relay_stdio);
  EXPECT_EQ(verb_text(relay.cli->verb), "relay-stdio");
}

TEST(CommandLine, ExecShimTakesEveryWordFromTheFirstOn) {
  auto out = parse({"exec-shim", "--", "/bin/sh", "-c", "echo hi", "-x"});
  ASSERT_TRUE(out.cli) << out.err;
  // The first "--" is dropped, and "-x" after it belongs to the command although it looks like an
  // option.
  EXPECT_EQ(out.cli->argv, (std::vector<std::string>{"/bin/sh", "-c", "echo hi", "-x"}));
  EXPECT_FALSE(out.cli->prepare);

  auto prep = parse({"exec-shim", "--prepare", "/j/prepare.json", "--", "make", "-j4"});
  ASSERT_TRUE(prep.cli) << prep.err;
  EXPECT_EQ(prep.cli->prepare, "/j/prepare.json");
  EXPECT_EQ(prep.cli->argv, (std::vector<std::string>{"make", "-j4"}));

  // Without "--", the first word that is not an option starts the command, so "--release" goes to
  // cargo.
  auto bare = parse({"exec-shim", "cargo", "--release"});
  ASSERT_TRUE(bare.cli) << bare.err;
  EXPECT_EQ(bare.cli->argv, (std::vector<std::string>{"cargo", "--release"}));
  EXPECT_FALSE(bare.cli->umask);
  EXPECT_FALSE(bare.cli->replace);

  auto masked = parse({"exec-shim", "--umask", "0027", "--replace", "--prepare", "/j/p.json", "--",
                       "make", "--umask", "7"});
  ASSERT_TRUE(masked.cli) << masked.err;
  // The value is read as octal: 0027 gives 23 in decimal. The later "--umask 7" stands after "--",
  // so it stays in argv and does not replace it.
  EXPECT_EQ(masked.cli->umask, std::optional<mode_t>(027));
  EXPECT_TRUE(masked.cli->replace);
  EXPECT_EQ(masked.cli->prepare, "/j/p.json");
  EXPECT_EQ(masked.cli->argv, (std::vector<std::string>{"make", "--umask", "7"}));
}

TEST(CommandLine, ExecShimTakesOnlyAnOctalUmaskUpTo0777) {
  // 1000 is octal for 512, one past 0777. 00022 would be in range by value, so its five digits
  // alone must get it refused. Signs, blanks and a trailing newline, which strtol would let
  // through, are refused as well.
  for (const char* bad : {"", "8", "0800", "1000", "00022", "-22", "+22", " 22", "0x12", "22\n"}) {
    auto out = parse({"exec-shim", "--umask", bad, "--", "true"});
    EXPECT_FALSE(out.cli) << bad;
    EXPECT_EQ(out.status, 64) << bad;
    EXPECT_NE(out.err.find("invalid umask"), std::string::npos) << bad << ": " << out.err;
  }
  EXPECT_EQ(parse({"exec-shim", "--umask", "--", "true"}).status, 64);
}

TEST(CommandLine, ValuesThatAreNotTextAreUsageErrors) {
  // The byte 0xff never occurs in UTF-8.
  auto out = parse({"roster", "add=\xff"});
  EXPECT_FALSE(out.cli);
  EXPECT_EQ(out.status, 64);
}

}  // namespace
}  // namespace merovane::agent
