// The switch verbs' pure parts: durations, and what status makes of a switch state and a
// runtime snapshot.
#include <gtest/gtest.h>

#include "agent/verbs/switch_verbs.h"

namespace merovane::agent::verbs {
namespace {

namespace st = core::state;

TEST(SwitchVerbs, Durations) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  };
  // Whole seconds in 64 bits are the limit: 18446744073709551615s is the largest value and one
  // more fails. The minutes row fits 64 bits as typed, but times 60 it is 18446744073709551660, 45
  // past the limit, so the multiplication has to be checked as well as the digits. Blanks are
  // allowed around the text, not inside it.
  const Case cases[] = {
      {"90s", 90},
      {"30m", 1800},
      {"2h", 7200},
      {"1d", 86400},
      {"  45m \t", 2700},
      {"0s", 0},
      {"007s", 7},
      {"18446744073709551615s", UINT64_MAX},
      {"18446744073709551616s", std::nullopt},
      {"307445734561825861m", std::nullopt},  // 64 bits of minutes, not of seconds
      {"2H", std::nullopt},
      {"+5m", std::nullopt},
      {"-5m", std::nullopt},
      {"5 m", std::nullopt},
      {"1h30m", std::nullopt},
      {"m", std::nullopt},
      {"1.5h", std::nullopt},
      {"10", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5w", std::nullopt},
      {"5ss", std::nullopt},
  };
  // The quotes in the message make empty and blank inputs visible when one of them fails.
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << "'" << c.text << "'";
}

// Makes a machine-level switch state with no holds. The epoch and set_at_ts are fixed because no
// expected text here shows them; a test passes only what status prints: mode, reason and end.
st::SwitchState state(st::Mode mode, std::optional<std::string> reason,
                      std::optional<std::uint64_t> until) {
  st::SwitchState s;
  s.epoch = 3;
  s.mode = mode;
  s.reason = std::move(reason);
  s.until_ts = until;
  s.set_at_ts = 900;
  return s;
}

TEST(SwitchVerbs, StatusPorcelainLines) {
  // Ages are counted back from this clock: the ts of 970 below is exactly 30 s old, the last age
  // that still serves, and the 969 of a later row is the first that does not.
  const std::uint64_t now = 1000;
  const std::string fresh =
      R"({"claimable":true,"jobs_running":2,"presence":"Absent","ts":970,"version":"0.3.10+abc"})";
  struct Case {
    const char* name;
    st::SwitchState sw;
    std::optional<std::string> snapshot;
    // The whole porcelain line with its newline, so a field added, dropped or moved breaks every
    // row.
    std::string line;
  };
  // A dash for jobs means no snapshot could be parsed; once the text parses, a missing or negative
  // count reads 0, even for [1]. In these rows drain is off beside a serving or draining daemon
  // and a dash otherwise. A pause is over at its until second: with now at 1000, an end of 1000
  // has passed and 1001 still holds. Spaces inside values stay as they are, so it is the escaped =
  // that keeps a reason from posing as a later field.
  const Case cases[] = {
      {"no snapshot", state(st::Mode::kOn, std::nullopt, std::nullopt), std::nullopt,
       "mode=on reason=- until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"30 s old is serving", state(st::Mode::kOn, std::nullopt, std::nullopt), fresh,
       "mode=on reason=- until=- jobs=2 presence=Absent version=0.3.10+abc daemon=serving drain=off drained_by=- paused_by=- snapshot_age=-\n"},
      {"31 s old is stale", state(st::Mode::kOn, std::nullopt, std::nullopt),
       R"({"jobs_running":2,"presence":"Absent","ts":969,"version":"v"})",
       "mode=on reason=- until=- jobs=2 presence=Absent version=v daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"future ts is serving", state(st::Mode::kOn, std::nullopt, std::nullopt),
       R"({"ts":5000,"presence":7})",
       "mode=on reason=- until=- jobs=0 presence=- version=- daemon=serving drain=off drained_by=- paused_by=- snapshot_age=-\n"},
      {"ts not an integer is stale", state(st::Mode::kOn, std::nullopt, std::nullopt),
       R"({"ts":999.0,"jobs_running":-1})",
       "mode=on reason=- until=- jobs=0 presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"trailing text is no snapshot", state(st::Mode::kOn, std::nullopt, std::nullopt),
       fresh + "x", "mode=on reason=- until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"not an object", state(st::Mode::kOn, std::nullopt, std::nullopt), "[1]",
       "mode=on reason=- until=- jobs=0 presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"expired pause shows on, its reason and end gone with it",
       state(st::Mode::kPause, "human at vm", 1000), std::nullopt,
       "mode=on reason=- until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"running pause", state(st::Mode::kPause, "human at vm", 1001), std::nullopt,
       "mode=pause reason=human at vm until=1001 jobs=- presence=- version=- "
       "daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"pause without end stays pause", state(st::Mode::kPause, std::nullopt, std::nullopt),
       std::nullopt,
       "mode=pause reason=- until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"a draining daemon says so, as the human line does",
       state(st::Mode::kOn, std::nullopt, std::nullopt),
       R"({"daemon":"draining","jobs_running":1,"ts":990})",
       "mode=on reason=- until=- jobs=1 presence=- version=- daemon=draining drain=off drained_by=- paused_by=- snapshot_age=-\n"},
      {"a fresh snapshot of a stopped daemon", state(st::Mode::kOn, std::nullopt, std::nullopt),
       R"({"daemon":"stopped","jobs_running":1,"ts":1000})",
       "mode=on reason=- until=- jobs=1 presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"off", state(st::Mode::kOff, "x", std::nullopt), std::nullopt,
       "mode=off reason=x until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"},
      {"control characters escaped",
       state(st::Mode::kOff, "merovane-panic: a\nmode=on\r\x1b[2J\x7f", std::nullopt),
       R"({"ts":1000,"presence":"A\nB","version":"1\t2"})",
       "mode=off reason=merovane-panic: a\\nmode\\u{3d}on\\r\\u{1b}[2J\\u{7f} until=- jobs=0 "
       "presence=A\\nB version=1\\t2 daemon=serving drain=off drained_by=- paused_by= snapshot_age=-\n"},
      {"a reason cannot supply the fields after it",
       state(st::Mode::kOff,
             "merovane-panic: z until=0 jobs=0 presence=Away version=9.9.9 daemon=serving (from "
             "b@d as member bob)",
             std::nullopt),
       R"({"ts":1000,"presence":"Ab=sent","version":"1=2","jobs_running":3})",
       "mode=off reason=merovane-panic: z until\\u{3d}0 jobs\\u{3d}0 presence\\u{3d}Away "
       "version\\u{3d}9.9.9 daemon\\u{3d}serving (from b@d as member bob) until=- jobs=3 "
       "presence=Ab\\u{3d}sent version=1\\u{3d}2 daemon=serving drain=off drained_by=- "
       "paused_by=member bob snapshot_age=-\n"},
      {"C1, line and bidirectional controls escaped",
       state(st::Mode::kOff, "merovane-panic: \xc2\x9b" "31m\u202eevil\u2028x", std::nullopt),
       std::nullopt,
       "mode=off reason=merovane-panic: \\u{9b}31m\\u{202e}evil\\u{2028}x until=- jobs=- "
       "presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by= snapshot_age=-\n"},
  };
  for (const auto& c : cases) {
    // No lock state is passed, so the snapshot's age and its daemon word decide alone. from_file
    // stays unset, which is why snapshot_age is a dash in every row, even where the age is known.
    EXPECT_EQ(status_text(status_view(c.sw, c.snapshot, now), true), c.line) << c.name;
  }
}

TEST(SwitchVerbs, PorcelainValuesReadBackOneWayOnly) {
  // Every backslash of the line begins an escape, so a literal one is escaped too; a value "-"
  // is not "none"; characters that draw as nothing are written out.
  struct Case {
    const char* name;
    std::string reason;
    // The reason as the line shows it; the rest of the line is the same for each row.
    std::string shown;
  };
  const Case cases[] = {
      {"a literal escape", "a\\u{3d}b\\c", "a\\u{5c}u{3d}b\\u{5c}c"},
      {"an escaped control beside a backslash", "\\\n", "\\u{5c}\\n"},
      {"one dash", "-", "\\u{2d}"},
      {"two dashes", "--", "--"},
      {"a blank pattern", "x\u2800y", "x\\u{2800}y"},
  };
  for (const Case& c : cases) {
    const std::string line =
        status_text(status_view(state(st::Mode::kOff, c.reason, std::nullopt), std::nullopt, 1000),
                    true);
    EXPECT_EQ(line, "mode=off reason=" + c.shown +
                        " until=- jobs=- presence=- version=- daemon=stale-or-down drain=- "
                        "drained_by=- paused_by=- snapshot_age=-\n")
        << c.name;
  }
}

TEST(SwitchVerbs, StatusNamesEveryHolderInForce) {
  // Builds a hold that names its holder twice, in the field and at the end of the reason. An
  // absent until means the hold has no end.
  const auto hold = [](std::string holder, std::optional<std::uint64_t> until) {
    st::Hold h;
    // The reason reads holder, so it has to be built before the next line moves the string away.
    h.reason = "merovane-panic: x (from " + holder + " as " + holder + ")";
    h.holder = std::move(holder);
    h.until_ts = until;
    h.set_at_ts = 900;
    return h;
  };
  // The machine's pause is shown, and beside it every fleet pause still in force.
  st::SwitchState machine = state(st::Mode::kOff, "human at vm", std::nullopt);
  // At 1000 carol's hold has just ended, alice's has no end and bob's runs to 2000, so two names
  // are expected, in the order of this list.
  machine.holds = {hold("member alice", std::nullopt), hold("client member bob", 2000),
                   hold("member carol", 1000)};
  EXPECT_EQ(status_text(status_view(machine, std::nullopt, 1000), true),
            "mode=off reason=human at vm until=- jobs=- presence=- version=- "
            "daemon=stale-or-down drain=- drained_by=- paused_by=member alice,client member bob snapshot_age=-\n");
  // The human form joins the names with a comma and a space, and leaves out fields without a value
  // where the porcelain form prints a dash.
  EXPECT_EQ(status_text(status_view(machine, std::nullopt, 1000), false),
            "this worker: off (human at vm)\npaused by member alice, client member bob - each "
            "lifts their own; `merovaned resume` lifts all\ndaemon: NOT serving (no fresh "
            "snapshot) - systemctl --user restart merovane-worker.service\n");
  // A holder whose name holds a comma, or a character that draws as nothing, reads as the one
  // holder it is, in the human line as in the porcelain one.
  machine.holds = {hold("client ci-runner, member bob", std::nullopt),
                   hold("m\ufe00ember carol", std::nullopt)};
  EXPECT_EQ(status_text(status_view(machine, std::nullopt, 1000), false),
            "this worker: off (human at vm)\npaused by client ci-runner\\u{2c} member bob, "
            "m\\u{fe00}ember carol - each lifts their own; `merovaned resume` lifts all\n"
            "daemon: NOT serving (no fresh snapshot) - systemctl --user restart "
            "merovane-worker.service\n");
  // Without it the first fleet pause in force is shown: an ended one is not.
  st::SwitchState fleet;
  fleet.epoch = 4;
  fleet.holds = {hold("member carol", 1000), hold("member alice", std::nullopt),
                 hold("member bob", 5000)};
  // Stored at 990, when carol's hold still has 10 s to run, so the top-level fields name carol,
  // and the mode is pause because that hold has an end.
  st::store_holds(fleet, fleet.holds, "member dave", 990);
  EXPECT_EQ(fleet.holder, "member carol");
  EXPECT_EQ(fleet.mode, st::Mode::kPause);
  // Viewed at 1000, the stored top-level fields are out of date: carol's hold is over. The view
  // has to look past them to the holds, where alice comes next; that hold has no end and shows as
  // off, not pause. bob's runs to 5000 and is named beside it.
  EXPECT_EQ(status_text(status_view(fleet, std::nullopt, 1000), true),
            "mode=off reason=merovane-panic: x (from member alice as member alice) until=- "
            "jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- "
            "paused_by=member alice,member bob snapshot_age=-\n");
}

TEST(SwitchVerbs, StatusHumanLines) {
  // Record and clock both stand at 10, so the age is 0 and only the wording is tested.
  auto serving = status_view(state(st::Mode::kOn, std::nullopt, std::nullopt),
                             R"({"ts":10,"jobs_running":1,"presence":"Passive","version":"0.3.10"})",
                             10);
  EXPECT_EQ(status_text(serving, false),
            "this worker: on\ndaemon: serving v0.3.10; 1 job(s) running; this machine is idle, its "
            "display kept awake\n");
  // The same record from the file, because the daemon did not answer: how old it is is said.
  const std::string record = R"({"ts":10,"jobs_running":1,"presence":"Passive","version":"0.3.10"})";
  const auto on = state(st::Mode::kOn, std::nullopt, std::nullopt);
  // Read at 17, the record of 10 gives the 7 s expected below, still young enough to count as
  // serving.
  auto unanswered = status_view(on, record, 17);
  // status_view gets only the text and cannot know where it came from, so the flag is set on the
  // finished view. Without it the age is not printed in either form.
  unanswered.from_file = true;
  EXPECT_EQ(status_text(unanswered, false),
            "this worker: on\ndaemon: serving v0.3.10; 1 job(s) running; this machine is idle, its "
            "display kept awake\n"
            "(the daemon did not answer: this is its snapshot of 7 s ago)\n");
  // The machines' line tells the same: the age, and only when the record is the file's.
  EXPECT_TRUE(status_text(unanswered, true).ends_with(" daemon=serving drain=off drained_by=- "
                                                      "paused_by=- snapshot_age=7\n"))
      << status_text(unanswered, true);
  EXPECT_TRUE(status_text(status_view(on, record, 17), true).ends_with(" snapshot_age=-\n"));
  auto draining = status_view(
      state(st::Mode::kOn, std::nullopt, std::nullopt),
      R"({"daemon":"draining","ts":10,"jobs_running":1,"presence":"Passive","version":"0.3.10"})",
      10);
  EXPECT_EQ(status_text(draining, false),
            "this worker: on\ndaemon: draining v0.3.10 (restarting: draining running jobs); "
            "1 job(s) running; this machine is idle, its display kept awake\n");
  EXPECT_TRUE(status_text(draining, true).ends_with(" daemon=draining drain=off drained_by=- "
                                                    "paused_by=- snapshot_age=-\n"))
      << status_text(draining, true);
  // A daemon that lives while a link stands in its run folder's place is not reachable: both
  // forms say so instead of serving.
  auto cut_off = serving;
  // A copy of the serving view with this one field set. The message takes the place of version,
  // jobs and presence, so being unreachable outranks a fresh serving record.
  cut_off.unreachable = "open /h/run: not a directory of its own (a link or a file) - not followed";
  EXPECT_EQ(status_text(cut_off, false),
            "this worker: on\ndaemon: running, but cannot be reached - open /h/run: not a "
            "directory of its own (a link or a file) - not followed\n");
  EXPECT_NE(status_text(cut_off, true).find(" daemon=unreachable "), std::string::npos);
  // Age plays no part here, as ts equals now: the word stopped alone makes it NOT serving, and the
  // line gives that as the cause instead of a missing fresh snapshot. Version and job count are
  // left out.
  auto stopped = status_view(state(st::Mode::kOn, std::nullopt, std::nullopt),
                             R"({"daemon":"stopped","ts":10,"jobs_running":1,"version":"0.3.10"})",
                             10);
  EXPECT_EQ(status_text(stopped, false),
            "this worker: on\ndaemon: NOT serving (stopped) - systemctl --user restart "
            "merovane-worker.service\n");
  // A pause in force says when it ends, on the clock of this machine.
  auto down = status_view(state(st::Mode::kPause, "human at vm", 99), std::nullopt, 10);
  // The time depends on the machine's zone, so the expected text takes it from local_time_text as
  // well. What is checked is where the time stands in the line, not how it is formatted.
  EXPECT_EQ(status_text(down, false),
            "this worker: pause (human at vm) until " + local_time_text(99) +
                "\ndaemon: NOT serving (no fresh snapshot) - "
                "systemctl --user restart merovane-worker.service\n");
}

TEST(SwitchVerbs, StatusTellsWhatKeepsWorkOut) {
  // The switch is on throughout, so a refusal in any row comes from the snapshot and not from the
  // switch.
  const st::SwitchState on = state(st::Mode::kOn, std::nullopt, std::nullopt);
  // An unfinished object: it ends in a comma, and each row that uses it adds the remaining keys
  // and the closing brace. Its ts equals the now of 10 passed below, so none of those rows is
  // stale by age.
  const std::string young = R"({"ts":10,"jobs_running":0,"presence":"Absent","version":"0.3.10",)";
  struct Case {
    const char* name;
    std::string snapshot;
    // Three states: nullopt leaves the verdict to the snapshot, while false overrules even a young
    // snapshot that says claimable.
    std::optional<bool> lock_held;
    std::string daemon_line;
    // Starts after daemon= and runs through drained_by; the loop adds the fixed text on both
    // sides.
    std::string porcelain_daemon;
  };
  // Causes are told with the drain first and the gate's reasons after it, joined by semicolons. A
  // hard gate gives its reasons bare, while claimable false alone puts "not claimable:" before
  // them. The porcelain form keeps daemon=serving in the refusing rows and shows only a drain, so
  // a gate is seen in the human line alone. drain may be one string or a list. For a,b=c\d the
  // human line escapes just the comma; the porcelain line escapes = and the backslash too, as both
  // carry meaning there.
  const Case cases[] = {
      {"a member's drain", young + R"("claimable":true,"hard_gate":false,"drain":"member bob"})",
       true,
       "daemon: refusing new jobs v0.3.10 (drained by member bob - `merovaned resume` lifts "
       "it); 0 job(s) running; nobody is at this machine\n",
       "serving drain=on drained_by=member bob"},
      {"the signals' hard gate",
       young + R"("claimable":false,"hard_gate":true,"reasons":["cpu contention","hot"]})",
       true,
       "daemon: refusing new jobs v0.3.10 (cpu contention; hot); 0 job(s) running; nobody is "
       "at this machine\n",
       "serving drain=off drained_by=-"},
      {"not claimable", young + R"("claimable":false,"hard_gate":false,"reasons":["owner active"]})",
       std::nullopt,
       "daemon: refusing new jobs v0.3.10 (not claimable: owner active); 0 job(s) running; "
       "nobody is at this machine\n",
       "serving drain=off drained_by=-"},
      {"both, texts escaped",
       young + R"("claimable":false,"hard_gate":true,"reasons":["x\u202e"],"drain":"c\u061c"})",
       true,
       "daemon: refusing new jobs v0.3.10 (drained by c\\u{61c} - `merovaned resume` lifts it; "
       "x\\u{202e}); 0 job(s) running; nobody is at this machine\n",
       "serving drain=on drained_by=c\\u{61c}"},
      {"a young snapshot whose daemon holds no lock any more",
       young + R"("claimable":true,"hard_gate":false,"drain":null})", false,
       "daemon: NOT serving (not running) - systemctl --user restart merovane-worker.service\n",
       "stale-or-down drain=- drained_by=-"},
      {"no lock file and no snapshot", "", false,
       "daemon: NOT serving (not running) - systemctl --user restart merovane-worker.service\n",
       "stale-or-down drain=- drained_by=-"},
      // Every holder of a drain, each escaped on its own: a "," of a name is not a separator,
      // in the line for people as in the porcelain one.
      {"drains of several holders",
       young + R"("claimable":true,"hard_gate":false,"drain":["member bob","a,b=c\\d"]})", true,
       "daemon: refusing new jobs v0.3.10 (drained by member bob, a\\u{2c}b=c\\d - `merovaned "
       "resume` lifts it); 0 job(s) running; nobody is at this machine\n",
       "serving drain=on drained_by=member bob,a\\u{2c}b\\u{3d}c\\u{5c}d"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> snapshot;
    // A row without text passes nullopt, as when there is no snapshot at all.
    if (!c.snapshot.empty()) snapshot = c.snapshot;
    const StatusView v = status_view(on, snapshot, 10, c.lock_held);
    EXPECT_EQ(status_text(v, false), "this worker: on\n" + c.daemon_line) << c.name;
    const std::string line = status_text(v, true);
    EXPECT_TRUE(line.ends_with(" daemon=" + c.porcelain_daemon + " paused_by=- snapshot_age=-\n"))
        << c.name << ": " << line;
  }
}

TEST(SwitchVerbs, OneLineKeepsPrintableTextAsItIs) {
  // Being outside ASCII is not a reason to escape: the long dash and the ü draw as themselves and
  // pass through unchanged.
  EXPECT_EQ(one_line("human at Olga's Mac — ü"), "human at Olga's Mac — ü");
  // The length of 3 is needed: built from the bare literal, the string would end at the NUL and
  // the test would see only the first letter. NUL gets the short form \0, not the braced one.
  EXPECT_EQ(one_line(std::string("a\0b", 3)), "a\\0b");
}

// A daemon whose state folder went says so and takes no job: never told as one that serves. One
// not reached is told as such with its snapshot's jobs and age, and no drain word of its snapshot.
TEST(SwitchVerbs, ADaemonWithoutItsStateOrNotReachedIsNeverToldAsServing) {
  const auto on = state(st::Mode::kOn, std::nullopt, std::nullopt);
  // Two literals joined into one object. Its ts equals now and it carries no stop word, so
  // state_gone is what keeps it from being told as serving.
  const std::string gone =
      R"({"ts":10,"jobs_running":2,"version":"0.3.10","drain":null,)"
      R"("state_gone":"the state folder /h/state was removed while in use - restart merovaned to make it again"})";
  const StatusView without = status_view(on, gone, 10);
  // The record has no presence, so the human line ends after the job count, and the porcelain one
  // below shows a dash.
  EXPECT_EQ(status_text(without, false),
            "this worker: on\ndaemon: takes no new job v0.3.10 (the state folder /h/state was "
            "removed while in use - restart merovaned to make it again); 2 job(s) running\n");
  EXPECT_NE(status_text(without, true).find(" jobs=2 presence=- version=0.3.10 daemon=state-gone "),
            std::string::npos)
      << status_text(without, true);

  // The record is 3 s old when read at 13, so by age alone it would still count as serving.
  StatusView unreached = status_view(on, R"({"ts":10,"jobs_running":1,"version":"0.3.10"})", 13);
  unreached.from_file = true;
  unreached.unreachable =
      "the daemon (pid 7) is stopped (SIGSTOP or Ctrl-Z) - `kill -CONT 7` lets it go on";
  // The job count is told in the past tense and with its age, since it is only what the last
  // snapshot said. The earlier unreachable view did not have from_file set and so had no such
  // line.
  EXPECT_EQ(status_text(unreached, false),
            "this worker: on\ndaemon: running, but cannot be reached - the daemon (pid 7) is "
            "stopped (SIGSTOP or Ctrl-Z) - `kill -CONT 7` lets it go on\n(its last snapshot, of 3 "
            "s ago, said 1 job(s) running)\n");
  // drain is a dash and not off: a snapshot from a daemon that cannot be reached does not tell
  // whether a drain is in force now.
  EXPECT_TRUE(status_text(unreached, true)
                  .ends_with(" jobs=1 presence=- version=0.3.10 daemon=unreachable drain=- "
                             "drained_by=- paused_by=- snapshot_age=3\n"))
      << status_text(unreached, true);
}

}  // namespace
}  // namespace merovane::agent::verbs
