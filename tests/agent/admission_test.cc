/*
 * Drives set_admission against a job table, a stored switch state and an audit log that live in a
 * temporary directory. Drains are held by the job table and pauses by the switch state, so the
 * tests look at both after an ask, and at the log where the wording matters. Most of them turn on
 * who may lift what: a setter lifts their own hold, a pause made at the machine yields to no
 * client, and a write at the machine lets its own client lift an earlier drain. The last part
 * covers how a holder is written as text and read back.
 */
#include "agent/serve/admission.h"

#include <gtest/gtest.h>

#include "core/state/switch_state.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace st = core::state;
using testing::TempDir;
using testing::slurp;

// Member order matters: the paths, job table and audit log are all built from home, so it must be
// declared first. That also makes it the last to be destroyed, after everything that points into
// it.
struct Fixture {
  TempDir home;
  core::paths::Paths paths{home.path(), home.path() / "state", home.path() / "logs", home.path() / "run"};
  jobs::JobTable jobs{"/exe", home.path() / "state" / "jobs"};
  AuditLog audit{home.path() / "audit.log", "0:1", std::nullopt};

  // The client id and the requester are passed apart because they play different parts: the
  // requester is who the hold belongs to, while the client id is just what the connection calls
  // itself. The switch lock goes in as a callable, so the caller does not hold it beforehand.
  AdmissionOutcome ask(std::string_view client, std::string_view requester, AdmissionMode mode) {
    const AdmissionAsker asker{client, core::sync::Requester::of_client(std::string(requester))};
    return set_admission(jobs, paths, audit, asker, mode, "because",
                         [this] { return st::lock_switch(paths); });
  }
  // Loads the stored state anew on each call, so the checks see what was saved and not a copy kept
  // from before the ask.
  st::SwitchState state() { return st::load(paths).state; }
};

TEST(Admission, DrainThenOpenFromTheSameRequester) {
  Fixture f;
  EXPECT_FALSE(f.ask("a@h", "a@h", AdmissionMode::drain).refused);
  EXPECT_TRUE(f.jobs.is_draining());
  ASSERT_EQ(f.jobs.drains().size(), 1u);
  // A lower bound and not an exact value, since the clock moves on between the ask and this check.
  EXPECT_GT(f.jobs.drains()[0].deadline, st::now_ts() + 1700);
  // A refused open must leave the drain as it was, which is why is_draining is checked again
  // before the setter's own open.
  auto other = f.ask("b@h", "b@h", AdmissionMode::open);
  ASSERT_TRUE(other.refused);
  EXPECT_EQ(*other.refused,
            "this was set by a@h - it lifts from their machine, when their update ends, or at this box");
  EXPECT_TRUE(f.jobs.is_draining());
  EXPECT_FALSE(f.ask("a@h", "a@h", AdmissionMode::open).refused);
  EXPECT_FALSE(f.jobs.is_draining());
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "state.json"));  // a drain never writes it
  std::string log = slurp(f.audit.path);
  EXPECT_NE(log.find("\"event\":\"admission-drain\""), std::string::npos);
  EXPECT_NE(log.find("\"detail\":\"set by a@h\""), std::string::npos);
}

TEST(Admission, RemotePauseLiftsOnlyFromItsSetter) {
  Fixture f;
  EXPECT_FALSE(f.ask("A", "A", AdmissionMode::paused).refused);
  auto s = f.state();
  // A pause asked for by a client is stored as kOff, whereas the machine's own pause in the next
  // test is kPause.
  EXPECT_EQ(s.mode, st::Mode::kOff);
  EXPECT_EQ(s.epoch, 1u);
  // Built from three inputs: the reason "because", the client id after "from" and the requester
  // after "as".
  EXPECT_EQ(s.reason, "merovane-panic: because (from A as A)");
  // Its setter's, not the machine's own switch.
  EXPECT_EQ(local_veto_text(f.paths),
            "paused by A: off (merovane-panic: because (from A as A)) - lifted by its holder (an "
            "open from their client, or `merovaned resume` through a member's own key) or by "
            "`merovaned resume` at the worker");
  auto b = f.ask("B", "B", AdmissionMode::open);
  ASSERT_TRUE(b.refused);
  EXPECT_NE(b.refused->find("set by A"), std::string::npos);
  EXPECT_FALSE(f.ask("A", "A", AdmissionMode::open).refused);
  s = f.state();
  EXPECT_EQ(s.mode, st::Mode::kOn);
  // The pause made epoch 1 and the open makes it 2; B's refused open in between added nothing.
  EXPECT_EQ(s.epoch, 2u);
  EXPECT_FALSE(s.reason);
  EXPECT_EQ(local_veto_text(f.paths), std::nullopt);
}

TEST(Admission, APauseSetAtTheMachineIsAbsolute) {
  Fixture f;
  st::SwitchState local;
  local.mode = st::Mode::kPause;
  local.reason = "lunch";
  // Saved directly, without set_admission and with no holder, which is how a switch set at the
  // machine looks.
  ASSERT_TRUE(st::save_switch_state(f.paths, local));
  // c's open lifts c's own drain, and no one else's; the machine's pause stands.
  f.jobs.hold_drain(jobs::DrainHold{"c", 0, 0});
  f.jobs.hold_drain(jobs::DrainHold{"d", 0, 0});
  // One open can do part of its work and still be refused: c's drain goes, d's stays, and the
  // refusal names d. The drain is reported ahead of the pause, though both stand in the way.
  auto r = f.ask("c", "c", AdmissionMode::open);
  ASSERT_TRUE(r.refused);
  EXPECT_EQ(*r.refused,
            "this was set by d - it lifts from their machine, when their update ends, or at this "
            "box");
  ASSERT_EQ(f.jobs.drains().size(), 1u);
  EXPECT_EQ(f.jobs.drains()[0].holder, "d");
  EXPECT_TRUE(f.ask("c", "c", AdmissionMode::open).refused);  // refused again: d's drain stays
  EXPECT_TRUE(f.jobs.is_draining());
  // With d's own drain no longer an obstacle, the refusal now comes from the machine's pause.
  r = f.ask("d", "d", AdmissionMode::open);
  ASSERT_TRUE(r.refused);
  EXPECT_EQ(*r.refused,
            "the pause was set AT this box - resume it there (`merovaned resume`): no client can "
            "lift it");
  // Compares the whole state, so a refused open that changed so much as the epoch would fail here.
  EXPECT_EQ(f.state(), local);
  EXPECT_NE(slurp(f.audit.path).find("\"detail\":\"local veto\""), std::string::npos);
}

TEST(Admission, AnExpiredPauseOpensWithoutWriting) {
  Fixture f;
  st::SwitchState expired;
  expired.mode = st::Mode::kPause;
  // Already past when it is saved, so the pause is over before the first check and the test need
  // not wait.
  expired.until_ts = st::now_ts() - 5;
  ASSERT_TRUE(st::save_switch_state(f.paths, expired));
  EXPECT_EQ(local_veto_text(f.paths), std::nullopt);
  EXPECT_FALSE(f.ask("c", "c", AdmissionMode::open).refused);
  // The stored mode is still kPause after the open: an expired pause counts as open without being
  // rewritten, and its epoch stays put.
  EXPECT_EQ(f.state(), expired);
}

TEST(Admission, HolderRecordTellsMembersFromClientsAndReadsOlderRecords) {
  using core::sync::Requester;
  struct Case {
    const char* name;
    Requester who;
    // What holder_text must write for `who`, and what holder_of must turn back into the same
    // `who`.
    std::string text;
  };
  const Case cases[] = {
      {"member", Requester::of_member("alice"), "member alice"},
      {"plain client, as before members", Requester::of_client("c@h"), "c@h"},
      {"client id spelling a member", Requester::of_client("member alice"), "client member alice"},
      {"client id spelling a kind", Requester::of_client("client x"), "client client x"},
      {"client id with a word inside", Requester::of_client("a member b"), "a member b"},
      // Whatever could read as a member to a person is marked as the client it is.
      {"a member in capitals", Requester::of_client("Member bob"), "client Member bob"},
      {"a no-break space", Requester::of_client("member\u00a0bob"), "client member\u00a0bob"},
      {"a look-alike letter", Requester::of_client("m\u0435mber bob"), "client m\u0435mber bob"},
      {"a leading blank", Requester::of_client(" member bob"), "client  member bob"},
      {"a leading blank pattern", Requester::of_client("\u2800member bob"),
       "client \u2800member bob"},
      {"CLIENT in capitals", Requester::of_client("CLIENT x"), "client CLIENT x"},
      // What draws as nothing is no letter: "m" U+FE00 "ember bob" reads as "member bob".
      {"a variation selector inside", Requester::of_client("m\ufe00ember bob"),
       "client m\ufe00ember bob"},
      {"a Mongolian variation selector", Requester::of_client("me\u180fmber bob"),
       "client me\u180fmber bob"},
      {"an unassigned special", Requester::of_client("mem\ufff0ber bob"),
       "client mem\ufff0ber bob"},
      {"a supplementary variation selector", Requester::of_client("memb\U000E0100er bob"),
       "client memb\U000E0100er bob"},
      {"an unassigned tag point", Requester::of_client("cl\U000E0002ient x"),
       "client cl\U000E0002ient x"},
      {"a zero-width space", Requester::of_client("m\u200bember bob"), "client m\u200bember bob"},
      // A comma would make the rest read as a second holder.
      {"a comma", Requester::of_client("ci-runner, member bob"), "client ci-runner, member bob"},
      {"a bare id", Requester::of_client("ci-runner"), "ci-runner"},
      {"a name beginning like one", Requester::of_client("merovaned-resume@box"),
       "merovaned-resume@box"},
  };
  // Both directions are checked because the text is the record. If the client id "member alice"
  // were written bare, it would read back as the member alice and gain her rights; the "client "
  // mark in front keeps the two apart.
  for (const Case& c : cases) {
    EXPECT_EQ(holder_text(c.who), c.text) << c.name;
    EXPECT_EQ(holder_of(c.text), c.who) << c.name;
  }
  // An air id is recorded as its text and compares as that client id, as it always did.
  EXPECT_EQ(holder_text(admission_holder(Requester::of_air("a1a1a1a1"))), "a1a1a1a1");
  EXPECT_EQ(holder_of("a1a1a1a1"), admission_holder(Requester::of_air("a1a1a1a1")));
  // "member " with no valid member name after it was no member's record.
  EXPECT_EQ(holder_of("member Alice!"), Requester::of_client("member Alice!"));
}

TEST(Admission, AMembersPauseIsHersWhateverClientIdOthersClaim) {
  using core::sync::Requester;
  Fixture f;
  // Every asker here sends the same client id, alice@laptop, so the requester alone can tell them
  // apart.
  auto ask_as = [&f](const Requester& who, AdmissionMode mode) {
    return set_admission(f.jobs, f.paths, f.audit, AdmissionAsker{"alice@laptop", who}, mode,
                         "because", [&f] { return st::lock_switch(f.paths); });
  };
  const Requester alice = Requester::of_member("alice");
  // Run for both kinds of hold, since a pause and a drain are kept in different places and each
  // must compare the holder.
  for (AdmissionMode mode : {AdmissionMode::paused, AdmissionMode::drain}) {
    EXPECT_FALSE(ask_as(alice, mode).refused);
    if (mode == AdmissionMode::paused) {
      // Her hello's client id is a claim: the reason names her by member.
      EXPECT_EQ(f.state().reason, "merovane-panic: because (from member alice as member alice)");
    }
    // Besides another member, these are near misses: a client spelling her record's text, a client
    // using her client id, and an air id spelled like her record.
    for (const Requester& other :
         {Requester::of_member("bob"), Requester::of_client("member alice"),
          Requester::of_client("alice@laptop"), Requester::of_air("member alice")}) {
      auto r = ask_as(other, AdmissionMode::open);
      ASSERT_TRUE(r.refused) << other.text();
      EXPECT_EQ(*r.refused,
                "this was set by member alice - it lifts from their machine, when their update "
                "ends, or at this box");
    }
    EXPECT_FALSE(ask_as(alice, AdmissionMode::open).refused);
    EXPECT_EQ(f.state().mode, st::Mode::kOn);
    EXPECT_FALSE(f.jobs.is_draining());
  }
}

TEST(Admission, TheHolderIsItsOwnFieldNotTheReasonsTail) {
  using core::sync::Requester;
  Fixture f;
  auto ask_as = [&f](const Requester& who, AdmissionMode mode) {
    return set_admission(f.jobs, f.paths, f.audit, AdmissionAsker{who.name, who}, mode,
                         "because", [&f] { return st::lock_switch(f.paths); });
  };
  struct Case {
    const char* name;
    Requester setter;
    Requester reader_of_the_reason;  ///< whom the reason's last " as " names
  };
  const Case cases[] = {
      {"a client id naming a member after \" as \"", Requester::of_client("laptop as member bob"),
       Requester::of_member("bob")},
      {"a client id ending in \")\"", Requester::of_client("box)"), Requester::of_client("box")},
  };
  // The first setter's reason ends in "as laptop as member bob)", so cutting at the last " as "
  // yields member bob. The second ends in "as box))", and dropping the closing brackets yields
  // box. Neither may open the switch, because the holder field is what counts.
  for (const Case& c : cases) {
    ASSERT_FALSE(ask_as(c.setter, AdmissionMode::paused).refused) << c.name;
    // Equal to the bare name because neither id begins like a member or a client, so no "client "
    // mark is added.
    EXPECT_EQ(f.state().holder, c.setter.name) << c.name;
    EXPECT_TRUE(ask_as(c.reader_of_the_reason, AdmissionMode::open).refused) << c.name;
    EXPECT_EQ(f.state().mode, st::Mode::kOff) << c.name;
    EXPECT_FALSE(ask_as(c.setter, AdmissionMode::open).refused) << c.name;
    EXPECT_EQ(f.state().mode, st::Mode::kOn) << c.name;
  }
  // A pause stored before the holder had its field is still lifted by the setter its reason
  // names, and by no one else.
  st::SwitchState older;
  older.mode = st::Mode::kOff;
  older.epoch = 9;
  // The holder field is left unset here, so the setter can come from the reason's tail alone:
  // "member alice".
  older.reason = "merovane-panic: update (from alice@laptop as member alice)";
  ASSERT_TRUE(st::save_switch_state(f.paths, older));
  EXPECT_TRUE(ask_as(Requester::of_member("bob"), AdmissionMode::open).refused);
  EXPECT_FALSE(ask_as(Requester::of_member("alice"), AdmissionMode::open).refused);
  EXPECT_EQ(f.state().mode, st::Mode::kOn);
  // The open is the fleet's write: it records who made it, and holds nothing once open.
  EXPECT_EQ(f.state().holder, "member alice");
  // The holder field still names alice, yet bob's open passes: with the switch already on there is
  // nothing of hers to lift.
  EXPECT_FALSE(ask_as(Requester::of_member("bob"), AdmissionMode::open).refused);
}

TEST(Admission, AWriteAtTheMachineOutranksAnyDrain) {
  using core::sync::Requester;
  Fixture f;
  auto ask_as = [&f](const Requester& who, AdmissionMode mode, std::string_view reason) {
    // The owner's client at this very machine, as the machine's resume connects.
    const bool at_machine = who.name == "merovaned-resume@box";
    // The third field of the asker says it connects from the machine itself; in this test that is
    // true for the owner's client and no one else.
    return set_admission(f.jobs, f.paths, f.audit, AdmissionAsker{who.name, who, at_machine},
                         mode, reason, [&f] { return st::lock_switch(f.paths); });
  };
  const Requester bob = Requester::of_member("bob");
  const Requester owner = Requester::of_client("merovaned-resume@box");
  ASSERT_FALSE(ask_as(bob, AdmissionMode::drain, "mine").refused);
  // Neither the owner's client nor another member's pause and open lift it.
  EXPECT_TRUE(ask_as(owner, AdmissionMode::open, "resumed at the machine").refused);
  const Requester carol = Requester::of_member("carol");
  // Carol's pause is accepted beside bob's drain, but her open is refused because the drain is not
  // hers.
  ASSERT_FALSE(ask_as(carol, AdmissionMode::paused, "x").refused);
  EXPECT_TRUE(ask_as(carol, AdmissionMode::open, "x").refused);
  EXPECT_TRUE(f.jobs.is_draining());
  // The machine's resume: a write without a holder, after the drain.
  st::SwitchState resumed = f.state();
  resumed.epoch += 1;
  resumed.mode = st::Mode::kOn;
  resumed.reason = "resumed at the machine";
  // The loaded state can still carry the holder of carol's write; clearing it is what makes this
  // the machine's own write.
  resumed.holder.reset();
  ASSERT_TRUE(st::save_switch_state(f.paths, resumed));
  // Another requester's open after that write lifts nothing: only the machine's own does.
  EXPECT_TRUE(ask_as(carol, AdmissionMode::open, "x").refused);
  EXPECT_TRUE(ask_as(Requester::of_client("c@elsewhere"), AdmissionMode::open, "x").refused);
  EXPECT_TRUE(f.jobs.is_draining());
  // Two things must hold at once: the latest switch write was made at the machine after the drain,
  // and the asker is there too. The same client was refused earlier, when only the second was
  // true.
  EXPECT_FALSE(ask_as(owner, AdmissionMode::open, "resumed at the machine").refused);
  EXPECT_FALSE(f.jobs.is_draining());
  const std::string log = slurp(f.audit.path);
  // Matched as one run of text, so it also fixes the order of the keys, the null air_id, and that
  // the detail names whose drain was lifted.
  EXPECT_NE(log.find("{\"air_id\":null,\"client\":\"merovaned-resume@box\",\"detail\":\"resumed "
                     "at the machine - lifts the drain set by member bob, since the switch was "
                     "set at the machine\",\"event\":\"admission-open\""),
            std::string::npos)
      << log;
  // A drain set after that write is not lifted by it.
  ASSERT_FALSE(ask_as(bob, AdmissionMode::drain, "again").refused);
  // The switch is unchanged since the last accepted open, so the order of the drain and the
  // machine's write alone decides this refusal.
  EXPECT_TRUE(ask_as(owner, AdmissionMode::open, "resumed at the machine").refused);
  // Its own setter lifts it, and that is audited as its setting was.
  EXPECT_FALSE(ask_as(bob, AdmissionMode::open, "done").refused);
  EXPECT_NE(slurp(f.audit.path).find("\"detail\":\"done\""), std::string::npos);
}

// The setter is what follows the last " as ", less any closing brackets at the end. In the second
// case the earlier " as " in the reason is passed over and "d))" becomes d. In the last one
// nothing is left after the bracket goes, and that gives no setter instead of an empty name.
TEST(Admission, PanicSetter) {
  EXPECT_EQ(panic_setter("merovane-panic: x (from c@h as air1)"), "air1");
  EXPECT_EQ(panic_setter("merovane-panic: a as b (from c as d))"), "d");
  EXPECT_EQ(panic_setter("no setter"), std::nullopt);
  EXPECT_EQ(panic_setter("x as )"), std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::serve
