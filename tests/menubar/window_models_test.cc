/*
 * Table-driven checks of the rules that turn worker and link state into the words and tones shown
 * to the user. A row gives one input and the exact text, tone, kind or verdict expected for it, so
 * the wording itself is under test. The status table is ordered by precedence, and many of its
 * rows set several conditions at once to show which one wins. The checks inside the loops are
 * non-fatal and print the row's name or input, so one run reports all the rows that differ.
 */
#include "menubar/window_models.h"

#include <gtest/gtest.h>

namespace merovane::menubar {
namespace {

using Tone = MachineStatusModel::Tone;
using Kind = DownReasonModel::Kind;

// Sets only what a healthy linked row needs. With no further change it reads "connected" (case
// 12), so any other label in the table comes from that case's own edits or flags.
WorkerView status_worker(std::string link = "live") {
  WorkerView w;
  w.id = "w";
  w.link = std::move(link);
  w.enabled = true;
  return w;
}

TEST(WindowModelsTest, StatusRules) {
  struct Case {
    const char* what;
    WorkerView w;
    bool stale, away, lan;
    MachineStatusModel want;
  };
  // Takes the worker by value and returns the edited copy, so a case can be written as one
  // expression inside the initializer list.
  auto with = [](WorkerView w, auto f) {
    f(w);
    return w;
  };
  // The number in each name is the rank of the rule, and the lowest matching rank wins. "7
  // disabled before backoff" meets both the disabled and the backoff rule and must read "paused",
  // not "backing off (5s)".
  std::vector<Case> cases = {
      {"1 stale first", status_worker("lost"), true, false, false,
       {"unknown", Tone::neutral, "state unknown - the mirror has not answered"}},
      {"2 lost and away", status_worker("lost"), false, true, false, {"out of reach", Tone::neutral, {}}},
      {"3 lost and lan blocked", status_worker("lost"), false, false, true,
       {"not allowed", Tone::attention,
        "this computer is not allowed to reach its local network - the machine is fine"}},
      {"4 lost sshd", with(status_worker("lost"), [](auto& w) {
         // The fault supplies the first half of the detail and the heartbeat age the second:
         // 120000 ms / 60000 = 2 min.
         w.down_fault = "sshd";
         w.last_hb_age_ms = 120000;
       }), false, false, false,
       {"lost", Tone::offline, "unreachable over ssh \u00b7 last heard 2 min ago"}},
      {"5 restarting", status_worker("restarting"), false, false, false,
       {"restarting", Tone::settling, "restarting after an update"}},
      {"6 stale link", status_worker("stale"), false, false, false,
       {"late", Tone::settling, "heartbeats late - the link is degrading"}},
      {"7 disabled before backoff", with(status_worker(), [](auto& w) {
         w.enabled = false;
         w.backoff_secs = 5;
       }), false, false, false,
       {"paused", Tone::attention,
        "paused from this computer - new work only, running jobs untouched"}},
      // A disabled row is never linked: its "lost" link is the consequence, not the news.
      {"7 disabled before the link", with(status_worker("lost"), [](auto& w) {
         w.enabled = false;
         w.down_fault = "daemon";
       }), false, false, false,
       {"paused", Tone::attention,
        "paused from this computer - new work only, running jobs untouched"}},
      {"7 disabled before lan blocked and away", with(status_worker("lost"), [](auto& w) {
         w.enabled = false;
       }), false, true, true,
       {"paused", Tone::attention,
        "paused from this computer - new work only, running jobs untouched"}},
      {"1 stale before disabled", with(status_worker("lost"), [](auto& w) { w.enabled = false; }),
       true, false, false,
       {"unknown", Tone::neutral, "state unknown - the mirror has not answered"}},
      {"8 veto", with(status_worker(), [](auto& w) { w.veto = "at desk"; }), false, false, false,
       {"paused", Tone::attention, "paused at the machine"}},
      {"9 backoff 0", with(status_worker(), [](auto& w) {
         // An empty veto is no veto, so the row falls through to backoff. There, being set is what
         // counts, not the size: 0 still reads "backing off (0s)".
         w.veto = "";
         w.backoff_secs = 0;
       }), false, false, false,
       {"backing off", Tone::attention, "backing off (0s) after a failure"}},
      {"10 reserved", with(status_worker(), [](auto& w) {
         w.leased_by = "alice";
       }), false, false, false, {"reserved", Tone::attention, "reserved by alice"}},
      {"11 jobs with slots", with(status_worker(), [](auto& w) {
         // An empty lease holder is no reservation, so the job count decides.
         w.leased_by = "";
         w.jobs_running = 2;
         w.slots = 4;
       }), false, false, false, {"2 jobs", Tone::working, "2 of 4 slots in use"}},
      {"11 one job one slot", with(status_worker(), [](auto& w) {
         // Running jobs outrank "ready" even when the worker is claimable. Both nouns turn
         // singular at 1.
         w.claimable = true;
         w.jobs_running = 1;
         w.slots = 1;
       }), false, false, false, {"1 job", Tone::working, "1 of 1 slot in use"}},
      {"11 jobs without slots", with(status_worker(), [](auto& w) { w.jobs_running = 3; }), false, false,
       false, {"3 jobs", Tone::working, "3 in use"}},
      {"12 connected", status_worker(), false, false, false, {"connected", Tone::neutral, {}}},
      {"13 ready with 0 jobs", with(status_worker(), [](auto& w) {
         w.claimable = true;
         w.jobs_running = 0;
       }), false, false, false, {"ready", Tone::idle, {}}},
      {"14 held while running", with(status_worker(), [](auto& w) {
         // An explicit refusal outranks the two running jobs, and only the first reason is shown;
         // "x" must not appear.
         w.claimable = false;
         w.jobs_running = 2;
         w.reasons = {"thermal band hot", "x"};
       }), false, false, false, {"held", Tone::attention, "thermal band hot"}},
      {"14 held without reasons", with(status_worker(), [](auto& w) { w.claimable = false; }), false,
       false, false, {"held", Tone::attention, "not taking work right now"}},
  };
  for (const auto& c : cases) {
    auto got = MachineStatusModel::of(c.w, c.stale, c.away, c.lan);
    EXPECT_EQ(got.label, c.want.label) << c.what;
    EXPECT_EQ(got.tone, c.want.tone) << c.what;
    EXPECT_EQ(got.detail, c.want.detail) << c.what;
  }
}

// A known fault code decides the kind by itself. An unknown one such as "weird" leaves the choice
// to the reason text, and with neither present the kind is link_lost.
TEST(WindowModelsTest, DownReasonKinds) {
  struct Case {
    std::optional<std::string> fault, reason;
    Kind want;
  } cases[] = {
      {"daemon", {}, Kind::daemon_down},
      {"sshd", {}, Kind::ssh_unreachable},
      {"spoken", {}, Kind::build_skew},
      {"away", {}, Kind::no_answer},
      {"ordinary", {}, Kind::link_dropped},
      {"weird", "daemon not reachable", Kind::daemon_down},
      {{}, "Connecting to host", Kind::connecting},
      {{}, "protocol mismatch", Kind::build_skew},
      {{}, "Version skew", Kind::build_skew},
      {{}, "peer closed the link", Kind::daemon_down},
      {{}, "relay failed", Kind::daemon_down},
      {{}, "connect: timed out", Kind::no_answer},
      {{}, "Connection refused", Kind::ssh_unreachable},
      {{}, "ssh exited 255", Kind::ssh_unreachable},
      {{}, {}, Kind::link_lost},
  };
  for (const auto& c : cases) {
    DownReasonModel m{"lost", c.reason, std::nullopt, c.fault};
    EXPECT_EQ(m.kind(), c.want) << c.fault.value_or("-") << " / " << c.reason.value_or("-");
  }
  // The reason is matched without regard to case, and a connecting caption leaves out the
  // heartbeat age even though 5000 ms is given.
  DownReasonModel connecting{"lost", "CONNECTING", 5000, std::nullopt};
  EXPECT_EQ(connecting.caption(), "connecting\u2026");
  DownReasonModel lost{"lost", std::nullopt, 3600000, std::nullopt};
  EXPECT_EQ(lost.caption(), "lost \u00b7 last heard 1 h ago");
  DownReasonModel plain{"lost", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(plain.caption(), "lost");
}

// Ages are cut down to whole units, never rounded up: 59999 ms is 59 s, and 60000 ms is the first
// value shown in minutes. Hours do not roll over into days, so 90000000 / 3600000 gives 25 h.
TEST(WindowModelsTest, Ago) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  } cases[] = {{999, "0 s ago"},          {59999, "59 s ago"}, {60000, "1 min ago"},
               {3599999, "59 min ago"},   {3600000, "1 h ago"}, {90000000, "25 h ago"}};
  for (const auto& c : cases) EXPECT_EQ(DownReasonModel::ago(c.ms), c.want) << c.ms;
}

// A user prefix and a port are ignored. In the 172 block the second number decides: 31 is local,
// 15 is not. The odd rows pin the parser's exact tolerance: an empty part or a leading plus
// passes, three numbers do not, and ".local" must be lower case.
TEST(WindowModelsTest, LanHosts) {
  struct Case {
    const char* host;
    bool lan;
  } cases[] = {
      {"me@192.168.1.20:22", true}, {"mini.local", true},  {"mini.LOCAL", false},
      {"172.15.0.1", false},        {"172.31.9.9", true},  {"10.0.0", false},
      {"10..0.0.5", true},          {"+10.1.2.3", true},   {"10.x.1.1", false},
      {"example.com", false},       {"192.169.0.1", false}, {"8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalNetworkGateModel::is_lan_host(c.host), c.lan) << c.host;
  LocalNetworkGateModel gate{"10.0.0.5", "No route to host", true};
  EXPECT_TRUE(gate.lan_blocked());
  // With host and error unchanged, clearing this flag alone lifts the verdict: the block is only
  // concluded while another worker is live off the local network.
  gate.another_worker_live_off_lan = false;
  EXPECT_FALSE(gate.lan_blocked());
  LocalNetworkGateModel down{"mini.local", "Host is down", true};
  EXPECT_TRUE(down.lan_blocked());
}

// The version is the first non-empty piece between plus signs, so "+abc" gives "abc". When no
// piece is left, as with "+", the input comes back unchanged.
TEST(WindowModelsTest, VersionOfBuild) {
  struct Case {
    const char* build;
    const char* want;
  } cases[] = {{"0.3.10+f5b4d1b58", "0.3.10"}, {"0.3.10", "0.3.10"}, {"a+b+c", "a"},
               {"+abc", "abc"},               {"", ""},            {"+", "+"}};
  for (const auto& c : cases) EXPECT_EQ(version_of(c.build), c.want) << c.build;
}

}  // namespace
}  // namespace merovane::menubar
