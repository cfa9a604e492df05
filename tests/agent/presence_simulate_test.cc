/*
 * Checks how simulated presence signals are let in and how their text is read. The first test sets
 * two environment variables for each case and compares what simulated_signals() returns. The
 * second feeds strings straight to parse_sim_signals() and compares whole Signals values, each
 * built from a common set of defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/presence/simulate.h"

namespace merovane::agent::presence {
namespace {

// Sets or unsets an environment variable for one scope, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the text, because the pointer from getenv may no longer be valid after the change
    // below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty optional means the variable was not set, which is restored differently from a variable
  // set to an empty string.
  std::optional<std::string> old_;
};

TEST(SimulatedSignals, TakenOnlyWhenAllowedIsExactlyOne) {
  struct Case {
    const char* allow;
    const char* signals;
    std::optional<std::string> want;
  };
  // Just the exact text 1 opens the way: no spaces, no leading zero, no word. An empty signal
  // string is still a simulation and differs from an unset one. The byte 0xff is not valid UTF-8,
  // and such a value counts as absent.
  const Case cases[] = {
      {"1", "idle=5", "idle=5"},
      {"1", "", ""},
      {"1", nullptr, std::nullopt},
      {nullptr, "idle=5", std::nullopt},
      {"true", "idle=5", std::nullopt},
      {"01", "idle=5", std::nullopt},
      {" 1", "idle=5", std::nullopt},
      {"1 ", "idle=5", std::nullopt},
      {"", "idle=5", std::nullopt},
      {"1", "idle=\xff", std::nullopt},
      {"\xff", "idle=5", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv allow("MEROVANE_ALLOW_SIMULATE", c.allow);
    ScopedEnv signals("MEROVANE_SIM_SIGNALS", c.signals);
    EXPECT_EQ(simulated_signals(), c.want)
        << (c.allow ? c.allow : "(unset)") << " / " << (c.signals ? c.signals : "(unset)");
  }
}

// What an empty string yields. Cases below name their differences from it.
Signals defaults() {
  Signals s;
  s.input_idle_secs = 100000.0;
  s.console_idle_secs = 100000.0;
  s.memory_level = 1;
  s.cpu_level = 0;
  s.thermal_known = true;
  s.thermal_level = 0;
  s.power = PowerSource::kMains;
  return s;
}

TEST(SimulatedSignals, Grammar) {
  struct Case {
    const char* text;
    Signals (*want)();
  };
  // Entries apply from left to right, so idle, which sets both idle times, overwrites an earlier
  // remote, while a later remote changes the console time alone. Unknown keys are skipped. A
  // malformed number clears an idle, mem or cpu reading, but remote=yes changes nothing. Flags are
  // true for 1 and false for the other values tried. The first equals sign splits an entry, so
  // idle=1=2 has the bad value 1=2. Thermal 300 is above 255 and makes the state unknown, while
  // thermal=2,thermal=x keeps level 2 beside the unknown mark.
  const Case cases[] = {
      {"", [] { return defaults(); }},
      {"nonsense,,=,foo=bar,IDLE=3,idle", [] { return defaults(); }},
      {"idle=5", [] { auto s = defaults(); s.input_idle_secs = s.console_idle_secs = 5.0; return s; }},
      {" idle = 7.5 ", [] { auto s = defaults(); s.input_idle_secs = s.console_idle_secs = 7.5; return s; }},
      {"idle=abc", [] { auto s = defaults(); s.input_idle_secs.reset(); s.console_idle_secs.reset(); return s; }},
      {"idle=5,remote=1", [] { auto s = defaults(); s.input_idle_secs = 5.0; s.console_idle_secs = 1.0; return s; }},
      {"remote=1,idle=5", [] { auto s = defaults(); s.input_idle_secs = s.console_idle_secs = 5.0; return s; }},
      {"remote=yes", [] { return defaults(); }},
      {"locked=1,assertion=1", [] { auto s = defaults(); s.locked = s.assertion = true; return s; }},
      {"locked=1,locked=0,assertion=1,assertion=true", [] { return defaults(); }},
      {"ac=0", [] { auto s = defaults(); s.power = PowerSource::kBattery; return s; }},
      {"ac=0,ac=1", [] { return defaults(); }},
      {"mem=x", [] { auto s = defaults(); s.memory_level.reset(); return s; }},
      {"mem=+4,cpu=2", [] { auto s = defaults(); s.memory_level = 4; s.cpu_level = 2; return s; }},
      {"cpu=-1", [] { auto s = defaults(); s.cpu_level.reset(); return s; }},
      {"cpu=", [] { auto s = defaults(); s.cpu_level.reset(); return s; }},
      {"thermal=255", [] { auto s = defaults(); s.thermal_level = 255; return s; }},
      {"thermal=300", [] { auto s = defaults(); s.thermal_known = false; return s; }},
      {"thermal=2,thermal=x", [] { auto s = defaults(); s.thermal_known = false; s.thermal_level = 2; return s; }},
      {"a=b=c,idle=1=2", [] { auto s = defaults(); s.input_idle_secs.reset(); s.console_idle_secs.reset(); return s; }},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sim_signals(c.text), c.want()) << c.text;
}

}  // namespace
}  // namespace merovane::agent::presence
