// The coordinator's unit the package ships is the one `install` writes for the program in the
// package's bin/, except that its output goes to the journal: the package cannot know the
// user's home, where `install` sends the log files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "coord/service_manager.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

std::string without_output_lines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("StandardOutput=", 0) == 0 || line.rfind("StandardError=", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

TEST(PackagedUnitsTest, CoordinatorUnitIsTheOneInstallWritesLoggingToTheJournal) {
  const std::string shipped = merovane::testing::slurp(
      std::string(MEROVANE_SOURCE_DIR) + "/packaging/com.tarmund.merovane.coordinator.service.in");
  ASSERT_FALSE(shipped.empty());
  const std::string written =
      systemd_unit_text("@MEROVANE_BIN_DIR@/merovane-coordinator", "/home/u/Library/Logs/Merovane");
  EXPECT_NE(written, without_output_lines(written)) << "install's unit names its log files";
  EXPECT_EQ(shipped, without_output_lines(written));
}

}  // namespace
}  // namespace merovane::coord
