// The tray app's own command line: asked for help, it prints what it is and how it is run, and
// starts nothing (no claim of its single copy, no install of the coordinator, no tray).
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(AgentHelpTest, HelpIsPrintedAndTheAppDoesNotStart) {
  merovane::testing::TempDir tmp;
  fs::create_directories(tmp / "run");
  // A home of the test's own, no display and no coordinator to install: an app that started
  // would run headless until it was ended, and leave its files in this home.
  const merovane::testing::EnvOverrides env = {{"HOME", (tmp / "h").string()},
                                               {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                                               {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
                                               {"DISPLAY", std::nullopt},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"PATH", "/usr/bin:/bin"}};
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = merovane::testing::run({MEROVANE_AGENT_PATH, flag}, env, "/dev/null",
                                    std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("MerovaneAgent - the Merovane tray app")) << r.out;
    EXPECT_NE(r.out.find("\nUsage: MerovaneAgent [--help | --version]"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "h")) << "the app started in the home";
  EXPECT_FALSE(fs::exists(tmp / "cfg")) << "the app started and kept settings";
}

}  // namespace
