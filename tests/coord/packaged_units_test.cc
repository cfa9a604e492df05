// What the package ships to start the programs: the coordinator's unit is byte for byte the one
// `install` writes on Linux for the program in the package's bin/ (its output goes to the
// journal), every unit starts only while its own program is there, and both desktop entries
// stand down once the app is gone, so a purged package leaves nothing that starts or retries.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "coord/service_manager.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

std::string packaged(const std::string& name) {
  return merovane::testing::slurp(std::string(MEROVANE_SOURCE_DIR) + "/packaging/" + name);
}

/// The values of `key` in `text`, one per line that sets it.
std::vector<std::string> values_of(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

TEST(PackagedUnitsTest, CoordinatorUnitIsTheOneInstallWritesLoggingToTheJournal) {
  const std::string shipped = packaged("com.tarmund.merovane.coordinator.service.in");
  ASSERT_FALSE(shipped.empty());
  const std::string written = systemd_unit_text("@MEROVANE_BIN_DIR@/merovane-coordinator");
  EXPECT_EQ(shipped, written);
  EXPECT_TRUE(values_of(written, "StandardOutput").empty()) << written;
  EXPECT_TRUE(values_of(written, "StandardError").empty()) << written;
  // Linux keeps the output in the journal: install makes no log folder.
  EXPECT_EQ(service_log_dir("/home/u"), std::nullopt);

  // Where the platform keeps no journal (the Mac), the output goes to files in the log folder.
  const std::string to_files =
      systemd_unit_text("/Applications/x/merovane-coordinator", "/Users/a/Library/Logs/50% M");
  EXPECT_EQ(values_of(to_files, "StandardOutput"),
            std::vector<std::string>{"append:/Users/a/Library/Logs/50%% M/coordinator.out.log"});
  EXPECT_EQ(values_of(to_files, "StandardError"),
            std::vector<std::string>{"append:/Users/a/Library/Logs/50%% M/coordinator.err.log"});
}

TEST(PackagedUnitsTest, EveryUnitStartsOnlyWhileItsProgramIsThere) {
  struct Unit {
    std::string name;
    std::string text;
    std::string program;
  };
  const Unit units[] = {
      {"packaged worker", packaged("merovane-worker.service.in"), "@MEROVANE_BIN_DIR@/merovaned"},
      {"packaged coordinator", packaged("com.tarmund.merovane.coordinator.service.in"),
       "@MEROVANE_BIN_DIR@/merovane-coordinator"},
      {"written coordinator", systemd_unit_text("/opt/m/bin/merovane-coordinator"),
       "/opt/m/bin/merovane-coordinator"},
      // The condition's value is not quoted; only systemd's specifiers are escaped in it.
      {"written, odd path", systemd_unit_text("/opt/50% \"m\"/bin/merovane-coordinator"),
       "/opt/50%% \"m\"/bin/merovane-coordinator"},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    EXPECT_EQ(values_of(u.text, "ConditionFileIsExecutable"), std::vector<std::string>{u.program})
        << u.text;
    // In [Unit], where systemd reads conditions: before the first other section.
    const auto condition = u.text.find("\nConditionFileIsExecutable=");
    EXPECT_LT(condition, u.text.find("\n[Service]")) << u.text;
    const auto exec = values_of(u.text, "ExecStart");
    ASSERT_EQ(exec.size(), 1u) << u.text;
    EXPECT_EQ(exec[0].rfind("\"", 0), 0u) << u.text;
  }
}

TEST(PackagedUnitsTest, DesktopEntriesStandDownWithoutTheApp) {
  for (const char* name : {"com.tarmund.merovane.menu.agent.desktop",
                           "com.tarmund.merovane.menu.agent-autostart.desktop"}) {
    SCOPED_TRACE(name);
    const std::string text = packaged(name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(values_of(text, "TryExec"), std::vector<std::string>{"MerovaneAgent"}) << text;
    EXPECT_EQ(values_of(text, "Exec"), std::vector<std::string>{"MerovaneAgent"}) << text;
    auto r = merovane::testing::run(
        {"desktop-file-validate", std::string(MEROVANE_SOURCE_DIR) + "/packaging/" + name}, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
}

}  // namespace
}  // namespace merovane::coord
