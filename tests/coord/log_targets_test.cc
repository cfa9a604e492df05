// Every log line of the coordinator is reached by a filter on its program name, and by no filter
// on another program's name.
#include "coord/log_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/log/filter.h"

namespace merovane::coord {
namespace {

namespace tel = core::telemetry;

TEST(LogTargetsTest, TheProgramsFilterReachesEveryComponentAndNoOtherDoes) {
  const auto ours = tel::Filter::parse("merovane_coordinator=debug");
  const auto core_only = tel::Filter::parse("merovane_core=debug");
  const auto daemon = tel::Filter::parse("merovaned=debug");
  ASSERT_TRUE(ours && core_only && daemon);
  for (std::string_view target : log_targets::kAll) {
    SCOPED_TRACE(std::string(target));
    EXPECT_TRUE(ours->enabled(tel::Level::Debug, target));
    EXPECT_FALSE(core_only->enabled(tel::Level::Debug, target));
    EXPECT_FALSE(daemon->enabled(tel::Level::Debug, target));
  }
}

// A component that names its own target in a literal escapes the list above: every target text
// in the coordinator's sources begins with the program's name.
TEST(LogTargetsTest, NoCoordinatorSourceLogsUnderAnotherName) {
  const std::regex target_literal("\"(merovane_[a-z_]+(::[a-z_]+)*)\"");
  std::size_t seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(MEROVANE_SOURCE_DIR) / "coord")) {
    const auto ext = entry.path().extension();
    if (ext != ".cc" && ext != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    for (std::sregex_iterator m(body.begin(), body.end(), target_literal), end; m != end; ++m) {
      ++seen;
      EXPECT_TRUE((*m)[1].str().starts_with("merovane_coordinator"))
          << entry.path().filename() << ": " << (*m)[1];
    }
  }
  EXPECT_GE(seen, log_targets::kAll.size());
}

}  // namespace
}  // namespace merovane::coord
