// `merovane-coordinator install` writes HOME and its own path into a systemd unit, which systemd
// reads line by line: a control character in either would let the value write directives of
// its own. Such an install is refused before anything is written or asked of systemctl.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

using merovane::testing::run;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(InstallUnitValuesTest, ControlCharactersInHomeOrTheProgramPathAreRefused) {
  // What a value would append to the unit's line, were it written unchecked.
  const std::string directive = "ExecStartPre=/bin/touch /tmp/merovane-unit-injected";
  struct Case {
    const char* name;
    std::string home_tail;     // appended to the test's home directory
    std::string program_dir;   // where a copy of the program runs from; empty: the build's
    std::string err_has;       // after "merovane-coordinator install: "
  };
  const Case cases[] = {
      {"a newline in HOME", "/h\n" + directive, "",
       "HOME holds a control character, which cannot be written into the unit file: "},
      {"a carriage return in HOME", "/h\r" + directive, "", "HOME holds a control character"},
      {"an escape in HOME", "/h\x1b[2J", "", "HOME holds a control character"},
      {"a newline in the program's directory", "/h", "bin\n" + directive,
       "the executable's path holds a control character, which cannot be written into the unit "
       "file: "},
      {"a tab in the program's directory", "/h", "bin\tx", "the executable's path holds a control"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string home = tmp.path().string() + c.home_tail;
    fs::create_directories(home);
    fs::create_directories(tmp / "bin");
    fs::create_symlink(FAKE_SYSTEMCTL_PATH, tmp / "bin/systemctl");
    std::string program = COORDINATOR_PATH;
    if (!c.program_dir.empty()) {
      fs::create_directories(tmp / c.program_dir);
      program = (tmp / c.program_dir / "merovane-coordinator").string();
      fs::copy_file(COORDINATOR_PATH, program);
    }
    auto r = run({program, "install"},
                 {{"HOME", home},
                  {"MEROVANE_HOME", (tmp / "m").string()},
                  {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
                  {"FAKE_SYSTEMCTL_DIR", (tmp / "sc").string()},
                  {"MEROVANE_COORD_TEST_TIMING", "fast"},
                  {"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 70) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("merovane-coordinator install: " + c.err_has, 0), 0u)
        << c.name << ": " << r.err;
    // The value is shown, its control characters written out, on the one line of the message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(tmp / "cfg/systemd/user")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "sc/calls.log")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/merovane-unit-injected"));
}

}  // namespace
}  // namespace merovane::coord
