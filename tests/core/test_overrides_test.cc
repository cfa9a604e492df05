/*
 * Checks how environment variables act as overrides: read as raw text, as an unsigned number and
 * as milliseconds with a fallback, and as the one switch that permits simulations. Both tests
 * write the process environment and read it back through the functions under test. The environment
 * is shared by the whole process, so each test ends by putting its variable back: the probe is
 * unset, the simulation switch gets its earlier value.
 */
#include "core/test_overrides.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace merovane::core {
namespace {

using namespace std::chrono_literals;

/// A variable of this test's own, so no override of the programs is touched.
constexpr const char* kProbeVar = "MEROVANE_TEST_OVERRIDE_PROBE";

void set_probe(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(kProbeVar, value->c_str(), 1);
  } else {
    ::unsetenv(kProbeVar);
  }
}

TEST(TestOverrides, MillisecondsTakeAPlainNumberElseTheFallback) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> number;
    std::chrono::milliseconds ms;
  };
  // An empty string counts as set for the text reader but gives no number, so the milliseconds
  // fall back to 777. 1000000000001 still reads as a number, and only the milliseconds reader
  // turns it down.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 777ms},
      {"250", 250, 250ms},
      {"+250", 250, 250ms},
      {"0", 0, 0ms},
      {"", std::nullopt, 777ms},
      {"+", std::nullopt, 777ms},
      {"-1", std::nullopt, 777ms},
      {"5s", std::nullopt, 777ms},
      {" 5", std::nullopt, 777ms},
      {"1000000000000", 1000000000000, 1000000000000ms},
      // Past the cap: a timer's deadline would overflow.
      {"1000000000001", 1000000000001, 777ms},
      {"99999999999999999999", std::nullopt, 777ms},
  };
  for (const auto& c : cases) {
    set_probe(c.text);
    const std::string shown = c.text.value_or("(unset)");
    EXPECT_EQ(test_override_text(kProbeVar).has_value(), c.text.has_value()) << shown;
    EXPECT_EQ(test_override_number(kProbeVar), c.number) << shown;
    EXPECT_EQ(test_override_ms(kProbeVar, 777ms), c.ms) << shown;
  }
  set_probe(std::nullopt);
}

TEST(TestOverrides, SimulationsOnlyForExactlyOne) {
  // getenv points into the environment, and a later setenv may change or free that memory, so the
  // value is copied into a string before the loop overwrites it.
  const char* before = std::getenv(test_env::kAllowSimulate);
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {std::nullopt, false}, {"", false}, {"0", false},
      {"yes", false}, {" 1", false}, {"1 ", false}, {"+1", false}};
  for (const auto& [text, allowed] : cases) {
    if (text) {
      ::setenv(test_env::kAllowSimulate, text->c_str(), 1);
    } else {
      ::unsetenv(test_env::kAllowSimulate);
    }
    EXPECT_EQ(simulations_allowed(), allowed) << text.value_or("(unset)");
  }
  if (saved) {
    ::setenv(test_env::kAllowSimulate, saved->c_str(), 1);
  } else {
    ::unsetenv(test_env::kAllowSimulate);
  }
}

}  // namespace
}  // namespace merovane::core
