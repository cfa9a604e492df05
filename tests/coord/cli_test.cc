// The coordinator's command line: verbs, help, version and the statuses of usage errors.
#include "coord/cli.h"

#include <gtest/gtest.h>

#include "core/build.h"

namespace merovane::coord {
namespace {

// Each row passes through parse_command_line alone, and the checks are EXPECTs, so one failing row
// does not hide the rows after it.
TEST(CoordCliTest, Table) {
  struct Case {
    std::vector<std::string> args;
    // Empty both for usage errors and for help or version; status tells the two apart. A valid
    // verb does not survive a bad rest: "serve --now" expects no verb and 64.
    std::optional<Verb> verb;
    int status;
    // A fragment to be found, not the whole text. An empty string is found at position 0 of any
    // text, so "" checks nothing here, nor in err_has.
    const char* out_has;
    const char* err_has;
  };
  // One row holds one fragment per stream, so "--help" is repeated to check several parts of the
  // same text.
  const Case cases[] = {
      {{"merovane-coordinator"}, std::nullopt, 64, "",
       "a subcommand is required but one was not provided"},
      {{"merovane-coordinator", "serve"}, Verb::serve, 0, "", ""},
      {{"merovane-coordinator", "install"}, Verb::install, 0, "", ""},
      {{"merovane-coordinator", "uninstall"}, Verb::uninstall, 0, "", ""},
      {{"merovane-coordinator", "mirror"}, std::nullopt, 64, "", "mirror"},
      {{"merovane-coordinator", "--frobnicate"}, std::nullopt, 64, "", "--frobnicate"},
      {{"merovane-coordinator", "serve", "--now"}, std::nullopt, 64, "", "--now"},
      {{"merovane-coordinator", "serve", "install"}, std::nullopt, 64, "", ""},
      {{"merovane-coordinator", "--help"}, std::nullopt, 0,
       "Merovane coordinator - the read-only fleet mirror", ""},
      {{"merovane-coordinator", "-h"}, std::nullopt, 0,
       "Run the mirror (entry point of its systemd user unit)", ""},
      {{"merovane-coordinator", "--help"}, std::nullopt, 0,
       "com.tarmund.merovane.coordinator.service) on THIS machine", ""},
      {{"merovane-coordinator", "--help"}, std::nullopt, 0, "Remove the mirror's systemd user unit",
       ""},
      {{"merovane-coordinator", "serve", "--help"}, std::nullopt, 0, "serve", ""},
      {{"merovane-coordinator", "--version"}, std::nullopt, 0, "merovane-coordinator ", ""},
      {{"merovane-coordinator", "-V"}, std::nullopt, 0, "merovane-coordinator ", ""},
  };
  for (const auto& c : cases) {
    // The first row has no args[1], hence the size check. Rows that share a first argument share
    // this label: "serve" and "serve --now" both show as "serve".
    const std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
    CliOutcome o = parse_command_line(c.args);
    EXPECT_EQ(o.verb, c.verb) << what;
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << what << ": " << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << what << ": " << o.err;
    // A usage error must leave out empty, which the "" in its row cannot check by itself.
    if (c.status != 0) {
      EXPECT_TRUE(o.out.empty()) << what;
    }
    // Linux has no LaunchAgent and the machine need not be a Mac.
    EXPECT_EQ(o.out.find("LaunchAgent"), std::string::npos) << what;
    EXPECT_EQ(o.out.find("Mac"), std::string::npos) << what;
    EXPECT_EQ(o.out.find("(Air)"), std::string::npos) << what;
  }
}

TEST(CoordCliTest, VersionIsTheProgramNameThenTheBuildText) {
  CliOutcome o = parse_command_line({"merovane-coordinator", "--version"});
  // Equality also fixes the closing newline and rules out extra text, where the table's version
  // rows look only for the name and a space.
  EXPECT_EQ(o.out, "merovane-coordinator " + std::string(core::build::build_id_static()) + "\n");
  // The rollout reads the second word.
  EXPECT_EQ(o.out.substr(o.out.find(' ') + 1), std::string(core::build::build_id_static()) + "\n");
}

}  // namespace
}  // namespace merovane::coord
