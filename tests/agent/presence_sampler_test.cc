/*
 * Drives the real sampler loop on its own thread at a 2 ms tick and checks what it publishes and
 * logs. Each test builds a SamplerEnv whose callbacks supply knobs and, where needed, a clock, a
 * veto or a throw-away root directory, then polls the watch receiver until the published state
 * fits a predicate. The callbacks run on the sampler thread while the test changes their data, so
 * that data is guarded by a mutex and must outlive the sampler. The loop ends when its last
 * receiver is gone, and tests that count log lines wait for that end before counting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/presence/sampler.h"
#include "core/log/capture.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::presence {
namespace {

namespace fs = std::filesystem;
namespace tel = core::telemetry;
using namespace std::chrono_literals;
using Knobs = tl::expected<PresenceSection, std::string>;

// Upper bound for a wait, not a pause: a passing check returns as soon as its condition holds, and
// a failing one takes the full 20 s.
constexpr auto kDeadline = 20s;

PresenceSection knobs_with(PresencePolicy policy) {
  PresenceSection k;
  k.policy = policy;
  return k;
}

// Knobs handed to the sampler one load at a time, changeable while it runs.
class KnobSource {
 public:
  explicit KnobSource(Knobs first) : current_(std::move(first)) {}
  // The running sampler sees the new knobs at its next load, so a caller has to poll for the
  // effect instead of checking at once.
  void set(Knobs next) {
    std::lock_guard lock(mu_);
    current_ = std::move(next);
  }
  // The returned function holds a bare pointer to this object. Declare the source before the
  // sampler, so that the sampler is destroyed, and its thread finished, first.
  std::function<Knobs()> loader() {
    return [this] {
      std::lock_guard lock(mu_);
      ++loads_;
      return current_;
    };
  }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  // Guards both fields below, as the loader runs on the sampler thread while the test calls set().
  std::mutex mu_;
  Knobs current_;
  int loads_ = 0;
};

// Without a clock reading no reserved window applies, so tests about windows replace this
// callback. The 2 ms tick makes ten ticks last about 20 ms.
SamplerEnv fast_env(std::function<Knobs()> load) {
  SamplerEnv env;
  env.load_knobs = std::move(load);
  env.clock = [] { return std::optional<host::OwnerClock>(); };
  env.tick = 2ms;
  return env;
}

// Polls until `pred` holds for the published state, or the deadline passes.
bool eventually(const PresenceReceiver& rx, const std::function<bool(const PresenceState&)>& pred) {
  // The steady clock keeps the deadline right even if the system time is changed during the test.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  std::uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (pred(rx.get())) return true;
    // Passing the returned version back in makes the next wait look for something newer. The 50 ms
    // limit matters for predicates that also read a load counter or the log: they are checked
    // again even when nothing new is published.
    seen = rx.wait_newer(seen, 50ms);
  }
  // One last look, for a state that arrived during the final wait.
  return pred(rx.get());
}

// Runs the sampler loop on a thread the test owns, so that it can see the loop end.
class OwnedSampler {
 public:
  OwnedSampler(std::optional<std::string> sim, PresenceSection knobs, SamplerEnv env) {
    auto [tx, rx] = core::sync::make_watch(initial_presence_state());
    rx_.emplace(std::move(rx));
    // The async policy is required: a deferred task would not start until someone waited for it,
    // and nothing would be published. The lambda is mutable because it moves its captures on into
    // the loop.
    done_ = std::async(std::launch::async, [tx = std::move(tx), knobs = std::move(knobs),
                                            sim = std::move(sim), env = std::move(env)]() mutable {
      sampler_loop(std::move(tx), std::move(knobs), std::move(sim), std::move(env));
    });
  }
  ~OwnedSampler() {
    // The receiver has to go before the wait. The loop runs as long as a receiver is left, so
    // waiting first would hang, and so would a copy of the receiver that outlives this object.
    rx_.reset();
    if (done_.valid()) done_.wait();
  }
  // Not to be called after drop_receiver(), which empties the optional dereferenced here.
  PresenceReceiver& rx() { return *rx_; }
  void drop_receiver() { rx_.reset(); }
  // A limit of 0 ms just asks whether the loop has already returned.
  bool ended_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  /// Drops the receiver and tells whether the loop then ended within the deadline.
  bool drop_and_wait_end() {
    drop_receiver();
    return ended_within(kDeadline);
  }

 private:
  std::optional<PresenceReceiver> rx_;
  std::future<void> done_;
};

TEST(PresenceSampler, PublishesWarmingUpFirstThenSamples) {
  // The first knob load waits for the test, so the initial value is certainly seen first.
  std::promise<void> release;
  // A shared future can be copied, which std::function demands of the lambda holding it. It can
  // also be waited on again, so loads after the release return at once.
  auto released = release.get_future().share();
  SamplerEnv env = fast_env([released] {
    released.wait();
    return Knobs(PresenceSection{});
  });
  auto rx = spawn_sampler("idle=1000", PresenceSection{}, std::move(env));
  ASSERT_TRUE(rx.has_value());
  PresenceState first = rx->get();
  EXPECT_EQ(first, initial_presence_state());
  EXPECT_FALSE(first.sampled);
  EXPECT_EQ(first.verdict.reasons, std::vector<std::string>{"signals warming up"});
  // Until a first sample exists the gate is shut, so a machine that has not been measured is never
  // offered.
  EXPECT_TRUE(first.verdict.hard_gate);

  release.set_value();
  ASSERT_TRUE(eventually(*rx, [](const PresenceState& s) { return s.sampled; }));
  PresenceState now = rx->get();
  EXPECT_TRUE(now.verdict.claimable);
  EXPECT_FALSE(now.verdict.hard_gate);
  // 1000 s idle is past the 300 s of quiet the default policy asks for, hence claimable above.
  EXPECT_EQ(now.signals.input_idle_secs, 1000.0);
}

TEST(PresenceSampler, PicksUpChangedPolicyWithinReloadPeriod) {
  KnobSource source(knobs_with(PresencePolicy::Auto));
  OwnedSampler sampler("idle=30", knobs_with(PresencePolicy::Auto), fast_env(source.loader()));
  // Auto with 30 s of quiet falls short of 300 s. Seeing this refusal first proves that the later
  // change comes from the reloaded knobs.
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.sampled &&
           s.verdict.reasons == std::vector<std::string>{"quiet 30s of 300s needed - claiming soon"};
  }));
  source.set(knobs_with(PresencePolicy::Share));
  // Share does not ask for quiet time, so the same 30 s are now enough and no reason is left.
  EXPECT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.verdict.claimable && s.verdict.reasons.empty();
  }));
  // claim_after_secs reloads too: a quiet time of 20 s is raised to 300.
  PresenceSection k = knobs_with(PresencePolicy::Strict);
  // 30 s idle would satisfy a limit of 20 s, so the refusal that follows, naming 300 s, shows that
  // the lower limit was applied.
  k.claim_after_secs = 20;
  source.set(k);
  EXPECT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return !s.verdict.claimable &&
           s.verdict.reasons == std::vector<std::string>{"quiet 30s of 300s needed - claiming soon"};
  }));
  k.policy = PresencePolicy::Ignore;
  source.set(k);
  // Still 30 s idle and the same short limit: the policy alone turns the refusal into a claim.
  EXPECT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.verdict.claimable; }));
}

struct LogLine {
  std::string level, message, error;
};

// Keeps the captured order, which the tests compare by index. The capture must be in JSON mode,
// since parse() throws on other text. A missing field becomes an empty string, so lines without an
// error can be read too.
std::vector<LogLine> sampler_lines(const tel::ScopedCapture& cap) {
  std::vector<LogLine> out;
  for (const auto& line : cap.lines()) {
    auto j = nlohmann::json::parse(line);
    if (j.value("target", "") != "merovaned::serve") continue;
    out.push_back({j.value("level", ""), j.value("message", ""), j.value("error", "")});
  }
  return out;
}

TEST(PresenceSampler, LogsBrokenConfigOncePerErrorAndRecoveryOnce) {
  tel::ScopedCapture cap("trace", /*json=*/true);
  // Every load takes the next answer of the script; the last one repeats.
  std::mutex mu;
  // Walk through the answers: share is fine, the first A warns and its two repeats stay silent,
  // the first B warns because the text differs, and its repeat is silent. The first auto reports
  // recovery, the next B warns again, the following auto reports recovery and the last is silent.
  // That makes five lines.
  std::deque<Knobs> script = {
      knobs_with(PresencePolicy::Share),
      tl::unexpected(std::string("cannot parse config.toml: A")),
      tl::unexpected(std::string("cannot parse config.toml: A")),
      tl::unexpected(std::string("cannot parse config.toml: A")),
      tl::unexpected(std::string("cannot parse config.toml: B")),
      tl::unexpected(std::string("cannot parse config.toml: B")),
      knobs_with(PresencePolicy::Auto),
      tl::unexpected(std::string("cannot parse config.toml: B")),
      knobs_with(PresencePolicy::Auto),
      knobs_with(PresencePolicy::Auto),
  };
  int loads = 0;
  SamplerEnv env = fast_env([&]() -> Knobs {
    std::lock_guard lock(mu);
    ++loads;
    Knobs k = script.front();
    // The last answer is never removed, so front() stays valid however many loads follow.
    if (script.size() > 1) script.pop_front();
    return k;
  });
  {
    // The starting knobs are auto, which would refuse at 30 s idle. A claimable state therefore
    // has to come from the share answer.
    OwnedSampler sampler("idle=30", knobs_with(PresencePolicy::Auto), std::move(env));
    // While the file is broken the last good knobs (share) stay in force.
    ASSERT_TRUE(eventually(sampler.rx(), [&](const PresenceState& s) {
      std::lock_guard lock(mu);
      // Answer 1 is share and answer 7 is auto. The state was read before this count, so with 2 to
      // 5 loads done it cannot yet come from the auto knobs.
      if (s.sampled && loads >= 2 && loads <= 5) {
        EXPECT_TRUE(s.verdict.claimable);
      }
      // Two loads past the ten scripted answers, so a recovery line repeated on each good load
      // would show up in the count.
      return loads >= 12;
    }));
    // Ends the thread before the log is read, so that no line can still be added.
    EXPECT_TRUE(sampler.drop_and_wait_end());
  }
  auto lines = sampler_lines(cap);
  ASSERT_EQ(lines.size(), 5u);
  const char* kBroken = "config unreadable - holding last good presence knobs";
  const char* kBack = "config readable again - presence knobs live";
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, kBroken);
  EXPECT_EQ(lines[0].error, "cannot parse config.toml: A");
  EXPECT_EQ(lines[1].message, kBroken);
  EXPECT_EQ(lines[1].error, "cannot parse config.toml: B");
  EXPECT_EQ(lines[2].level, "INFO");
  EXPECT_EQ(lines[2].message, kBack);
  EXPECT_EQ(lines[3].message, kBroken);  // a failure after a recovery is news again
  EXPECT_EQ(lines[3].error, "cannot parse config.toml: B");
  EXPECT_EQ(lines[4].message, kBack);
}

TEST(PresenceSampler, EndsWhenItsReceiverIsGone) {
  KnobSource source(PresenceSection{});
  OwnedSampler sampler("", PresenceSection{}, fast_env(source.loader()));
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.sampled; }));
  {
    // While any receiver is left the sampler goes on publishing.
    PresenceReceiver copy = sampler.rx();
    sampler.drop_receiver();
    // Taken after the other receiver was dropped, so a higher version must have been published
    // with this copy as the last receiver. The simulated signals are fixed, so unchanged readings
    // are expected to be published too.
    std::uint64_t seen = copy.version();
    EXPECT_GT(copy.wait_newer(seen, kDeadline), seen);
    EXPECT_FALSE(sampler.ended_within(0ms));
  }
  // The copy went out of scope with the block above, and now the loop has nobody left to publish
  // to.
  EXPECT_TRUE(sampler.ended_within(kDeadline));
}

TEST(PresenceSampler, ReservedWindowsFromTheOwnersClock) {
  struct Case {
    const char* name;
    std::vector<ReservedWindow> windows;
    std::optional<host::OwnerClock> clock;
    std::vector<std::string> reasons;
  };
  // Crosses midnight: from minute 1320 of one day to minute 360 of the next.
  const std::vector<ReservedWindow> night = {{"daily", "22:00 - 06:00", "night"}};
  // The clock is a weekday and the minute of the day, with 6 matching "sat". The start minute
  // belongs to the window and the end minute does not: 5:59 is minute 359 and reserved, 6:00 is
  // minute 360 and free, 21:59 is minute 1319 and still free. Equal start and end make an empty
  // window, not a whole day. Without a clock reading no window holds.
  const Case cases[] = {
      {"late evening", night, host::OwnerClock{3, 23 * 60 + 30},
       {"reserved window (night) - not claiming"}},
      {"early morning", night, host::OwnerClock{4, 5 * 60 + 59},
       {"reserved window (night) - not claiming"}},
      {"window ends", night, host::OwnerClock{4, 6 * 60}, {}},
      {"before it starts", night, host::OwnerClock{4, 21 * 60 + 59}, {}},
      {"start equals end", {{"daily", "09:00-09:00", "never"}}, host::OwnerClock{1, 9 * 60}, {}},
      {"no reason", {{"sat", "10:00-12:00", std::nullopt}}, host::OwnerClock{6, 10 * 60},
       {"reserved window (owner's hours) - not claiming"}},
      {"first match wins",
       {{"weekends", "0:00-23:59", "weekend"}, {"sat", "10:00-12:00", "saturday"}},
       host::OwnerClock{6, 11 * 60}, {"reserved window (weekend) - not claiming"}},
      {"clock unreadable", night, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceSection k;
    k.reserved = c.windows;
    SamplerEnv env = fast_env([k] { return Knobs(k); });
    env.clock = [clock = c.clock] { return clock; };
    // 1000 s idle passes the quiet check, so a reserved window is the one thing in these cases
    // that can give a reason.
    OwnedSampler sampler("idle=1000", k, std::move(env));
    ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.sampled; }));
    EXPECT_EQ(sampler.rx().get().verdict.reasons, c.reasons);
  }
}

TEST(PresenceSampler, WindowLapsesWithTheClockAndIgnoreSkipsIt) {
  std::mutex mu;
  // Read by the sampler thread through a reference, so changes below take the lock, and the
  // variable is declared before the sampler.
  std::optional<host::OwnerClock> clock = host::OwnerClock{1, 9 * 60};
  PresenceSection k;
  k.reserved = std::vector<ReservedWindow>{{"weekdays", "9:00-17:00", "work"}};
  KnobSource source(k);
  SamplerEnv env = fast_env(source.loader());
  env.clock = [&] {
    std::lock_guard lock(mu);
    return clock;
  };
  OwnedSampler sampler("idle=1000", k, std::move(env));
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.verdict.reasons == std::vector<std::string>{"reserved window (work) - not claiming"};
  }));
  {
    std::lock_guard lock(mu);
    // 17:00 is the end minute, already outside the window.
    clock = host::OwnerClock{1, 17 * 60};
  }
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.verdict.claimable; }));
  {
    std::lock_guard lock(mu);
    // Noon on the next weekday lies inside 9:00-17:00 again, so the window comes back without a
    // reload.
    clock = host::OwnerClock{2, 12 * 60};
  }
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return !s.verdict.claimable; }));
  // The clock stays at noon, so the window is still open when the claim returns.
  k.policy = PresencePolicy::Ignore;
  source.set(k);
  EXPECT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.verdict.claimable && s.verdict.reasons.empty();
  }));
}

using FakeRoot = merovane::testing::TempDir;

TEST(PresenceSampler, LinuxSamplesFromTheFirstTickAndTheVeto) {
  FakeRoot t;
  // Sysfs gives thousandths of a degree: 45 °C against a critical point of 100 °C.
  t.write("sys/class/thermal/thermal_zone0/temp", "45000");
  t.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "critical");
  t.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "100000");
  t.write("proc/pressure/cpu", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  t.write("proc/pressure/memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  KnobSource source(PresenceSection{});
  SamplerEnv env = fast_env(source.loader());
  env.root = t.path();
  env.veto = [] {
    return std::optional<std::string>("worker-local switch: off - set at this machine, and no "
                                      "client can lift it: `merovaned resume` at the worker does");
  };
  // Without a simulation string the signals are read from the files under env.root.
  OwnedSampler sampler(std::nullopt, PresenceSection{}, std::move(env));
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.sampled; }));
  PresenceState s = sampler.rx().get();
  EXPECT_TRUE(s.signals.thermal_known);
  EXPECT_EQ(s.signals.thermal_level, 0);
  EXPECT_EQ(s.signals.power, PowerSource::kMains);
  EXPECT_EQ(s.signals.memory_level, 0u);
  EXPECT_EQ(s.signals.cpu_level, 0u);
  // This is 365 days in seconds. The fake tree holds nothing about input, and the machine counts
  // as long unused, not as busy.
  EXPECT_EQ(s.signals.input_idle_secs, 31536000.0);
  // The veto is published beside the verdict and does not alter it: the state is claimable and
  // carries the veto text at once.
  EXPECT_TRUE(s.verdict.claimable);
  EXPECT_EQ(s.veto, "worker-local switch: off - set at this machine, and no client can lift it: "
                    "`merovaned resume` at the worker does");

  // A reading that changes shows within ten ticks.
  t.write("proc/pressure/memory", "some avg10=12.00 avg60=0.00 avg300=0.00 total=0\n");
  // An avg10 of 12.00 is expected to give level 4, which shuts the hard gate.
  EXPECT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.signals.memory_level == 4u && s.verdict.hard_gate;
  }));
}

// The thermal gate over a throw-away /sys: a machine without any temperature source is known
// cool and claimable (said once in the log), sources that cannot be read keep the fail-safe,
// and a hot zone refuses.
TEST(PresenceSampler, ThermalGateOverAThrowAwaySysfs) {
  struct Case {
    const char* name;
    // Adds the case's own files to a fresh root that already has calm pressure files, leaving the
    // temperature sources as the sole difference.
    std::function<void(FakeRoot&)> make;
    bool claimable;
    const char* reason;  // the thermal reason, or "" for none
    int no_sensor_lines;
  };
  // A directory created where a file is expected makes a source that exists but cannot be read,
  // even for root, whom permission bits would not stop. A disk monitor such as nvme does not count
  // as a processor sensor, so that case equals having none. The hot zone stands at 96 °C, 4 below
  // its critical point, and gives level 3.
  const Case cases[] = {
      {"no sensor at all", [](FakeRoot&) {}, true, "", 1},
      {"empty class folders, a disk monitor",
       [](FakeRoot& t) {
         fs::create_directories(t.path() / "sys/class/thermal/cooling_device0");
         t.write("sys/class/hwmon/hwmon0/name", "nvme");
         t.write("sys/class/hwmon/hwmon0/temp1_input", "40000");
       },
       true, "", 1},
      {"zone without a readable temperature",
       [](FakeRoot& t) {
         fs::create_directories(t.path() / "sys/class/thermal/thermal_zone0/temp");
         t.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "critical");
         t.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "100000");
       },
       false, "thermal probe failed - not claiming", 0},
      {"processor monitor without a readable input",
       [](FakeRoot& t) {
         t.write("sys/class/hwmon/hwmon1/name", "coretemp");
         fs::create_directories(t.path() / "sys/class/hwmon/hwmon1/temp1_input");
         t.write("sys/class/hwmon/hwmon1/temp1_crit", "100000");
       },
       false, "thermal probe failed - not claiming", 0},
      {"monitor with an unreadable name",
       [](FakeRoot& t) { fs::create_directories(t.path() / "sys/class/hwmon/hwmon2/name"); },
       false, "thermal probe failed - not claiming", 0},
      {"hot zone",
       [](FakeRoot& t) {
         t.write("sys/class/thermal/thermal_zone0/temp", "96000");
         t.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "critical");
         t.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "100000");
       },
       false, "thermal pressure level 3 - suspending and not claiming", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot t;
    t.write("proc/pressure/cpu", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    t.write("proc/pressure/memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    c.make(t);
    // Declared outside the inner block, so the capture outlives the sampler and can be read once
    // the loop has ended.
    tel::ScopedCapture cap("trace", /*json=*/true);
    {
      KnobSource source(PresenceSection{});
      SamplerEnv env = fast_env(source.loader());
      env.root = t.path();
      OwnedSampler sampler(std::nullopt, PresenceSection{}, std::move(env));
      // Past the second reading of /sys (every tenth tick), so a repeated line would show.
      std::uint64_t ticks = 0;
      // The counter goes up once per check of a sampled state, and checks are spaced by a newer
      // version or a 50 ms wait. The 26th check ends the poll.
      ASSERT_TRUE(eventually(sampler.rx(), [&](const PresenceState& s) {
        return s.sampled && ++ticks > 25;
      }));
      PresenceState s = sampler.rx().get();
      EXPECT_EQ(s.verdict.claimable, c.claimable);
      std::string reasons;
      for (const auto& r : s.verdict.reasons) reasons += r + ";";
      // An empty reason stands for a cool, known machine. The field is dereferenced here, so a
      // case must not put a null pointer in it.
      if (*c.reason == '\0') {
        EXPECT_TRUE(s.signals.thermal_known);
        EXPECT_EQ(s.signals.thermal_level, 0);
        EXPECT_TRUE(s.verdict.reasons.empty()) << reasons;
      } else {
        EXPECT_EQ(s.verdict.reasons, std::vector<std::string>{c.reason}) << reasons;
      }
      EXPECT_TRUE(sampler.drop_and_wait_end());
    }
    int said = 0;
    for (const auto& l : sampler_lines(cap)) {
      if (l.message == "no thermal sensor on this machine - the thermal gate is off") ++said;
    }
    // An exact count: 1 fails both when the line is missing and when it is repeated at a later
    // reading.
    EXPECT_EQ(said, c.no_sensor_lines);
  }
}

TEST(PresenceSampler, FollowsConfigTomlOnDisk) {
  tel::ScopedCapture cap("trace", /*json=*/true);
  FakeRoot home;
  core::paths::Paths paths{home.path(), home.path() / "state", home.path() / "logs",
                           home.path() / "run"};
  // Takes the regular environment for these paths, so knobs come from the real config.toml loader.
  // Tick and clock are then replaced for speed and a fixed time.
  SamplerEnv env = sampler_env(paths, [] { return std::optional<std::string>(); });
  env.tick = 2ms;
  // Saturday, minute 600, which is 10:00 and inside the 9:00-11:00 window written later.
  env.clock = [] { return std::optional<host::OwnerClock>(host::OwnerClock{6, 600}); };
  // No file at all: the defaults (auto).
  OwnedSampler sampler("idle=30", PresenceSection{}, std::move(env));
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.sampled &&
           s.verdict.reasons == std::vector<std::string>{"quiet 30s of 300s needed - claiming soon"};
  }));
  home.write("config.toml", "schema = 1\n[presence]\npolicy = \"share\"\n");
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) { return s.verdict.claimable; }));

  // Broken: the share knobs stay; one warning naming the file.
  home.write("config.toml", "schema = 1\n[presence]\npolicy = \"Share\"\n");
  auto warned = [&] {
    for (const auto& l : sampler_lines(cap)) {
      if (l.level == "WARN") return true;
    }
    return false;
  };
  // The published state looks the same while old knobs are held, so the log is the sign that the
  // broken file has been read. Checking the verdict earlier would prove nothing.
  ASSERT_TRUE(eventually(sampler.rx(), [&](const PresenceState&) { return warned(); }));
  EXPECT_TRUE(sampler.rx().get().verdict.claimable);

  // One valid file does two jobs: the new window shows that fresh knobs are in force, and the load
  // ends the broken spell, which gives the recovery line.
  home.write("config.toml",
             "schema = 1\n[presence]\npolicy = \"share\"\n"
             "reserved = [{ days = \"sat\", hours = \"9:00-11:00\", reason = \"family\" }]\n");
  ASSERT_TRUE(eventually(sampler.rx(), [](const PresenceState& s) {
    return s.verdict.reasons == std::vector<std::string>{"reserved window (family) - not claiming"};
  }));
  EXPECT_TRUE(sampler.drop_and_wait_end());

  auto lines = sampler_lines(cap);
  // The missing file at the start and the first valid one log nothing. Just the break and the
  // repair are news.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "config unreadable - holding last good presence knobs");
  EXPECT_TRUE(lines[0].error.starts_with("cannot parse " + (home.path() / "config.toml").string() + ": "))
      << lines[0].error;
  // Variant names are case-sensitive, so the capital letter alone makes the file invalid.
  EXPECT_NE(lines[0].error.find("unknown variant `Share`"), std::string::npos) << lines[0].error;
  EXPECT_EQ(lines[1].message, "config readable again - presence knobs live");
}

}  // namespace
}  // namespace merovane::agent::presence
