/*
 * Checks decide, which turns one set of machine signals and the owner's policy into a verdict on
 * whether the machine may claim work and whether running work is demoted or frozen. Table rows
 * build signals either from a short text through parse_sim_signals or by editing a healthy sample,
 * pair them with policy inputs, and pass through check, which compares the whole verdict. The
 * first table covers the person, quiet time and reserved windows, the second the hard conditions
 * of the machine. Two further tests cover a sample with year-long idle times and the state before
 * any sample is taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/presence/policy.h"
#include "agent/presence/simulate.h"

namespace merovane::agent::presence {
namespace {

using Policy = PresencePolicy;
using Kind = PresenceKind;
using Reasons = std::vector<std::string>;

// A healthy machine on mains whose person has been idle for `idle` seconds.
Signals idle_for(std::optional<double> idle) {
  // Both idle times get the same value, so the sample never looks like a remote session, and the
  // other readings are good, so no hard condition adds a reason. A test then changes just the
  // field it is about. Passing nullopt leaves presence undetermined.
  Signals s;
  s.input_idle_secs = idle;
  s.console_idle_secs = idle;
  s.memory_level = 0;
  s.cpu_level = 0;
  s.thermal_known = true;
  s.thermal_level = 0;
  s.power = PowerSource::kMains;
  return s;
}

// Without a quiet time the rows expect the 300 s default. The inputs stay outside a reserved
// window unless in_window sets one.
PolicyInputs under(Policy policy, std::optional<double> quiet = std::nullopt) {
  PolicyInputs in;
  in.policy = policy;
  in.quiet_secs = quiet;
  return in;
}

// A missing reason is a case of its own: the verdict then has to name the window "owner's hours".
PolicyInputs in_window(Policy policy, std::optional<std::string> reason) {
  PolicyInputs in = under(policy);
  in.in_window = true;
  in.window_reason = std::move(reason);
  return in;
}

// The last three flags default to false, so a row lists them only as far as the last one that is
// true. A row ending in "false, false, true" means not claimable, no hard gate, demote.
struct Case {
  const char* name;
  Signals signals;
  PolicyInputs inputs;
  // Compared as a whole list, so the order and exact wording of the reasons count, and an
  // unexpected extra reason fails the row.
  Reasons reasons;
  // Describes the person's presence and is independent of the reasons: an active person under
  // Share has a note but no reason against claiming.
  std::optional<std::string> note;
  Kind kind;
  bool claimable;
  bool hard_gate = false;
  bool demote = false;
  bool freeze = false;
};

// The one place where a verdict is compared in full, so a field added to the verdict needs a line
// here to be covered by both tables.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  Verdict v = decide(c.signals, c.inputs);
  EXPECT_EQ(v.reasons, c.reasons);
  EXPECT_EQ(v.note, c.note);
  EXPECT_EQ(v.kind, c.kind);
  // Not a column of its own: active and watching both count as present, and only away does not.
  EXPECT_EQ(v.present, c.kind != Kind::kAway);
  EXPECT_EQ(v.claimable, c.claimable);
  EXPECT_EQ(v.hard_gate, c.hard_gate);
  EXPECT_EQ(v.demote, c.demote);
  EXPECT_EQ(v.freeze, c.freeze);
}

TEST(PresencePolicy, PersonAndPoliciesAndQuietTime) {
  // Keys left out of the text take healthy values and a long idle time, so a row names only what
  // it tests. A value that can't be read, such as "idle=abc", becomes a missing reading rather
  // than zero.
  const auto sim = [](const char* text) { return parse_sim_signals(text); };
  const std::string quiet30 = "quiet 30s of 300s needed - claiming soon";
  // Idle under 60 s is active and 60 s is already away, but claiming waits for the quiet time:
  // 299.4 s of 300 s is refused, exactly 300 s passes. Share and Ignore drop the quiet-time
  // reason, and Ignore also drops the demotion for a person. A locked screen makes 10 s of idle
  // count as away and needs 30 s. A session counts as remote when the console is fresher than
  // local input by more than 2 s, so 3.0 against 1.0 is not remote. A reserved window replaces the
  // presence reason and binds Share, but not Ignore.
  const Case cases[] = {
      // The person, under the default policy.
      {"active under auto", sim("idle=30"), under(Policy::Auto), {quiet30}, "input 30s ago",
       Kind::kActive, false, false, true},
      {"active under strict", sim("idle=30"), under(Policy::Strict), {quiet30}, "input 30s ago",
       Kind::kActive, false, false, true},
      {"active under share", sim("idle=30"), under(Policy::Share), {}, "input 30s ago",
       Kind::kActive, true, false, true},
      {"active under ignore: no demote", sim("idle=30"), under(Policy::Ignore), {},
       "input 30s ago", Kind::kActive, true},
      {"away, long enough", sim("idle=300"), under(Policy::Auto), {}, std::nullopt, Kind::kAway,
       true},
      {"away, not long enough", sim("idle=299.4"), under(Policy::Auto),
       {"quiet 299s of 300s needed - claiming soon"}, std::nullopt, Kind::kAway, false},
      {"60 s idle is away", sim("idle=60"), under(Policy::Auto),
       {"quiet 60s of 300s needed - claiming soon"}, std::nullopt, Kind::kAway, false},
      // Quiet time: claim_after_secs is raised to 300.
      {"claim_after 10 acts as 300", sim("idle=299"), under(Policy::Auto, 10.0),
       {"quiet 299s of 300s needed - claiming soon"}, std::nullopt, Kind::kAway, false},
      {"claim_after 600", sim("idle=500"), under(Policy::Auto, 600.0),
       {"quiet 500s of 600s needed - claiming soon"}, std::nullopt, Kind::kAway, false},
      {"claim_after 600 met", sim("idle=600"), under(Policy::Auto, 600.0), {}, std::nullopt,
       Kind::kAway, true},
      {"claim_after beyond a year on Linux", idle_for(31536000.0),
       under(Policy::Strict, 40000000.0), {"quiet 31536000s of 40000000s needed - claiming soon"},
       std::nullopt, Kind::kAway, false},
      // Watching: 120 s, whatever claim_after_secs says.
      {"watching 90 s", sim("idle=90,assertion=1"), under(Policy::Auto, 900.0),
       {"quiet 90s of 120s needed - claiming soon"}, "display held awake (watching, not typing)",
       Kind::kWatching, false, false, true},
      {"watching 150 s", sim("idle=150,assertion=1"), under(Policy::Auto),
       {}, "display held awake (watching, not typing)", Kind::kWatching, true, false, true},
      {"assertion while typing is active", sim("idle=20,assertion=1"), under(Policy::Auto),
       {"quiet 20s of 300s needed - claiming soon"}, "input 20s ago", Kind::kActive, false, false,
       true},
      // Locked: 30 s, and this rule wins over watching.
      {"locked 45 s", sim("idle=45,locked=1"), under(Policy::Auto, 900.0), {}, std::nullopt,
       Kind::kAway, true},
      {"locked 10 s", sim("idle=10,locked=1"), under(Policy::Auto),
       {"quiet 10s of 30s needed - claiming soon"}, std::nullopt, Kind::kAway, false},
      {"locked beats watching", sim("idle=100,locked=1,assertion=1"), under(Policy::Auto), {},
       std::nullopt, Kind::kAway, true},
      // Remote use: the console busy while local input idles.
      {"remote session", sim("idle=500,remote=1"), under(Policy::Auto),
       {"quiet 1s of 300s needed - claiming soon"}, "input 1s ago via remote session",
       Kind::kActive, false, false, true},
      {"locked but remote", sim("idle=500,remote=1,locked=1"), under(Policy::Auto),
       {"quiet 1s of 300s needed - claiming soon"}, "input 1s ago via remote session",
       Kind::kActive, false, false, true},
      {"remote needs more than 2 s", [] { auto s = idle_for(3.0); s.console_idle_secs = 1.0; return s; }(),
       under(Policy::Auto), {"quiet 1s of 300s needed - claiming soon"}, "input 1s ago",
       Kind::kActive, false, false, true},
      {"console user in the note", [] {
         // The gap of 12 s makes this remote, and the fresher console time is the one reported:
         // 0.4 s prints as 0s.
         auto s = idle_for(12.4); s.console_idle_secs = 0.4; s.console_user = "x"; return s; }(),
       under(Policy::Share), {}, "input 0s ago via remote session (console: x)", Kind::kActive,
       true, false, true},
      {"note of a remote session with a console user", [] {
         // The gap is 2.6 s, just above the limit, so the session is remote and the note shows the
         // console's 12.4 s as 12s instead of the local 15 s.
         auto s = idle_for(15.0); s.console_idle_secs = 12.4; s.console_user = "x"; return s; }(),
       under(Policy::Ignore), {}, "input 12s ago via remote session (console: x)",
       Kind::kActive, true},
      {"only input idle", [] { auto s = idle_for(400.0); s.console_idle_secs.reset(); return s; }(),
       under(Policy::Auto), {}, std::nullopt, Kind::kAway, true},
      {"only console idle", [] { auto s = idle_for(5.0); s.input_idle_secs.reset(); return s; }(),
       under(Policy::Auto), {"quiet 5s of 300s needed - claiming soon"}, "input 5s ago",
       Kind::kActive, false, false, true},
      // Presence undetermined.
      {"no idle under auto", sim("idle=abc"), under(Policy::Auto),
       {"presence probe failed - not claiming"}, "presence probe failed - assuming PRESENT",
       Kind::kActive, false, false, true},
      {"no idle under strict", sim("idle=abc"), under(Policy::Strict),
       {"presence probe failed - not claiming"}, "presence probe failed - assuming PRESENT",
       Kind::kActive, false, false, true},
      {"no idle under share", sim("idle=abc"), under(Policy::Share), {},
       "presence probe failed - assuming PRESENT", Kind::kActive, true, false, true},
      {"no idle under ignore", sim("idle=abc"), under(Policy::Ignore), {},
       "presence probe failed - assuming PRESENT", Kind::kActive, true},
      // Reserved windows.
      {"window without reason", sim("idle=1000"), in_window(Policy::Auto, std::nullopt),
       {"reserved window (owner's hours) - not claiming"}, std::nullopt, Kind::kAway, false},
      {"window reason before presence failure", sim("idle=abc"),
       in_window(Policy::Strict, "standup"), {"reserved window (standup) - not claiming"},
       "presence probe failed - assuming PRESENT", Kind::kActive, false, false, true},
      {"window under share", sim("idle=1000"), in_window(Policy::Share, "focus"),
       {"reserved window (focus) - not claiming"}, std::nullopt, Kind::kAway, false},
      {"window under ignore", sim("idle=1000"), in_window(Policy::Ignore, "focus"), {},
       std::nullopt, Kind::kAway, true},
  };
  // Rows are independent, and a failed expectation does not stop the loop, so one run reports
  // every row that is off.
  for (const auto& c : cases) check(c);
}

// Hard conditions hold under each policy, Ignore included, and their reasons follow the presence
// or window reason in a fixed order: thermal, power, memory, cpu.
TEST(PresencePolicy, HardConditionsInOrder) {
  const auto sim = [](const char* text) { return parse_sim_signals(text); };
  // A missing reading gates just as a bad one does, but does not freeze. Thermal 2 only demotes,
  // and does so under Ignore too, where a person's presence would not. From thermal 3 the verdict
  // freezes and gates without setting demote by itself. In the row with everything at once, demote
  // comes from the person, active 5 s ago. Memory and cpu add nothing at level 1 and gate from
  // level 2.
  const Case cases[] = {
      {"thermal 1 and 2 and memory 1 and cpu 1 add nothing", sim("thermal=1,mem=1,cpu=1"),
       under(Policy::Auto), {}, std::nullopt, Kind::kAway, true},
      {"thermal 2 demotes", sim("thermal=2"), under(Policy::Auto), {}, std::nullopt, Kind::kAway,
       true, false, true},
      {"thermal 2 demotes under ignore", sim("thermal=2,idle=1"), under(Policy::Ignore), {},
       "input 1s ago", Kind::kActive, true, false, true},
      {"thermal 3 freezes", sim("thermal=3"), under(Policy::Auto),
       {"thermal pressure level 3 - suspending and not claiming"}, std::nullopt, Kind::kAway,
       false, true, false, true},
      {"thermal 4 under ignore", sim("thermal=4"), under(Policy::Ignore),
       {"thermal pressure level 4 - suspending and not claiming"}, std::nullopt, Kind::kAway,
       false, true, false, true},
      {"thermal missing", sim("thermal=x"), under(Policy::Share),
       {"thermal probe failed - not claiming"}, std::nullopt, Kind::kAway, false, true},
      {"battery", sim("ac=0"), under(Policy::Ignore), {"on battery power - never eligible"},
       std::nullopt, Kind::kAway, false, true},
      {"power unprobed", [] { auto s = idle_for(1000.0); s.power = PowerSource::kUnprobed; return s; }(),
       under(Policy::Auto), {"power probe failed - not claiming"}, std::nullopt, Kind::kAway,
       false, true},
      {"memory 2", sim("mem=2"), under(Policy::Auto),
       {"memory pressure level 2 - the one honest hard gate"}, std::nullopt, Kind::kAway, false,
       true},
      {"memory 4", sim("mem=4"), under(Policy::Auto),
       {"memory pressure level 4 - the one honest hard gate"}, std::nullopt, Kind::kAway, false,
       true},
      {"memory missing", sim("mem=x"), under(Policy::Auto),
       {"memory probe failed - not claiming"}, std::nullopt, Kind::kAway, false, true},
      {"cpu 2", sim("cpu=2"), under(Policy::Auto),
       {"cpu contention level 2 - the box is saturated, not claiming"}, std::nullopt, Kind::kAway,
       false, true},
      {"cpu missing", sim("cpu="), under(Policy::Auto), {"cpu probe failed - not claiming"},
       std::nullopt, Kind::kAway, false, true},
      {"all together, after the presence reason",
       sim("idle=5,thermal=3,ac=0,mem=2,cpu=2"), under(Policy::Auto),
       {"quiet 5s of 300s needed - claiming soon",
        "thermal pressure level 3 - suspending and not claiming",
        "on battery power - never eligible", "memory pressure level 2 - the one honest hard gate",
        "cpu contention level 2 - the box is saturated, not claiming"},
       "input 5s ago", Kind::kActive, false, true, true, true},
      {"all missing, after the window reason",
       [] {
         Signals s;  // nothing read at all
         // One idle time is enough to determine presence. Without it the verdict would be active
         // with a probe-failure note, while this row expects away and no note, leaving the other
         // four readings to fail.
         s.input_idle_secs = 1000.0;
         return s;
       }(),
       in_window(Policy::Share, "lunch"),
       {"reserved window (lunch) - not claiming", "thermal probe failed - not claiming",
        "power probe failed - not claiming", "memory probe failed - not claiming",
        "cpu probe failed - not claiming"},
       std::nullopt, Kind::kAway, false, true},
  };
  for (const auto& c : cases) check(c);
}

TEST(PresencePolicy, LinuxSampleRestsOnHardConditions) {
  // Both idle times one year: away, and the presence gate passes under every policy.
  for (Policy p : {Policy::Auto, Policy::Share, Policy::Strict, Policy::Ignore}) {
    // A quiet time equal to the idle time is met, since the comparison includes the boundary. With
    // 40000000 s needed, as in the first table, the same sample is refused.
    Verdict v = decide(idle_for(31536000.0), under(p, 31536000.0));
    EXPECT_TRUE(v.claimable);
    EXPECT_TRUE(v.reasons.empty());
    EXPECT_FALSE(v.present);
    EXPECT_FALSE(v.demote);
    EXPECT_EQ(v.note, std::nullopt);
  }
}

// Until a first sample arrives the state must block claiming, so it starts as if someone were
// present and a hard gate were closed.
TEST(PresencePolicy, InitialStateHardGates) {
  PresenceState s = initial_presence_state();
  EXPECT_FALSE(s.sampled);
  EXPECT_EQ(s.verdict.reasons, Reasons{"signals warming up"});
  EXPECT_EQ(s.verdict.note, "signals warming up");
  EXPECT_FALSE(s.verdict.claimable);
  EXPECT_TRUE(s.verdict.hard_gate);
  // Work already running is demoted while the signals warm up but not frozen, because freezing
  // needs an actual thermal reading of 3 or more.
  EXPECT_TRUE(s.verdict.demote);
  EXPECT_FALSE(s.verdict.freeze);
  EXPECT_TRUE(s.verdict.present);
  EXPECT_EQ(s.verdict.kind, Kind::kActive);
  EXPECT_EQ(s.veto, std::nullopt);
  // The signals start as unread rather than as healthy values, so nothing can take them for a good
  // measurement before sampling.
  EXPECT_EQ(s.signals.power, PowerSource::kUnprobed);
  EXPECT_FALSE(s.signals.thermal_known);
  EXPECT_EQ(s.signals.input_idle_secs, std::nullopt);
  EXPECT_EQ(s.signals.memory_level, std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::presence
