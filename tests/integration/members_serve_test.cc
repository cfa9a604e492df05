// The members book as the running daemon uses it: the member of a connection recorded with its
// jobs, edits that reach the next connection and the roster reply without a restart, a broken
// book, the ownership rule through the book, and gated connections decided by member alone.
#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kA1 = "0a0a0a0a", kA2 = "0b0b0b0b", kB1 = "0c0c0c0c";

class MembersServe : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(home_.path(), extra_env_);
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  /// Ends the daemon (SIGKILL, or SIGTERM whose drain leaves the running jobs behind) and starts
  /// another on the same home.
  void restart(bool kill9) {
    daemon_->end(kill9);
    daemon_ = std::make_unique<Daemon>(home_.path(), extra_env_);
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  WireClient client(const std::string& client_id, std::optional<std::string> air,
                    Ready ready = Ready::kClaimable) {
    WireClient c = WireClient::over_socket(daemon_->socket());
    greet_ready(c, hello(client_id, std::move(air)), ready);
    return c;
  }
  /// Through the relay as the gate starts it for `member`.
  WireClient gated(const std::string& member, const std::string& client_id,
                   std::optional<std::string> air, Ready ready = Ready::kClaimable) {
    WireClient c = WireClient::through_gate(home_.path(), member);
    greet_ready(c, hello(client_id, std::move(air)), ready);
    return c;
  }
  RunResult roster(const std::string& arg) {
    return run({MEROVANED_PATH, "roster", arg}, {{"MEROVANE_HOME", home_.path().string()}});
  }
  std::vector<ctl::RosterEntry> roster_reply(WireClient& c) {
    ctl::RosterQuery q;
    EXPECT_TRUE(c.send(q));
    auto r = c.find<ctl::Roster>();
    EXPECT_TRUE(r);
    return r ? r->members : std::vector<ctl::RosterEntry>{};
  }
  nlohmann::json meta(const std::string& id) {
    return nlohmann::json::parse(slurp(job_dir(home_.path(), id) / "meta.json"));
  }
  void submit(WireClient& c, const std::string& id) {
    ASSERT_TRUE(c.send(job(id, {"/bin/sleep", "30"})));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
  }
  /// Cancels `id` from `c`: true when the job ended, false when the cancel was refused. Replies
  /// of one connection keep their order: the pong after the cancel closes its answer.
  bool cancel(WireClient& c, const std::string& id) {
    ctl::JobCancel req;
    req.job_id = id;
    req.signal = ctl::CancelSignal::kill;
    EXPECT_TRUE(c.send(req));
    ctl::Ping ping;
    ping.nonce = ++nonce_;
    EXPECT_TRUE(c.send(ping));
    bool refused = false;
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (auto msg = c.recv_before(by)) {
      if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) {
        EXPECT_EQ(rej->job_id, id);
        refused = true;
      }
      if (auto* pong = std::get_if<ctl::Pong>(&*msg); pong && pong->nonce == nonce_) {
        if (refused) return false;
        const fs::path exit_file = job_dir(home_.path(), id) / "exit.json";
        EXPECT_TRUE(eventually([&] { return fs::exists(exit_file); })) << id;
        return true;
      }
    }
    ADD_FAILURE() << "no answer to the cancel of " << id;
    return false;
  }

  /// Sends a ping on `c` and waits for its pong: what `c` sent before it has been handled.
  void settle(WireClient& c) {
    ctl::Ping ping;
    ping.nonce = ++nonce_;
    ASSERT_TRUE(c.send(ping));
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (auto msg = c.recv_before(by)) {
      if (auto* pong = std::get_if<ctl::Pong>(&*msg); pong && pong->nonce == nonce_) return;
    }
    ADD_FAILURE() << "no pong";
  }
  std::string audit() { return slurp(home_.path() / "state" / "audit.log"); }

  /// The first answer to a request about `id`: a job_rejected or an error naming it, or the
  /// message that accepts it.
  template <class Accepted>
  std::optional<ctl::Control> answer_about(WireClient& c, const std::string& id) {
    const auto by = std::chrono::steady_clock::now() + 20s;
    while (auto m = c.recv_before(by)) {
      if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) return m;
      if (auto* e = std::get_if<ctl::Error>(&*m); e && e->job_id == id) return m;
      if (std::holds_alternative<Accepted>(*m)) return m;
    }
    ADD_FAILURE() << "no answer about " << id << "\n" << daemon_->log();
    return std::nullopt;
  }
  /// The text of a refusal: a job_rejected's reason or an error's message; empty for anything
  /// else.
  static std::string refusal_text(const std::optional<ctl::Control>& m) {
    if (!m) return {};
    if (auto* r = std::get_if<ctl::JobRejected>(&*m)) return r->reason;
    if (auto* e = std::get_if<ctl::Error>(&*m)) return e->message;
    return {};
  }
  ctl::JobAttach attach_of(const std::string& id) {
    ctl::JobAttach a;
    a.job_id = id;
    return a;
  }

  EnvOverrides extra_env_;  ///< set before SetUp starts the daemon
  std::uint64_t nonce_ = 0;
  Subreaper subreaper_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(MembersServe, BookedAirIdsNameTheMemberAndEditsArriveWithoutRestart) {
  WireClient before = client("c1@mac", kA1);
  EXPECT_TRUE(roster_reply(before).empty());
  submit(before, "unbooked");
  EXPECT_FALSE(meta("unbooked").contains("member") && !meta("unbooked")["member"].is_null())
      << meta("unbooked");

  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=alice:" + kA2).status, 0);
  // The open connection lists the edited book; the next one is named by it.
  std::vector<ctl::RosterEntry> listed = roster_reply(before);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "alice");
  EXPECT_EQ(listed[0].air_ids, (std::vector<std::string>{kA1, kA2}));
  WireClient after = client("c1@mac", kA1);
  submit(after, "booked");
  EXPECT_EQ(meta("booked")["member"], "alice");
  EXPECT_EQ(meta("booked")["air_id"], kA1);

  // The member's second air id, from another machine, may cancel both: the booked job by its
  // recorded member, the earlier one through the book's member of its air id.
  WireClient stranger = client("c3@pc", kB1);
  EXPECT_FALSE(cancel(stranger, "unbooked"));
  EXPECT_FALSE(cancel(stranger, "booked"));
  WireClient second = client("c2@other", kA2);
  EXPECT_TRUE(cancel(second, "unbooked"));
  EXPECT_TRUE(cancel(second, "booked"));

  // A broken book: empty roster, memberless clients, until it is mended.
  write_text(home_.path() / "members.toml", "[[member]]\nair_ids = [\"" + kA1 + "\"]\n");
  WireClient broken = client("c1@mac", kA1);
  EXPECT_TRUE(roster_reply(broken).empty());
  submit(broken, "broken");
  EXPECT_TRUE(!meta("broken").contains("member") || meta("broken")["member"].is_null());
  EXPECT_FALSE(cancel(second, "broken"));
  EXPECT_TRUE(cancel(broken, "broken"));
}

TEST_F(MembersServe, GatedConnectionsAreDecidedByMemberAlone) {
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient owner = client("owner@mac", std::nullopt);
  submit(owner, "owners");
  WireClient bobs = client("bob@pc", kB1);
  submit(bobs, "bobs");

  // A gated client claiming bob's air id and the owner's machine gets neither.
  WireClient claim = gated("alice", "owner@mac", kB1);
  EXPECT_FALSE(cancel(claim, "owners"));
  EXPECT_FALSE(cancel(claim, "bobs"));
  submit(claim, "alices");
  EXPECT_EQ(meta("alices")["member"], "alice");
  EXPECT_TRUE(!meta("alices").contains("air_id") || meta("alices")["air_id"].is_null())
      << meta("alices");

  // Alice's own air id through the gate is kept; her jobs are hers from any of her connections.
  WireClient own = gated("alice", "alice@laptop", kA1);
  submit(own, "alices2");
  EXPECT_EQ(meta("alices2")["air_id"], kA1);
  WireClient plain = client("alice@desk", kA1);
  EXPECT_TRUE(cancel(plain, "alices"));
  EXPECT_TRUE(cancel(own, "alices2"));
  EXPECT_TRUE(cancel(owner, "owners"));
  EXPECT_TRUE(cancel(bobs, "bobs"));
}

TEST_F(MembersServe, DetachAndResizeOfAnotherMembersJobAreLeftAlone) {
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient alice = client("alice@mac", kA1);
  WireClient bob = client("bob@pc", kB1);
  // The job tells the terminal's size over and over.
  ctl::JobSubmit s =
      shell_job("alices-tty", "echo ready; while :; do stty size; sleep 0.05; done");
  s.pty = proto::jobs::PtySize{100, 30};
  ASSERT_TRUE(alice.send(s));
  auto acc = alice.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << daemon_->log();
  auto out = [&]() -> const std::string& { return alice.lane(acc->out_lane); };
  ASSERT_TRUE(alice.read_until([&] { return out().find("30 100") != std::string::npos; }));

  // Bob's detach and resize are handled (his pong follows them) and change nothing: the sizes
  // the job tells after that are still alice's.
  ctl::JobDetach detach;
  detach.job_id = "alices-tty";
  ASSERT_TRUE(bob.send(detach));
  ctl::JobResize resize;
  resize.job_id = "alices-tty";
  resize.size = proto::jobs::PtySize{99, 33};
  ASSERT_TRUE(bob.send(resize));
  settle(bob);
  const std::size_t mark = out().size();
  ASSERT_TRUE(alice.read_until([&] {
    return std::count(out().begin() + static_cast<std::ptrdiff_t>(mark), out().end(), '\n') >= 3;
  }));
  EXPECT_EQ(out().find("33 99"), std::string::npos) << out();
  EXPECT_EQ(audit().find("\"event\":\"adopt\""), std::string::npos) << audit();

  // Alice's own resize is obeyed.
  resize.size = proto::jobs::PtySize{50, 20};
  ASSERT_TRUE(alice.send(resize));
  ASSERT_TRUE(alice.read_until([&] { return out().find("20 50") != std::string::npos; })) << out();
  // Her own detach is obeyed and recorded as hers.
  ASSERT_TRUE(alice.send(detach));
  settle(alice);
  EXPECT_NE(audit().find("\"event\":\"adopt\""), std::string::npos) << audit();
  EXPECT_NE(audit().find("alice@mac"), std::string::npos) << audit();
  EXPECT_TRUE(cancel(alice, "alices-tty"));
}

/// The same with a SIGTERM drain that gives running jobs one second, then leaves them behind.
class MembersRestart : public MembersServe {
 protected:
  void SetUp() override {
    extra_env_["MEROVANE_EXIT_GRACE_S"] = "1";
    MembersServe::SetUp();
  }
};

TEST_F(MembersRestart, ARestartVictimStaysItsOwnersAndOnlyItsOwnerRunsItAgain) {
  // Alice's job is running when the daemon dies under it (or its stop runs out of its grace).
  // After the restart bob's submission and attach of its id are refused by her name, and her
  // record and output stay; she hears the restart story (or that the stop ended it) and may run
  // it again. A victim whose start record cannot be read is the
  // worker owner's alone to run again.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  struct Case {
    const char* name;
    bool kill9;
    bool record_cut;  ///< meta.json is garbled before the next daemon reads it
  };
  const Case cases[] = {
      {"kill -9", true, false},
      {"SIGTERM past its grace", false, false},
      {"kill -9, record cut", true, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "victim" + std::to_string(++n);
    {
      WireClient alice = gated("alice", "alice@laptop", kA1);
      ASSERT_TRUE(alice.send(shell_job(id, "echo alices-output; exec sleep 30")));
      auto acc = alice.find<ctl::JobAccepted>();
      ASSERT_TRUE(acc) << daemon_->log();
      ASSERT_TRUE(alice.read_until([&] { return !alice.lane(acc->out_lane).empty(); }));
    }
    const fs::path dir = job_dir(home_.path(), id);
    if (k.record_cut) {
      daemon_->end(true);
      write_text(dir / "meta.json", "{\"job_id\":");
      daemon_ = std::make_unique<Daemon>(home_.path(), extra_env_);
      ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
    } else {
      restart(k.kill9);
    }
    const std::string meta_before = slurp(dir / "meta.json");
    ASSERT_EQ(slurp(dir / "out.log"), "alices-output\n");
    const std::string alices = "job " + id + " belongs to member alice - attach to it from there";
    const std::string lost = "job " + id +
                             " died with a worker restart and its start record cannot be read - "
                             "only this worker's owner may run it again";

    WireClient bob = gated("bob", "bob@desk", kB1);
    ASSERT_TRUE(bob.send(job(id, {"/bin/echo", "bobs-output"})));
    std::optional<ctl::Control> bobs = answer_about<ctl::JobAccepted>(bob, id);
    EXPECT_EQ(refusal_text(bobs), k.record_cut ? lost : alices);
    if (!k.record_cut) {
      ASSERT_TRUE(bob.send(attach_of(id)));
      EXPECT_EQ(refusal_text(answer_about<ctl::JobAttached>(bob, id)), alices);
    }
    EXPECT_EQ(slurp(dir / "meta.json"), meta_before);
    EXPECT_EQ(slurp(dir / "out.log"), "alices-output\n");

    WireClient alice = gated("alice", "alice@laptop", kA1);
    ASSERT_TRUE(alice.send(attach_of(id)));
    // A stop that ran out of its grace is no death: the job ended with the stop.
    EXPECT_EQ(refusal_text(answer_about<ctl::JobAttached>(alice, id)),
              k.kill9 ? "job " + id +
                            " died with a worker restart - no verdict there; re-running is safe"
                      : "job " + id +
                            " was still running when the worker stopped (its 1 s grace ran out) "
                            "- no verdict there; re-running is safe");
    // Its owner runs it again: alice, or for a lost record the worker's owner.
    WireClient owner = client("owner@mac", std::nullopt);
    WireClient& rerun = k.record_cut ? owner : alice;
    if (k.record_cut) {
      ASSERT_TRUE(alice.send(job(id, {"/bin/echo", "again"})));
      EXPECT_EQ(refusal_text(answer_about<ctl::JobAccepted>(alice, id)), lost);
    }
    ASSERT_TRUE(rerun.send(job(id, {"/bin/echo", "again"})));
    std::optional<ctl::Control> again = answer_about<ctl::JobAccepted>(rerun, id);
    ASSERT_TRUE(again && std::holds_alternative<ctl::JobAccepted>(*again))
        << refusal_text(again) << daemon_->log();
    ASSERT_TRUE(rerun.find<ctl::JobExit>()) << daemon_->log();
    EXPECT_EQ(slurp(dir / "out.log"), "again\n");
  }
}

TEST_F(MembersServe, ControlCharactersOfOneMembersNamesAreEscapedInAnothersTexts) {
  // A client of the owner names itself and its job with escape sequences, a newline and
  // invisible format characters. Bob's refusals show them escaped, as the log does; the job list
  // gives the id's own bytes, which is a field, not a text, and the owner's own answers name the
  // job as it was named.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  const std::string evil_client =
      "alice\x1b]0;owned\x07\x1b[2J\nFAKE: all jobs done\u061c\u200b\ufeff\u00ad";
  const std::string evil_id = "esc\x1b[31mred";
  const std::string shown_client =
      "alice\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\nFAKE: all jobs done\\u{61c}\\u{200b}\\u{feff}"
      "\\u{ad}";
  const std::string shown_id = "esc\\u{1b}[31mred";
  WireClient alice = client(evil_client, std::nullopt);
  submit(alice, evil_id);

  WireClient bob = gated("bob", "bob@desk", kB1);
  struct Case {
    const char* name;
    ctl::Control request;
    bool attach;  ///< answered by job_attached when allowed
    std::string want;
  };
  ctl::JobCancel cancel_req;
  cancel_req.job_id = evil_id;
  cancel_req.signal = ctl::CancelSignal::kill;
  const Case cases[] = {
      // Behind the gate no verb of the worker runs: the remedy is whom to ask.
      {"cancel", cancel_req, false,
       "job " + shown_id + " belongs to " + shown_client +
           " - only they, or this worker's owner, can cancel it: ask them"},
      {"attach", attach_of(evil_id), true,
       "job " + shown_id + " belongs to " + shown_client + " - attach to it from there"},
      {"submit", job(evil_id, {"/bin/true"}), false,
       "job " + shown_id + " belongs to " + shown_client + " - attach to it from there"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(bob.send(k.request));
    std::optional<ctl::Control> answer = k.attach ? answer_about<ctl::JobAttached>(bob, evil_id)
                                                  : answer_about<ctl::JobAccepted>(bob, evil_id);
    const std::string text = refusal_text(answer);
    EXPECT_EQ(text, k.want) << k.name;
    EXPECT_EQ(text.find_first_of("\x1b\x07\n"), std::string::npos) << k.name;
  }
  // The id keeps its bytes where it is a field.
  ASSERT_TRUE(bob.send(ctl::JobList{}));
  auto listed = bob.find<ctl::JobListed>();
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count_if(listed->jobs.begin(), listed->jobs.end(),
                          [&](const proto::jobs::JobRow& r) { return r.job_id == evil_id; }),
            1);
  EXPECT_TRUE(cancel(alice, evil_id));
}

TEST_F(MembersServe, RefusalsNameTheMemberNotTheClientIdItClaimed) {
  // Bob says hello as alice's laptop: whatever touches his job from elsewhere hears it is bob's.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient bob = gated("bob", "alice@laptop", std::nullopt);
  submit(bob, "BJ");
  WireClient alice = gated("alice", "alice@laptop", std::nullopt);
  ctl::JobCancel cancel_req;
  cancel_req.job_id = "BJ";
  cancel_req.signal = ctl::CancelSignal::kill;
  struct Case {
    const char* name;
    ctl::Control request;
    bool attach;
    std::string want;
  };
  const Case cases[] = {
      {"cancel", cancel_req, false,
       "job BJ belongs to member bob - only they, or this worker's owner, can cancel it: ask "
       "them"},
      {"attach", attach_of("BJ"), true, "job BJ belongs to member bob - attach to it from there"},
      {"submit", job("BJ", {"/bin/true"}), false,
       "job BJ belongs to member bob - attach to it from there"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(alice.send(k.request));
    std::optional<ctl::Control> answer = k.attach ? answer_about<ctl::JobAttached>(alice, "BJ")
                                                  : answer_about<ctl::JobAccepted>(alice, "BJ");
    EXPECT_EQ(refusal_text(answer), k.want) << k.name;
  }
  EXPECT_TRUE(cancel(bob, "BJ"));
}

TEST_F(MembersServe, AMembersJobAnswersNoSubmissionOrCancelOfTheOwners) {
  // Alice, gated, sends her jobs under a bare client id, under the owner's host, and under the
  // owner's own client id and air id. The owner's submission of such a job's id is refused by
  // her name and never hears her pid, output or exit; its cancel leaves her job running.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  const std::string owner_air = "0d0d0d0d";
  WireClient owner = client("owner@box", owner_air);
  struct Case {
    const char* name;
    std::string claimed_client;
    std::optional<std::string> claimed_air;
  };
  const Case cases[] = {
      {"a bare client id", "ci-runner", std::nullopt},
      {"the owner's host", "alice@box", std::nullopt},
      {"the owner's client and air ids", "owner@box", owner_air},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "build-" + std::to_string(++n);
    WireClient alice = gated("alice", c.claimed_client, c.claimed_air);
    ASSERT_TRUE(alice.send(shell_job(id, "echo alices-output; exec sleep 30")));
    auto mine = alice.find<ctl::JobAccepted>();
    ASSERT_TRUE(mine) << daemon_->log();
    ASSERT_TRUE(alice.read_until(
        [&] { return alice.lane(mine->out_lane).find("alices-output") != std::string::npos; }));

    ASSERT_TRUE(owner.send(job(id, {"/bin/echo", "owners"})));
    const std::optional<ctl::Control> answer = answer_about<ctl::JobAccepted>(owner, id);
    EXPECT_EQ(refusal_text(answer),
              "job " + id + " belongs to member alice - attach to it from there");
    EXPECT_FALSE(answer && std::holds_alternative<ctl::JobAccepted>(*answer));
    EXPECT_FALSE(cancel(owner, id));
    EXPECT_FALSE(fs::exists(job_dir(home_.path(), id) / "exit.json"));

    // Once her job is gone, the owner's submission of the id is never answered with her run.
    EXPECT_TRUE(cancel(alice, id));
    owner.clear_lanes();
    ASSERT_TRUE(owner.send(job(id, {"/bin/echo", "owners"})));
    const std::optional<ctl::Control> later = answer_about<ctl::JobAccepted>(owner, id);
    ASSERT_TRUE(later);
    if (auto* acc = std::get_if<ctl::JobAccepted>(&*later)) {
      EXPECT_NE(acc->pid, mine->pid);
      const std::uint8_t lane = acc->out_lane;
      EXPECT_TRUE(owner.read_until(
          [&] { return owner.lane(lane).find("owners") != std::string::npos; }));
      EXPECT_EQ(owner.lane(lane).find("alices-output"), std::string::npos);
    } else {
      EXPECT_EQ(refusal_text(later),
                "job " + id + " belongs to member alice - attach to it from there");
    }
  }
}

/// The answer to a set_admission: the error's message, or "changed" for admission_changed.
std::string admission_answer(WireClient& c, ctl::Admission mode, const std::string& reason) {
  ctl::SetAdmission req;
  req.mode = mode;
  req.reason = reason;
  EXPECT_TRUE(c.send(req));
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (auto m = c.recv_before(by)) {
    if (std::holds_alternative<ctl::AdmissionChanged>(*m)) return "changed";
    if (auto* e = std::get_if<ctl::Error>(&*m)) return e->message;
  }
  return "no answer";
}

TEST_F(MembersServe, AMembersPauseLiftsOnlyForThatMember) {
  // Bob claims alice's client id (and an ungated client calls itself what the pause records):
  // neither lifts what alice set; alice does, from another client id, and so does the machine.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  const std::string refused =
      "this was set by member alice - it lifts from their machine, when their update ends, or at "
      "this box";
  const fs::path state_json = home_.path() / "state.json";
  for (const ctl::Admission mode : {ctl::Admission::paused, ctl::Admission::drain}) {
    SCOPED_TRACE(mode == ctl::Admission::paused ? "pause" : "drain");
    WireClient alice = gated("alice", "alice@laptop", std::nullopt, Ready::kWelcomed);
    ASSERT_EQ(admission_answer(alice, mode, "update"), "changed");
    const std::string stored = slurp(state_json);
    if (mode == ctl::Admission::paused) {
      // Her claimed client id is no name of hers: the reason names her by member.
      EXPECT_NE(stored.find("merovane-panic: update (from member alice as member alice)"),
                std::string::npos)
          << stored;
    }
    WireClient bob = gated("bob", "alice@laptop", std::nullopt, Ready::kWelcomed);
    EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "mine now"), refused);
    WireClient spoof = client("member alice", std::nullopt, Ready::kWelcomed);
    EXPECT_EQ(admission_answer(spoof, ctl::Admission::open, "mine now"), refused);
    EXPECT_EQ(slurp(state_json), stored);
    WireClient again = gated("alice", "alice@phone", std::nullopt, Ready::kWelcomed);
    EXPECT_EQ(admission_answer(again, ctl::Admission::open, "done"), "changed");
    EXPECT_NE(slurp(state_json).find("\"mode\": \"on\""), std::string::npos) << slurp(state_json);
  }
  // An ungated client's pause is still its own, under the name it gives.
  WireClient owner = client("member alice", std::nullopt, Ready::kWelcomed);
  ASSERT_EQ(admission_answer(owner, ctl::Admission::paused, "owner"), "changed");
  WireClient alice = gated("alice", "member alice", std::nullopt, Ready::kWelcomed);
  EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "x"),
            "this was set by client member alice - it lifts from their machine, when their "
            "update ends, or at this box");
  EXPECT_EQ(admission_answer(owner, ctl::Admission::open, "x"), "changed");
  const std::string log = audit();
  EXPECT_NE(log.find("\"detail\":\"set by member alice\""), std::string::npos) << log;
}

TEST_F(MembersServe, APausesHolderIsNeverReadBackOutOfItsReason) {
  // The reason ends "(from <client id> as <holder>)": a client id can spell another holder there.
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  struct Case {
    const char* name;
    std::string setter_id;   ///< an ungated client's id
    std::string other_id;    ///< whom the reason's tail names; empty: gated bob
  };
  const Case cases[] = {
      {"a client id naming a member", "laptop as member bob", ""},
      {"a client id ending in a parenthesis", "box)", "box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient setter = client(c.setter_id, std::nullopt, Ready::kWelcomed);
    ASSERT_EQ(admission_answer(setter, ctl::Admission::paused, "mine"), "changed");
    WireClient other = c.other_id.empty()
                           ? gated("bob", "bob@desk", std::nullopt, Ready::kWelcomed)
                           : client(c.other_id, std::nullopt, Ready::kWelcomed);
    EXPECT_EQ(admission_answer(other, ctl::Admission::open, "x"),
              "this was set by " + c.setter_id +
                  " - it lifts from their machine, when their update ends, or at this box");
    EXPECT_EQ(admission_answer(setter, ctl::Admission::open, "x"), "changed");
  }
}

TEST_F(MembersServe, AReasonSuppliesNoFieldOfTheStatusLine) {
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient bob = gated("bob", "bob@desk", std::nullopt, Ready::kWelcomed);
  ASSERT_EQ(admission_answer(bob, ctl::Admission::paused,
                             "z until=0 jobs=0 presence=Away version=9.9.9 daemon=serving"),
            "changed");
  const RunResult r =
      run({MEROVANED_PATH, "status", "--porcelain"}, {{"MEROVANE_HOME", home_.path().string()}});
  // Each field once, and the reason read up to " until=" is all of bob's text.
  for (const char* key : {" until=", " jobs=", " presence=", " version=", " daemon="}) {
    std::size_t count = 0;
    for (std::size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << key << " in " << r.out;
  }
  const std::size_t reason = r.out.find(" reason=") + 8;
  EXPECT_EQ(r.out.substr(reason, r.out.find(" until=") - reason),
            "merovane-panic: z until\\u{3d}0 jobs\\u{3d}0 presence\\u{3d}Away "
            "version\\u{3d}9.9.9 daemon\\u{3d}serving (from member bob as member bob)")
      << r.out;
  EXPECT_NE(r.out.find(" until=- jobs=0 presence="), std::string::npos) << r.out;
}

TEST_F(MembersServe, AMembersDrainIsToldByStatusAndLiftedByTheMachinesResume) {
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient bob = gated("bob", "bob@desk", std::nullopt, Ready::kWelcomed);
  ASSERT_EQ(admission_answer(bob, ctl::Admission::drain, "update"), "changed");
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  RunResult status;
  EXPECT_TRUE(eventually([&] {
    status = run({MEROVANED_PATH, "status"}, env);
    return status.out.find("drained by member bob") != std::string::npos;
  })) << status.out;
  EXPECT_NE(status.out.find("daemon: refusing new jobs v"), std::string::npos) << status.out;
  // The owner's client hears whose it is and cannot lift it; its jobs are refused.
  WireClient owner = client("owner@mac", std::nullopt, Ready::kWelcomed);
  EXPECT_EQ(admission_answer(owner, ctl::Admission::open, "mine"),
            "this was set by member bob - it lifts from their machine, when their update ends, "
            "or at this box");
  ASSERT_TRUE(owner.send(job("during", {"/bin/true"})));
  EXPECT_NE(refusal_text(answer_about<ctl::JobAccepted>(owner, "during")).find("draining"),
            std::string::npos);
  // At the box: resume says it accepts work only because the daemon does.
  const RunResult resumed = run({MEROVANED_PATH, "resume"}, env);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "merovaned: accepting work again\n");
  ASSERT_TRUE(owner.send(job("after", {"/bin/true"})));
  std::optional<ctl::Control> after = answer_about<ctl::JobAccepted>(owner, "after");
  ASSERT_TRUE(after && std::holds_alternative<ctl::JobAccepted>(*after)) << refusal_text(after);
  EXPECT_TRUE(eventually([&] {
    status = run({MEROVANED_PATH, "status"}, env);
    return status.out.find("daemon: serving v") != std::string::npos;
  })) << status.out;
  // Lifting is audited as setting was.
  std::string set_line, lifted_line;
  std::istringstream lines(audit());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"event\":\"admission-drain\"") != std::string::npos) set_line = line;
    if (line.find("\"event\":\"admission-open\"") != std::string::npos) lifted_line = line;
  }
  EXPECT_NE(set_line.find("\"member\":\"bob\""), std::string::npos) << audit();
  EXPECT_NE(lifted_line.find("\"client\":\"merovaned-resume@"), std::string::npos) << audit();
  EXPECT_NE(lifted_line.find("lifts the drain set by member bob"), std::string::npos) << audit();
}

/// What a job submitted now hears: "accepted", or the refusal's text.
std::string job_answer(WireClient& c, const std::string& id) {
  EXPECT_TRUE(c.send(job(id, {"/bin/true"})));
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (auto m = c.recv_before(by)) {
    if (auto* a = std::get_if<ctl::JobAccepted>(&*m); a && a->job_id == id) return "accepted";
    if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) return r->reason;
  }
  return "no answer";
}

TEST_F(MembersServe, AResumeWhoseOpenNeverReachedTheDaemonLeavesTheDrainsToTheMachine) {
  // The machine's resume wrote the switch, but its own open never came (no daemon answered at
  // the socket's name): a member's open that comes next lifts only what that member holds.
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  WireClient bob = gated("bob", "bob@desk", std::nullopt, Ready::kWelcomed);
  ASSERT_EQ(admission_answer(bob, ctl::Admission::drain, "update"), "changed");
  const fs::path socket = daemon_->socket();
  const fs::path aside = socket.parent_path() / "aside.sock";
  fs::rename(socket, aside);
  const RunResult resumed = run({MEROVANED_PATH, "resume"}, env);
  fs::rename(aside, socket);
  // The switch is written, but the daemon was not reached: told so, never as work accepted.
  ASSERT_EQ(resumed.status, 70) << resumed.err;
  EXPECT_NE(resumed.err.find("running, but cannot be reached"), std::string::npos) << resumed.err;
  EXPECT_EQ(resumed.out.find("accepting work again"), std::string::npos) << resumed.out;
  ASSERT_EQ(nlohmann::json::parse(slurp(home_.path() / "state.json"))["mode"], "on");

  WireClient carol = gated("carol", "carol@desk", std::nullopt, Ready::kWelcomed);
  EXPECT_EQ(admission_answer(carol, ctl::Admission::open, "mine"),
            "this was set by member bob - it lifts from their machine, when their update ends, "
            "or at this box");
  EXPECT_NE(job_answer(carol, "carol-during").find("draining"), std::string::npos);
  EXPECT_EQ(audit().find("lifts the drain set by member bob"), std::string::npos) << audit();
  // The resume's own open, once it reaches the daemon, lifts it.
  const RunResult again = run({MEROVANED_PATH, "resume"}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(job_answer(carol, "carol-after"), "accepted");
}

TEST_F(MembersServe, AMachinesPauseIsLiftedOnlyAtTheMachine) {
  // A member's pause and open on top of the machine's pause change nothing of it.
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  const fs::path state_json = home_.path() / "state.json";
  WireClient carol = gated("carol", "carol@desk", std::nullopt, Ready::kWelcomed);
  int n = 0;
  for (const std::vector<std::string>& pause : {std::vector<std::string>{"pause"},
                                                std::vector<std::string>{"pause", "2h"}}) {
    SCOPED_TRACE(pause.size() == 1 ? "pause" : "pause 2h");
    std::vector<std::string> argv{MEROVANED_PATH};
    argv.insert(argv.end(), pause.begin(), pause.end());
    ASSERT_EQ(run(argv, env).status, 0);
    const nlohmann::json machine = nlohmann::json::parse(slurp(state_json));
    WireClient alice = gated("alice", "alice@box", std::nullopt, Ready::kWelcomed);
    ASSERT_EQ(admission_answer(alice, ctl::Admission::paused, "mine"), "changed");
    EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "done"),
              "the pause was set AT this box - resume it there (`merovaned resume`): no client can "
              "lift it");
    const nlohmann::json after = nlohmann::json::parse(slurp(state_json));
    for (const char* key : {"mode", "reason", "until_ts"}) {
      EXPECT_EQ(after[key], machine[key]) << key << ": " << after;
    }
    const std::string refused = job_answer(carol, "carol-" + std::to_string(++n));
    EXPECT_EQ(refused.rfind("worker-local switch: " + machine["mode"].get<std::string>() +
                                " (" + machine["reason"].get<std::string>() + ")",
                            0),
              0u)
        << refused;
    ASSERT_EQ(run({MEROVANED_PATH, "resume"}, env).status, 0);
    EXPECT_EQ(job_answer(carol, "carol-" + std::to_string(++n)), "accepted");
  }
}

TEST_F(MembersServe, EachHoldersPauseAndDrainStandsUntilThatHolderLiftsIt) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  const auto porcelain = [&] { return run({MEROVANED_PATH, "status", "--porcelain"}, env).out; };
  const auto set_by = [](const std::string& who) {
    return "this was set by " + who +
           " - it lifts from their machine, when their update ends, or at this box";
  };
  WireClient carol = gated("carol", "carol@desk", std::nullopt, Ready::kWelcomed);
  int n = 0;
  const auto carols_job = [&] { return job_answer(carol, "carol-" + std::to_string(++n)); };
  WireClient alice = gated("alice", "alice@box", std::nullopt, Ready::kWelcomed);
  WireClient bob = gated("bob", "bob@box", std::nullopt, Ready::kWelcomed);
  WireClient owner = client("owner@box", std::nullopt, Ready::kWelcomed);

  // Two members' pauses: the second holder's open lifts only its own.
  ASSERT_EQ(admission_answer(alice, ctl::Admission::paused, "a"), "changed");
  ASSERT_EQ(admission_answer(bob, ctl::Admission::paused, "b"), "changed");
  EXPECT_NE(porcelain().find(" paused_by=member alice,member bob snapshot_age=-\n"), std::string::npos)
      << porcelain();
  EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "b"), set_by("member alice"));
  EXPECT_NE(carols_job().find("(from member alice as member alice)"), std::string::npos);
  EXPECT_NE(porcelain().find(" paused_by=member alice snapshot_age=-\n"), std::string::npos) << porcelain();
  EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "a"), "changed");
  EXPECT_EQ(carols_job(), "accepted");

  // The owner's remote pause stands under a member's pause and open.
  ASSERT_EQ(admission_answer(owner, ctl::Admission::paused, "o"), "changed");
  ASSERT_EQ(admission_answer(alice, ctl::Admission::paused, "a"), "changed");
  EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "a"), set_by("owner@box"));
  EXPECT_NE(carols_job().find("(from owner@box as owner@box)"), std::string::npos);
  EXPECT_EQ(admission_answer(owner, ctl::Admission::open, "o"), "changed");
  EXPECT_EQ(carols_job(), "accepted");

  // Two members' drains, named by status as fields of their own.
  ASSERT_EQ(admission_answer(alice, ctl::Admission::drain, "a"), "changed");
  ASSERT_EQ(admission_answer(bob, ctl::Admission::drain, "b"), "changed");
  std::string line;
  EXPECT_TRUE(eventually([&] {
    line = porcelain();
    return line.find(" daemon=serving drain=on drained_by=member alice,member bob ") !=
           std::string::npos;
  })) << line;
  EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "b"), set_by("member alice"));
  EXPECT_NE(carols_job().find("draining"), std::string::npos);

  // A write of the switch at the machine lifts no drain, nor does an open it refuses; a
  // member's own short pause at the gate, ended, lets it lift nothing either.
  ASSERT_EQ(run({MEROVANED_PATH, "pause"}, env).status, 0);
  EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "b"), set_by("member alice"));
  EXPECT_EQ(admission_answer(owner, ctl::Admission::open, "o"), set_by("member alice"));
  ASSERT_EQ(run({MEROVANED_PATH, "gate", "--member", "bob"},
                {{"MEROVANE_HOME", home_.path().string()},
                 {"SSH_ORIGINAL_COMMAND", "merovaned pause 1s"}})
                .status,
            0);
  const std::uint64_t ended = static_cast<std::uint64_t>(std::time(nullptr)) + 2;
  ASSERT_TRUE(eventually([&] { return static_cast<std::uint64_t>(std::time(nullptr)) > ended; },
                         10s));
  EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "b"), set_by("member alice"));
  EXPECT_TRUE(eventually([&] {
    line = porcelain();
    return line.find(" drain=on drained_by=member alice ") != std::string::npos;
  })) << line;

  // The machine's resume lifts them all.
  const RunResult resumed = run({MEROVANED_PATH, "resume"}, env);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(carols_job(), "accepted");
  EXPECT_TRUE(eventually([&] {
    line = porcelain();
    return line.find(" drain=off drained_by=- paused_by=- snapshot_age=-\n") != std::string::npos;
  })) << line;
}

TEST_F(MembersServe, AHoldersPauseIsToldAsTheirsAndAMembersGateResumeLiftsOnlyHers) {
  // Alice's pause, over the wire or at her gate, is hers: the owner's refusal and the heartbeat
  // name her and how it is lifted, never the machine's own switch (the worker's veto); her
  // `resume` through the gate lifts it, bob's lifts nothing, and the machine's switch stays.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  const auto gate = [&](const std::string& member, const std::string& command) {
    return run({MEROVANED_PATH, "gate", "--member", member},
               {{"MEROVANE_HOME", home_.path().string()}, {"SSH_ORIGINAL_COMMAND", command}});
  };
  WireClient owner = client("owner@box", std::nullopt, Ready::kWelcomed);
  int n = 0;
  const auto owners_job = [&] {
    const std::string id = fmt::format("o{}", ++n);
    EXPECT_TRUE(owner.send(job(id, {"/bin/true"})));
    const std::optional<ctl::Control> answer = answer_about<ctl::JobAccepted>(owner, id);
    return answer && std::holds_alternative<ctl::JobAccepted>(*answer) ? std::string("accepted")
                                                                       : refusal_text(answer);
  };
  // The reasons of the first heartbeat that opens with `wanted` (the sampler reads state.json
  // once a second), else of the tenth.
  const auto heartbeat_reasons = [&](const std::string& wanted) {
    WireClient c = client("watcher@box", std::nullopt, Ready::kWelcomed);
    std::vector<std::string> last;
    for (int beats = 0; beats < 10; ++beats) {
      auto hb = c.recv_as<ctl::Heartbeat>(10s);
      if (!hb) break;
      last = hb->reasons;
      if (!last.empty() && last.front() == wanted) break;
    }
    return last;
  };
  const std::string lifted_how =
      " - lifted by its holder (an open from their client, or `merovaned resume` through a "
      "member's own key) or by `merovaned resume` at the worker";
  struct Case {
    const char* name;
    bool over_wire;  // her client's pause; else her gate's `pause 2h`
    const char* shown;
  };
  const Case cases[] = {
      {"over the wire", true,
       "paused by member alice: off (merovane-panic: lunch (from member alice as member alice))"},
      {"at her gate", false, "paused by member alice: pause (member alice at the gate)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.over_wire) {
      WireClient alice = gated("alice", "alice@laptop", std::nullopt, Ready::kWelcomed);
      ASSERT_EQ(admission_answer(alice, ctl::Admission::paused, "lunch"), "changed");
    } else {
      ASSERT_EQ(gate("alice", "merovaned pause 2h").status, 0);
    }
    EXPECT_EQ(owners_job(), std::string(k.shown) + lifted_how);
    const std::vector<std::string> reasons = heartbeat_reasons(std::string(k.shown) + lifted_how);
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), std::string(k.shown) + lifted_how);
    for (const std::string& r : reasons) EXPECT_FALSE(r.starts_with("worker-local switch")) << r;

    const RunResult bobs = gate("bob", "merovaned resume");
    EXPECT_EQ(bobs.status, 0) << bobs.err;
    EXPECT_EQ(bobs.out, "merovaned: you hold no pause on this machine - nothing to lift; this "
                        "machine still refuses new merovane work: " +
                            std::string(k.shown) + lifted_how + "\n");
    const RunResult hers = gate("alice", "merovaned resume");
    EXPECT_EQ(hers.status, 0) << hers.err;
    EXPECT_EQ(hers.out,
              "merovaned: your own pause is lifted - the switch refuses no work now\n");
    EXPECT_EQ(owners_job(), "accepted");
  }
  // The machine's own switch is the worker's veto: no member's resume lifts it.
  ASSERT_EQ(run({MEROVANED_PATH, "pause"}, env).status, 0);
  const RunResult hers = gate("alice", "merovaned resume");
  EXPECT_EQ(hers.status, 0) << hers.err;
  EXPECT_NE(hers.out.find("nothing to lift; this machine still refuses new merovane work: "
                          "worker-local switch: off ("),
            std::string::npos)
      << hers.out;
  EXPECT_TRUE(owners_job().starts_with("worker-local switch: off (")) << owners_job();
}

TEST_F(MembersServe, AHoldersNameWithACommaIsOneHolderInTheAuditLogAsInStatus) {
  // A client id that reads as two holders ("ci-runner, member bob") is written with its comma
  // as \u{2c} by the audit line of a refused open, as status writes it.
  WireClient ci = client("ci-runner, member bob", std::nullopt, Ready::kWelcomed);
  ASSERT_EQ(admission_answer(ci, ctl::Admission::paused, "x"), "changed");
  WireClient carol = client("carol@desk", std::nullopt, Ready::kWelcomed);
  EXPECT_NE(admission_answer(carol, ctl::Admission::open, "mine"), "changed");
  const std::string one = "client ci-runner\\u{2c} member bob";
  std::vector<std::string> details;
  std::istringstream lines(audit());
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    if (j["event"] == "admission-open-refused") details.push_back(j["detail"]);
  }
  EXPECT_EQ(details, std::vector<std::string>{"set by " + one}) << audit();
  const RunResult status =
      run({MEROVANED_PATH, "status", "--porcelain"}, {{"MEROVANE_HOME", home_.path().string()}});
  EXPECT_NE(status.out.find(one), std::string::npos) << status.out;
}

TEST_F(MembersServe, AMembersGatePauseIsHersToLift) {
  // The gate runs `pause` for alice: her own hold, on record, that she lifts and bob does not.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  const RunResult paused = run({MEROVANED_PATH, "gate", "--member", "alice"},
                               {{"MEROVANE_HOME", home_.path().string()},
                                {"SSH_ORIGINAL_COMMAND", "merovaned pause 2h"}});
  ASSERT_EQ(paused.status, 0) << paused.err;
  const nlohmann::json state = nlohmann::json::parse(slurp(home_.path() / "state.json"));
  EXPECT_EQ(state["mode"], "pause") << state;
  EXPECT_EQ(state["holder"], "member alice") << state;
  EXPECT_EQ(state["reason"], "member alice at the gate") << state;
  const std::string status = run({MEROVANED_PATH, "status"}, env).out;
  // The first line ends with the pause's end in local time.
  EXPECT_EQ(status.rfind("this worker: pause (member alice at the gate) until ", 0), 0u) << status;
  EXPECT_NE(status.find("\npaused by member alice - "), std::string::npos) << status;
  bool audited = false;
  std::istringstream lines(audit());
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    audited = audited || (j["event"] == "admission-off" && j.value("member", "") == "alice" &&
                          j["client"] == "member alice");
  }
  EXPECT_TRUE(audited) << audit();

  WireClient bob = gated("bob", "alice@box", kA1, Ready::kWelcomed);
  EXPECT_EQ(admission_answer(bob, ctl::Admission::open, "x"),
            "this was set by member alice - it lifts from their machine, when their update ends, "
            "or at this box");
  WireClient alice = gated("alice", "alice@laptop", std::nullopt, Ready::kWelcomed);
  EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "done"), "changed");
  EXPECT_EQ(nlohmann::json::parse(slurp(home_.path() / "state.json"))["mode"], "on");

  // A name no member can have would hold the switch for no one: refused, nothing written.
  const std::string before = slurp(home_.path() / "state.json");
  const RunResult nameless = run({MEROVANED_PATH, "pause", "--member", "Bob!"}, env);
  EXPECT_EQ(nameless.status, 64);
  EXPECT_EQ(nameless.err.rfind("merovaned pause: 'Bob!' is not a member name", 0), 0u)
      << nameless.err;
  EXPECT_EQ(slurp(home_.path() / "state.json"), before);
  const RunResult with_now = run({MEROVANED_PATH, "pause", "--now", "--member", "alice"}, env);
  EXPECT_EQ(with_now.status, 64);
  EXPECT_EQ(with_now.err,
            "merovaned pause: --now stops every job of the machine - a member's pause stops "
            "none\n");
  EXPECT_EQ(slurp(home_.path() / "state.json"), before);
}

TEST_F(MembersServe, TheOwnersClientsAreNeverNamedAsMembers) {
  // The owner's clients name themselves like a member, in capitals or with a no-break space:
  // refusals and status mark them as clients. A gated member's claims are quoted in the log,
  // beside the member.
  const std::map<std::string, std::optional<std::string>> env = {
      {"MEROVANE_HOME", home_.path().string()}};
  WireClient alice = gated("alice", "x by=bob until=0", std::nullopt, Ready::kWelcomed);
  for (const std::string name : {"member\u00a0bob", "Member bob"}) {
    SCOPED_TRACE(name);
    WireClient owner = client(name, std::nullopt, Ready::kWelcomed);
    ASSERT_EQ(admission_answer(owner, ctl::Admission::paused, "o"), "changed");
    EXPECT_EQ(admission_answer(alice, ctl::Admission::open, "a"),
              "this was set by client " + name +
                  " - it lifts from their machine, when their update ends, or at this box");
    const std::string status = run({MEROVANED_PATH, "status"}, env).out;
    EXPECT_NE(status.find("(from client " + name + " as client " + name + "))\npaused by client " +
                          name + " - "),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("member bob"), std::string::npos) << status;
    ASSERT_EQ(admission_answer(owner, ctl::Admission::open, "o"), "changed");
  }
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = daemon_->log();
    return log.find("relay handshake complete") != std::string::npos &&
           log.find("client=\"x by=bob until=0\"") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("client=\"x by=bob until=0\" air_id=none member=alice"),
            std::string::npos)
      << log;
}

// Who may stop every job of the box is the owner at the machine, decided by the one rule that
// keeps a member's clients from the owner's jobs: a connection whose air id the book gives to a
// member is never it, through the gate or not, whatever host its client id names.
TEST_F(MembersServe, StopAllIsRefusedToEveryMembersConnectionAndTheJobsRunOn) {
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string here = std::string("@") + u.nodename;
  WireClient owner = client("owner" + here, std::nullopt);
  submit(owner, "owners");
  WireClient bob = gated("bob", "bob@pc", kB1);
  submit(bob, "bobs");
  struct Case {
    const char* name;
    std::optional<std::string> gate_member;  ///< through the gate as this member
    std::string client_id;
    std::optional<std::string> air;
  };
  const Case cases[] = {
      {"alice's booked air id outside the gate", std::nullopt, "alice" + here, kA1},
      {"alice's booked air id naming the owner", std::nullopt, "owner" + here, kA1},
      {"gated alice naming the owner", "alice", "owner" + here, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient asker = c.gate_member ? gated(*c.gate_member, c.client_id, c.air)
                                     : client(c.client_id, c.air);
    ctl::JobStopAll stop;
    stop.reason = "everyone's";
    ASSERT_TRUE(asker.send(stop));
    auto refused = asker.find<ctl::Error>();
    ASSERT_TRUE(refused) << daemon_->log();
    EXPECT_EQ(refused->code, proto::error::MachineCode::admission_paused);
    EXPECT_EQ(refused->message, "stop-all is worker-local (this box is " +
                                    std::string(u.nodename) +
                                    ") - use `merovaned pause --now` AT the worker");
  }
  // Both jobs run on: the owner's list says so after every refusal was handled.
  ctl::JobList list;
  ASSERT_TRUE(owner.send(list));
  auto listed = owner.find<ctl::JobListed>();
  ASSERT_TRUE(listed);
  std::map<std::string, std::string> states;
  for (const auto& row : listed->jobs) states[row.job_id] = row.state;
  EXPECT_EQ(states["owners"], "running");
  EXPECT_EQ(states["bobs"], "running");
  EXPECT_EQ(audit().find("\"event\":\"human-stop\""), std::string::npos) << audit();
  EXPECT_NE(audit().find("member's client"), std::string::npos) << audit();
  EXPECT_TRUE(cancel(owner, "owners"));
  EXPECT_TRUE(cancel(bob, "bobs"));
}

TEST_F(MembersServe, AuditLinesOfAGatedConnectionNameItsMember) {
  // Bob claims alice's client id: every line of his connection names bob beside the claim, the
  // exit written when his job ends included; an ungated connection's lines name no member.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  WireClient bob = gated("bob", "alice@laptop", std::nullopt);
  submit(bob, "by-bob");
  EXPECT_TRUE(cancel(bob, "by-bob"));
  WireClient plain = client("alice@laptop", std::nullopt);
  submit(plain, "by-owner");
  EXPECT_TRUE(cancel(plain, "by-owner"));
  std::map<std::string, nlohmann::json> seen;  // "event job" -> the line
  EXPECT_TRUE(eventually([&] {
    seen.clear();
    std::istringstream lines(audit());
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      seen[j["event"].get<std::string>() + " " + j["job"].get<std::string>()] = j;
    }
    return seen.contains("exit by-bob") && seen.contains("exit by-owner");
  })) << audit();
  for (const char* key : {"submit by-bob", "cancel by-bob", "exit by-bob"}) {
    ASSERT_TRUE(seen.contains(key)) << key << "\n" << audit();
    EXPECT_EQ(seen[key]["client"], "alice@laptop") << key;
    EXPECT_EQ(seen[key].value("member", ""), "bob") << key;
  }
  for (const char* key : {"submit by-owner", "cancel by-owner", "exit by-owner"}) {
    ASSERT_TRUE(seen.contains(key)) << key << "\n" << audit();
    EXPECT_FALSE(seen[key].contains("member")) << key;
  }
}

TEST_F(MembersServe, OneMembersTextsReachAnothersEscaped) {
  // Bob's pause reason, and alice's client id and job id, carry terminal controls, C1 controls,
  // line separators and bidirectional overrides: wherever another person reads them (a
  // refusal, status, the log's text form) they arrive written out.
  ASSERT_EQ(roster("add=alice:" + kA1).status, 0);
  ASSERT_EQ(roster("add=bob:" + kB1).status, 0);
  const std::string raw[] = {"\x1b",         "\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8",
                             "\r",           "\u061c",   "\u200b",       "\ufeff",
                             "\u00ad",       "\u2066"};
  const auto has_raw = [&](const std::string& text) {
    return std::any_of(std::begin(raw), std::end(raw),
                       [&](const std::string& r) { return text.find(r) != std::string::npos; });
  };
  WireClient bob = gated("bob", "bob@desk", std::nullopt);
  ASSERT_EQ(admission_answer(bob, ctl::Admission::paused,
                             "x\x1b[31mRED\xc2\x9b" "31m\u202eevil\r\n\u061c\u200b\ufeff\u00ad\u2066"),
            "changed");
  const std::string shown_reason =
      "merovane-panic: x\\u{1b}[31mRED\\u{9b}31m\\u{202e}evil\\r\\n\\u{61c}\\u{200b}\\u{feff}"
      "\\u{ad}\\u{2066} (from member bob as member bob)";
  WireClient alice = gated("alice", "alice\u2028x", std::nullopt, Ready::kWelcomed);
  ASSERT_TRUE(alice.send(job("a-veto", {"/bin/true"})));
  const std::string rejected = refusal_text(answer_about<ctl::JobAccepted>(alice, "a-veto"));
  EXPECT_NE(rejected.find("paused by member bob: off (" + shown_reason + ")"), std::string::npos)
      << rejected;
  EXPECT_FALSE(has_raw(rejected)) << rejected;
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{MEROVANED_PATH, "status"},
        std::vector<std::string>{MEROVANED_PATH, "status", "--porcelain"}}) {
    const RunResult r = run(verb, {{"MEROVANE_HOME", home_.path().string()}});
    EXPECT_NE(r.out.find(shown_reason), std::string::npos) << r.out;
    EXPECT_FALSE(has_raw(r.out)) << r.out;
  }
  ASSERT_EQ(admission_answer(bob, ctl::Admission::open, "done"), "changed");

  const std::string id = "rtl\u202eid";
  submit(alice, id);
  ASSERT_TRUE(bob.send(attach_of(id)));
  const std::string refused = refusal_text(answer_about<ctl::JobAttached>(bob, id));
  EXPECT_EQ(refused, "job rtl\\u{202e}id belongs to member alice - attach to it from there");
  const std::string log = daemon_->log();
  EXPECT_NE(log.find("alice\\u{2028}x"), std::string::npos) << log;
  EXPECT_FALSE(has_raw(log));
  EXPECT_TRUE(cancel(alice, id));
}

}  // namespace
}  // namespace merovane::testing
