// Jobs through the real daemon: submission and its refusals in order, output on the job lanes,
// job_exit against exit.json, pseudo-terminals and resize, cancel, detach and attach, the orphan
// watch, and a client that does not read.
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/state/switch_state.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using proto::error::MachineCode;

// The fields are filled by position: home, then its state, logs and run directories. The order
// test uses this to write the switch state where the daemon under that home looks for it.
core::paths::Paths test_paths(const fs::path& home) {
  return {home, home / "state", home / "logs", home / "run"};
}

// A missing or half-written file does not parse, and the JSON library then throws. Callers
// therefore wait for job_exit, or for the file itself, before they read it.
nlohmann::json exit_json(const fs::path& home, const std::string& id) {
  return nlohmann::json::parse(slurp(job_dir(home, id) / "exit.json"));
}

// Each test gets its own instance, and so a fresh home directory with one daemon on it; no job id,
// lane number or audit line carries over from test to test.
class ServeJobs : public ::testing::Test {
 protected:
  // The ASSERT leaves only this function, but googletest does not run the test body after a fatal
  // failure in SetUp, so tests can rely on a ready daemon.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    daemon_ = std::make_unique<Daemon>(home_.path(), std::move(env));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  void SetUp() override { start(); }

  // Members are destroyed in reverse order, so the daemon goes before the home directory it writes
  // to, and the subreaper outlasts both. Keep this order when adding fields.
  Subreaper subreaper_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeJobs, OutputOnItsLanesByteForByteThenJobExitAsInExitJson) {
  WireClient c = connect_ready(*daemon_);
  // The s suffix keeps the full length of the literals. For the next one that matters: err, NUL,
  // or and newline make 7 bytes, while a plain C string would stop at the NUL after 3.
  const std::string out_bytes = "line one\n\x01\xff tail"s;
  const std::string err_bytes = "err\0or\n"s;
  // The doubled backslashes reach the shell as single ones, and its single quotes pass them on, so
  // it is printf that turns \001, \377 and \000 into raw bytes.
  ASSERT_TRUE(c.send(shell_job("j1", "printf 'line one\\n\\001\\377 tail'; printf 'err\\000or\\n' >&2; exit 3")));
  auto acc = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << daemon_->log();
  EXPECT_EQ(acc->out_lane, 1);
  EXPECT_EQ(acc->err_lane, 2);
  EXPECT_GT(acc->pid, 0u);
  auto ex = c.find<ctl::JobExit>();
  ASSERT_TRUE(ex);
  // job_exit is not taken as a sign that the lanes are complete. It carries the byte totals, and
  // reading goes on until both lanes hold that much: here 16 and 7 bytes.
  ASSERT_TRUE(c.read_until([&] {
    return c.lane(1).size() >= ex->out_bytes && c.lane(2).size() >= ex->err_bytes;
  }));
  EXPECT_EQ(c.lane(1), out_bytes);
  EXPECT_EQ(c.lane(2), err_bytes);
  EXPECT_EQ(ex->out_bytes, out_bytes.size());
  EXPECT_EQ(ex->err_bytes, err_bytes.size());
  auto record = exit_json(home_.path(), "j1");
  EXPECT_EQ(ex->status.code, 3);
  EXPECT_EQ(record["code"], 3);
  // A job that exits by itself has a code and a null signal in the record, and an empty signal in
  // the message.
  EXPECT_TRUE(record["signal"].is_null());
  EXPECT_FALSE(ex->status.signal);
  EXPECT_EQ(record["wall_ms"].get<std::uint64_t>(), ex->wall_ms);
  EXPECT_EQ(slurp(job_dir(home_.path(), "j1") / "out.log"), out_bytes);

  // The next job of the connection takes the next pair.
  ASSERT_TRUE(c.send(job("j2", {"printf", "two"})));
  auto acc2 = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc2);
  EXPECT_EQ(acc2->out_lane, 3);
  EXPECT_EQ(acc2->err_lane, 4);
  ASSERT_TRUE(c.find<ctl::JobExit>());
  ASSERT_TRUE(c.read_until([&] { return c.lane(3) == "two"; }));

  // Submitting a known id again answers the same job, and starts nothing.
  ASSERT_TRUE(c.send(shell_job("j1", "echo never")));
  auto again = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(again);
  // j1 has already ended, so an equal pid and start time can only come from the kept record; a
  // second start would have a new time and would print "never".
  EXPECT_EQ(again->pid, acc->pid);
  EXPECT_EQ(again->started_at_ms, acc->started_at_ms);
  EXPECT_EQ(again->out_lane, 1);
  EXPECT_TRUE(again->notes.empty());

  // Another machine's client gets no replay of this job's output.
  WireClient other = connect_ready(*daemon_, Ready::kClaimable, "someone@another-box");
  ASSERT_TRUE(other.send(shell_job("j1", "echo never")));
  auto refused = other.find<ctl::JobRejected>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, MachineCode::admission_paused);
  EXPECT_EQ(refused->reason, "job j1 belongs to tester@elsewhere - attach to it from there");
  // This checks for something absent, so it has to wait out a time: read_until gives false when no
  // byte reached lane 1 within 300 ms.
  EXPECT_FALSE(other.read_until([&] { return !other.lane(1).empty(); }, 300ms));
  // Nor may it attach to the job or cancel it.
  ctl::JobAttach attach;
  attach.job_id = "j1";
  ASSERT_TRUE(other.send(attach));
  auto not_yours = other.find<ctl::Error>();
  ASSERT_TRUE(not_yours);
  EXPECT_EQ(not_yours->code, MachineCode::admission_paused);
  EXPECT_EQ(not_yours->message, "job j1 belongs to tester@elsewhere - attach to it from there");
  ctl::JobCancel cancel;
  cancel.job_id = "j1";
  cancel.signal = ctl::CancelSignal::kill;
  ASSERT_TRUE(other.send(cancel));
  auto kept = other.find<ctl::JobRejected>();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason,
            "job j1 belongs to tester@elsewhere - cancel it from there, or `merovaned pause "
            "--now` at the worker");

  std::string audit = slurp(home_.path() / "state" / "audit.log");
  std::size_t submits = 0;
  // Each hit moves the position to the match, and ++at steps one past it, so the same line is not
  // found twice and the loop ends at npos.
  for (std::size_t at = 0; (at = audit.find("\"event\":\"submit\"", at)) != std::string::npos; ++at) {
    ++submits;
  }
  // The two are the first j1 and j2. The repeated j1 and the refused one from the other client
  // leave no submit event.
  EXPECT_EQ(submits, 2u);
  EXPECT_NE(audit.find("exit=3 wall_ms="), std::string::npos) << audit;
}

TEST_F(ServeJobs, ManySimultaneousSubmissionsOfOneNewIdStartOneJob) {
  // More submissions than the daemon has blocking threads, all in flight at once: each start
  // after the first waits for it and then answers the same job.
  const int clients = 12;
  const fs::path runs = home_.path() / "runs.log";
  std::vector<WireClient> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(connect_ready(*daemon_));
  // Every run appends one line, so the file counts real starts whatever the replies say. The sleep
  // keeps the job alive while the other submissions are still being handled.
  const std::string script = "echo run >> '" + runs.string() + "'; sleep 0.2";
  // All requests go out before any reply is read; reading in this loop would put the submissions
  // one after another and remove the race under test.
  for (auto& c : conns) ASSERT_TRUE(c.send(shell_job("one", script)));
  std::optional<std::uint32_t> pid;
  for (auto& c : conns) {
    auto acc = c.find<ctl::JobAccepted>();
    ASSERT_TRUE(acc) << daemon_->log();
    // The first reply sets the pid that all the others must repeat. Which connection really
    // started the job does not matter.
    if (!pid) pid = acc->pid;
    EXPECT_EQ(acc->pid, *pid);
  }
  // Every submitter counts as a watcher of the one job, so each connection gets its own job_exit.
  for (auto& c : conns) ASSERT_TRUE(c.find<ctl::JobExit>());
  EXPECT_EQ(slurp(runs), "run\n");
  std::string audit = slurp(home_.path() / "state" / "audit.log");
  std::size_t submits = 0;
  for (std::size_t at = 0; (at = audit.find("\"event\":\"submit\"", at)) != std::string::npos; ++at) {
    ++submits;
  }
  EXPECT_EQ(submits, 1u);
}

TEST_F(ServeJobs, PseudoTerminalJobSeesItsSizeAndAResize) {
  WireClient c = connect_ready(*daemon_);
  // The script ends only through the WINCH trap, so a lost resize shows as a missing job_exit. The
  // short sleep matters because a shell runs a trap only after its foreground command returns.
  ctl::JobSubmit s = shell_job(
      "pty1", "trap 'stty size; exit 0' WINCH; stty size; while :; do sleep 0.05; done");
  // PtySize takes columns first, while stty prints rows first: {100, 30} shows up as "30 100", and
  // the later {120, 40} as "40 120".
  s.pty = proto::jobs::PtySize{100, 30};
  ASSERT_TRUE(c.send(s));
  auto acc = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << daemon_->log();
  // The trap is set before the first stty, so seeing this size proves it is in place. A resize
  // sent earlier could be lost, since WINCH is ignored by default, and the job would loop on.
  ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane).find("30 100") != std::string::npos; }))
      << c.lane(acc->out_lane);
  ctl::JobResize resize;
  resize.job_id = "pty1";
  resize.size = proto::jobs::PtySize{120, 40};
  ASSERT_TRUE(c.send(resize));
  auto ex = c.find<ctl::JobExit>();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->status.code, 0);
  // Both output streams of the job go to the one terminal, so everything arrives on the out lane,
  // while the err lane and err.log stay empty.
  EXPECT_EQ(ex->err_bytes, 0u);
  ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane).size() >= ex->out_bytes; }));
  // A search rather than a comparison, because the lane also holds the first size and a terminal
  // may end lines with a carriage return.
  EXPECT_NE(c.lane(acc->out_lane).find("40 120"), std::string::npos) << c.lane(acc->out_lane);
  EXPECT_TRUE(c.lane(acc->err_lane).empty());
  EXPECT_EQ(fs::file_size(job_dir(home_.path(), "pty1") / "err.log"), 0u);
}

TEST_F(ServeJobs, CancelEscalatesPastAnIgnoredTermAndLeavesNoProcessOfTheGroup) {
  WireClient c = connect_ready(*daemon_);
  // An ignored signal stays ignored across exec, so the sleep children disregard TERM as well, and
  // only the escalation can end the group.
  ASSERT_TRUE(c.send(shell_job("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done")));
  auto acc = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << daemon_->log();
  // The echo comes after the trap, so once "ready" is here TERM is surely ignored. An earlier
  // cancel could end the shell with signal 15 and test nothing.
  ASSERT_TRUE(c.read_until([&] { return c.lane(1) == "ready\n"; }));
  ctl::JobCancel cancel;
  cancel.job_id = "stubborn";
  cancel.signal = ctl::CancelSignal::term;
  cancel.grace_ms = 200;
  ASSERT_TRUE(c.send(cancel));
  auto ex = c.find<ctl::JobExit>();
  ASSERT_TRUE(ex);
  // Signal 9 shows that the TERM was outlasted and that KILL followed after the 200 ms of grace.
  EXPECT_EQ(ex->status.signal, 9);
  // The check covers the whole process group, not just the leader, and polls because its members
  // may take a moment to disappear.
  EXPECT_TRUE(eventually([&] { return group_gone(acc->pgid); }));
  EXPECT_NE(slurp(home_.path() / "state" / "audit.log").find("\"event\":\"cancel\""),
            std::string::npos);
}

TEST_F(ServeJobs, AClientThatDoesNotReadNeverBlocksTheJob) {
  WireClient c = connect_ready(*daemon_);
  // 8 << 20 is 8388608, the same number given to head in the script; change both together.
  constexpr std::size_t kBytes = 8u << 20;
  ASSERT_TRUE(c.send(shell_job("fast", "head -c 8388608 /dev/zero | tr '\\000' x")));
  // Read nothing: the job still runs to its end.
  EXPECT_TRUE(eventually([&] { return fs::exists(job_dir(home_.path(), "fast") / "exit.json"); }));
  ASSERT_TRUE(c.read_until([&] { return c.lane(1).size() >= kBytes; }, 60s));
  // same_bytes stands in for EXPECT_EQ, which would print megabytes on a mismatch.
  EXPECT_TRUE(same_bytes(c.lane(1), std::string(kBytes, 'x')));
  auto ex = c.find<ctl::JobExit>();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->out_bytes, kBytes);
}

class ServeJobsShortGrace : public ServeJobs {
 protected:
  // This replaces the base SetUp instead of adding to it, so only one daemon is started, with the
  // grace already in its environment.
  void SetUp() override { start({{"MEROVANE_ORPHAN_GRACE_MS", "300"}}); }
};

TEST_F(ServeJobsShortGrace, AnUnwatchedJobIsStoppedAfterTheGrace) {
  {
    // The client lives only in this block. Leaving it closes the connection without a detach,
    // which is what makes the job an orphan.
    WireClient c = connect_ready(*daemon_);
    ASSERT_TRUE(c.send(shell_job("orphan", "echo up; while :; do sleep 0.05; done")));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
    ASSERT_TRUE(c.read_until([&] { return c.lane(1) == "up\n"; }));
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(job_dir(home_.path(), "orphan") / "exit.json"); }))
      << daemon_->log();
  // 15 is SIGTERM: the script has no trap, so the first, polite signal is enough to end it.
  EXPECT_EQ(exit_json(home_.path(), "orphan")["signal"], 15);
  std::string audit = slurp(home_.path() / "state" / "audit.log");
  EXPECT_NE(audit.find("\"event\":\"orphan\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("no watcher after grace"), std::string::npos) << audit;
}

TEST_F(ServeJobsShortGrace, AJobStillWatchedElsewhereOutlivesOneConnection) {
  WireClient second = connect_ready(*daemon_);
  {
    WireClient c = connect_ready(*daemon_);
    // The job sleeps 1.5 s, five times the 300 ms grace, so a wrong orphan stop after the first
    // client leaves would come well before "done" is printed.
    ASSERT_TRUE(c.send(shell_job("shared", "echo up; sleep 1.5; echo done")));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
    ctl::JobAttach attach;
    attach.job_id = "shared";
    ASSERT_TRUE(second.send(attach));
    ASSERT_TRUE(second.find<ctl::JobAttached>());
    // The second client must be attached and receiving before the block ends, or the job would
    // have no watcher once the first connection closes.
    ASSERT_TRUE(second.read_until([&] { return second.lane(1) == "up\n"; }));
  }
  auto ex = second.find<ctl::JobExit>(30s);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->status.code, 0);
  ASSERT_TRUE(second.read_until([&] { return second.lane(1) == "up\ndone\n"; }));
  EXPECT_EQ(slurp(home_.path() / "state" / "audit.log").find("\"event\":\"orphan\""),
            std::string::npos);
}

TEST_F(ServeJobsShortGrace, DetachKeepsTheJobAndAttachFromAnOffsetResumesExactly) {
  // Numbered lines for about two seconds, in bursts of ten: a `sleep` after every line made its
  // run as long as 200 process starts take, over 30 s beside a busy loop per processor.
  const std::string script =
      "i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i+1)); "
      "if [ $((i % 10)) -eq 0 ]; then sleep 0.1; fi; done";
  // The expected text is 10 lines of 6 bytes, 90 of 7 and 100 of 8, 1490 bytes in all.
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "line" + std::to_string(i) + "\n";

  std::string first;
  {
    WireClient c = connect_ready(*daemon_);
    ASSERT_TRUE(c.send(shell_job("long", script)));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
    // The first burst alone is 60 bytes, so 40 are reached at once, with most of the run still
    // ahead for the detach and the later attach.
    ASSERT_TRUE(c.read_until([&] { return c.lane(1).size() >= 40; }));
    ctl::JobDetach detach;
    detach.job_id = "long";
    ASSERT_TRUE(c.send(detach));
    ctl::Ping ping;
    ping.nonce = 1;
    ASSERT_TRUE(c.send(ping));
    ASSERT_TRUE(c.find<ctl::Pong>());  // the detach was handled
    // Copied only after the pong, since output can still arrive while the client waits for it.
    // Taken earlier, the length would be too small as an offset and bytes would come twice.
    first = c.lane(1);
  }
  // Longer than the grace: a detached job is no orphan.
  std::this_thread::sleep_for(600ms);
  // Without this check the job could have ended before the attach, and the rest of the test would
  // only replay a finished log.
  EXPECT_FALSE(fs::exists(job_dir(home_.path(), "long") / "exit.json"));

  WireClient c = connect_ready(*daemon_);
  ctl::JobAttach attach;
  attach.job_id = "long";
  // The offset is the count of bytes already held, so the new stream has to start with the very
  // next one.
  attach.from_seq_out = first.size();
  ASSERT_TRUE(c.send(attach));
  auto attached = c.find<ctl::JobAttached>();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->out_lane, 1);
  EXPECT_GE(attached->next_seq_out, first.size());
  auto ex = c.find<ctl::JobExit>(60s);
  ASSERT_TRUE(ex) << daemon_->log();
  EXPECT_EQ(ex->status.code, 0);
  ASSERT_TRUE(c.read_until([&] { return first.size() + c.lane(1).size() >= ex->out_bytes; }));
  // The two parts are joined with no overlap handling, so one byte repeated or lost at the seam
  // fails the comparison.
  EXPECT_EQ(first + c.lane(1), expected);
  EXPECT_NE(slurp(home_.path() / "state" / "audit.log").find("\"event\":\"adopt\""),
            std::string::npos);

  // Unknown jobs are named as such.
  attach.job_id = "nope";
  ASSERT_TRUE(c.send(attach));
  auto err = c.find<ctl::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, MachineCode::unknown_job);
  EXPECT_EQ(err->message, "unknown job nope");
}

// A client re-attaches on the same connection from exactly the bytes it holds (or, after a detach,
// submits the job again, which streams it from 0), while the old streams' chunks still wait in the
// connection's data queue: whatever arrives before the reply continues the old streams, and what
// follows it starts at the offsets asked for.
TEST_F(ServeJobs, ReattachOnTheSameConnectionResumesExactlyFromTheAskedOffsets) {
  WireClient c = connect_ready(*daemon_);
  // Each pass writes 20000 numbers to out and the same with an e in front to err. No line repeats
  // within a stream, so a chunk that is lost, doubled or put at a wrong offset shows up. Out comes
  // to about 11.7 MB in total.
  const std::string script =
      "i=0; while [ $i -lt 80 ]; do seq $((i*20000)) $((i*20000+19999)); "
      "seq $((i*20000)) $((i*20000+19999)) | sed s/^/e/ >&2; i=$((i+1)); sleep 0.02; done";
  ASSERT_TRUE(c.send(shell_job("steady", script)));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
  std::string out, err;  // the lanes as the client holds them
  std::vector<std::pair<std::string, std::string>> before_reply;
  for (int round = 0; round < 7; ++round) {
    // The target counts from what the client holds now, so each round takes in at least 100000 new
    // bytes before it re-attaches.
    const std::size_t want = out.size() + c.lane(1).size() + 100000;
    ASSERT_TRUE(c.read_until([&] { return out.size() + c.lane(1).size() >= want; }, 60s));
    // Read nothing while the job writes on: the old streams fill the data queue behind the reply.
    const fs::path dir = job_dir(home_.path(), "steady");
    ASSERT_TRUE(eventually([&] {
      // The second condition keeps a late round from waiting for 1.5 MB more than the job will
      // ever write.
      return fs::file_size(dir / "out.log") >= want + 1500000 || fs::exists(dir / "exit.json");
    }));
    // Round 0 detaches and submits again, rounds 1, 3 and 5 detach and attach, and rounds 2, 4 and
    // 6 attach while the old stream is still live.
    const bool resubmit = round == 0;
    if (resubmit || round % 2 == 1) {
      ctl::JobDetach detach;
      detach.job_id = "steady";
      ASSERT_TRUE(c.send(detach));
    }
    // The lanes are moved into out and err and then cleared, so from here the sizes of out and err
    // are the offsets to ask for.
    out += c.lane(1);
    err += c.lane(2);
    c.clear_lanes();
    if (resubmit) {
      ASSERT_TRUE(c.send(shell_job("steady", script)));
      auto again = c.find<ctl::JobAccepted>();
      ASSERT_TRUE(again) << daemon_->log();
      EXPECT_EQ(again->out_lane, 1);
      // Bytes that came in ahead of the reply still belong to the old stream, so held bytes plus
      // these must be a prefix of the log.
      before_reply.emplace_back(out + c.lane(1), err + c.lane(2));
      c.clear_lanes();
      // The resubmitted job streams from 0, so what was held is dropped; keeping it would count
      // the start of the log twice.
      out.clear();
      err.clear();
      continue;
    }
    ctl::JobAttach attach;
    attach.job_id = "steady";
    attach.from_seq_out = out.size();
    attach.from_seq_err = err.size();
    ASSERT_TRUE(c.send(attach));
    auto attached = c.find<ctl::JobAttached>();
    ASSERT_TRUE(attached) << daemon_->log();
    EXPECT_EQ(attached->out_lane, 1);
    EXPECT_EQ(attached->err_lane, 2);
    EXPECT_GE(attached->next_seq_out, out.size());
    EXPECT_GE(attached->next_seq_err, err.size());
    // What came before the reply is checked against the spools below; the lanes go on from the
    // offsets asked for.
    before_reply.emplace_back(out + c.lane(1), err + c.lane(2));
    c.clear_lanes();
  }
  auto ex = c.find<ctl::JobExit>(60s);
  ASSERT_TRUE(ex) << daemon_->log();
  ASSERT_TRUE(c.read_until(
      [&] {
        return out.size() + c.lane(1).size() >= ex->out_bytes &&
               err.size() + c.lane(2).size() >= ex->err_bytes;
      },
      60s));
  out += c.lane(1);
  err += c.lane(2);
  const std::string out_log = slurp(job_dir(home_.path(), "steady") / "out.log");
  const std::string err_log = slurp(job_dir(home_.path(), "steady") / "err.log");
  // The spools are the reference for all that follows, so their sizes are first checked against
  // the totals in job_exit.
  ASSERT_EQ(out_log.size(), ex->out_bytes);
  ASSERT_EQ(err_log.size(), ex->err_bytes);
  EXPECT_TRUE(out == out_log) << out.size() << " bytes on the out lane, " << out_log.size()
                              << " in out.log";
  EXPECT_TRUE(err == err_log) << err.size() << " bytes on the err lane, " << err_log.size()
                              << " in err.log";
  for (const auto& [o, e] : before_reply) {
    // compare also gives non-zero when o is longer than the log, so surplus bytes fail as well as
    // wrong ones.
    EXPECT_TRUE(out_log.compare(0, o.size(), o) == 0) << "old out bytes after " << o.size();
    EXPECT_TRUE(err_log.compare(0, e.size(), e) == 0) << "old err bytes after " << e.size();
  }
}

TEST_F(ServeJobs, UnmetToolRequirementIsRefused) {
  WireClient c = connect_ready(*daemon_);
  ctl::JobSubmit s = job("needs", {"true"});
  s.tool_requires = {"bin:merovane-no-such-tool-here"};
  ASSERT_TRUE(c.send(s));
  auto rej = c.find<ctl::JobRejected>(60s);
  ASSERT_TRUE(rej) << daemon_->log();
  EXPECT_EQ(rej->code, MachineCode::cap_missing);
  EXPECT_EQ(rej->reason,
            "requires 'bin:merovane-no-such-tool-here' is not met on this worker - declared by "
            "[classes] requires; provision it (merovane provision -m <worker>) or pin the command "
            "to a box that has it");
  // The refusal comes before anything is set up for the job, so not even its directory exists.
  EXPECT_FALSE(fs::exists(job_dir(home_.path(), "needs")));
}

TEST_F(ServeJobs, StopAllIsRefusedToAGatedConnection) {
  struct utsname u {};
  ::uname(&u);
  // The connection is built by hand, because the gate message has to go out ahead of the hello.
  // The hello names this very machine as its host, so the client is not refused for coming from
  // elsewhere.
  WireClient c = WireClient::over_socket(daemon_->socket());
  ctl::Gate gate;
  gate.member = "guest";
  ASSERT_TRUE(c.send(gate));
  ASSERT_TRUE(c.send(hello(std::string("guest@") + u.nodename)));
  ASSERT_TRUE(c.recv_as<ctl::Welcome>());
  ctl::JobStopAll stop;
  stop.reason = "because";
  ASSERT_TRUE(c.send(stop));
  auto err = c.find<ctl::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, MachineCode::admission_paused);
  EXPECT_NE(slurp(home_.path() / "state" / "audit.log").find("stop-all-refused"), std::string::npos);
}


// Puts "; " between the parts: {"a", "b"} gives "a; b", and an empty list gives an empty string.
// The separator must match the one in the daemon's refusals, which are compared in full.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

/// The reasons of the next heartbeat that satisfies `pred`.
std::vector<std::string> reasons_when(WireClient& c,
                                      std::function<bool(const ctl::Heartbeat&)> pred) {
  // Gives up after 30 heartbeats, or at once when none arrives. The failure is not fatal: the
  // caller goes on with an empty list, so its next check is likely to fail too.
  for (int i = 0; i < 30; ++i) {
    auto hb = c.find<ctl::Heartbeat>();
    if (!hb) break;
    if (pred(*hb)) return hb->reasons;
  }
  ADD_FAILURE() << "no such heartbeat";
  return {};
}

// Matches a whole reason, not a part of one, so the texts passed in must be exact.
bool has_reason(const ctl::Heartbeat& hb, std::string_view text) {
  return std::find(hb.reasons.begin(), hb.reasons.end(), text) != hb.reasons.end();
}

/// A home on a small file system of its own, so the daemon measures little free disk.
struct SmallHome {
  // Mounting needs privileges the test may not have. A failure is only noted in mounted, and the
  // stages that need a small disk are left out.
  SmallHome() {
    mounted = ::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~SmallHome() {
    // A lazy unmount works even while something still uses the mount. It runs before the home
    // member is destroyed, so the directory is an ordinary one again when it is removed.
    if (mounted) ::umount2(home.path().c_str(), MNT_DETACH);
  }
  TempDir home;
  bool mounted = false;
};

// Each row's request also carries every later cause of refusal the daemon of its stage has, so
// the row's own cause must be the one tried first.
TEST(ServeJobSubmission, RefusalsComeInTheirOrder) {
  Subreaper subreaper;
  const std::string unmet = "bin:merovane-no-such-tool-here";
  auto request = [&](std::string id, bool fabric, bool tool) {
    // The argument list is empty in every request, so each one also carries the last cause tried,
    // "empty argv".
    ctl::JobSubmit s = job(std::move(id), {});
    if (fabric) s.fabric_requires = {"pg"};
    if (tool) s.tool_requires = {unmet};
    return s;
  };
  struct Row {
    std::string cause;
    ctl::JobSubmit request;
    MachineCode code;
    std::string reason;  ///< filled in by the stage when it depends on the presence state
  };
  // An ASSERT in here ends only the lambda. The test goes on with the next row, so one missing
  // reply does not hide the others.
  auto expect_row = [](WireClient& c, const Row& row, const Daemon& d) {
    ASSERT_TRUE(c.send(row.request)) << row.cause;
    auto rej = c.find<ctl::JobRejected>(60s);
    ASSERT_TRUE(rej) << row.cause << d.log();
    EXPECT_EQ(rej->job_id, row.request.job_id) << row.cause;
    EXPECT_EQ(rej->code, row.code) << row.cause;
    EXPECT_EQ(rej->reason, row.reason) << row.cause;
  };
  std::vector<std::string> skipped;
  // Printing from a destructor covers every way out, including a failed ASSERT and the early
  // return in stage 4. It holds a reference, so the vector must be declared before it.
  struct Report {
    std::vector<std::string>& rows;
    ~Report() {
      for (const auto& r : rows) std::cerr << "skipped rows: " << r << "\n";
    }
  } report{skipped};

  // Stage 1: the switch off, memory pressure, a person at the machine, little disk.
  {
    SmallHome small;
    if (!small.mounted) {
      skipped.push_back("bad id, switch veto, presence hard gate, disk (no tmpfs mount)");
    } else {
      core::state::SwitchState off;
      off.mode = core::state::Mode::kOff;
      off.reason = "desk";
      fs::create_directories(small.home.path() / "state");
      // Saved before the daemon starts, so the switch is already off when the first request is
      // judged.
      ASSERT_TRUE(core::state::save_switch_state(test_paths(small.home.path()), off));
      Daemon d(small.home.path(), {{"MEROVANE_SIM_SIGNALS", "mem=2,idle=0"}});
      ASSERT_TRUE(d.wait_ready()) << d.log();
      WireClient c = connect_ready(d, Ready::kSampled);
      expect_row(c, {"bad id", request("../x", true, true), MachineCode::internal,
                     "job id \"../x\" cannot name a job directory - use an id that is not empty, "
                     "\".\" or \"..\" and holds no \"/\" or NUL"}, d);
      expect_row(c, {"switch veto", request("r-switch", true, true), MachineCode::admission_paused,
                     "worker-local switch: off (desk) - set at this machine, and no client can "
                     "lift it: `merovaned resume` at the worker does"}, d);
      core::state::SwitchState on;
      ASSERT_TRUE(core::state::save_switch_state(test_paths(small.home.path()), on));
      // The daemon picks up the changed file while it runs. Waiting for a heartbeat with admission
      // open shows that it has, and also gives the reasons the next refusal must quote.
      auto reasons = reasons_when(c, [](const ctl::Heartbeat& hb) {
        return hb.admission == ctl::Admission::open;
      });
      expect_row(c, {"presence hard gate", request("r-gate", true, true),
                     MachineCode::admission_paused, joined(reasons)}, d);
    }
  }
  // Stage 2: a person at the machine, little disk.
  {
    SmallHome small;
    // No note is added here when the mount fails; the one from stage 1 already names the disk row.
    if (small.mounted) {
      Daemon d(small.home.path(), {{"MEROVANE_SIM_SIGNALS", "idle=0"}});
      ASSERT_TRUE(d.wait_ready()) << d.log();
      WireClient c = connect_ready(d, Ready::kSampled);
      // The file system holds 64 MB, which rounds to the 0.1 GB in the message.
      expect_row(c, {"disk", request("r-disk", true, true), MachineCode::disk_full,
                     "out of disk (0.1 GB free, 20 GB needed) - nothing was built; this is not a "
                     "build failure"}, d);
    }
  }
  // Stage 3: a person at the machine.
  {
    TempDir home;
    Daemon d(home.path(), {{"MEROVANE_SIM_SIGNALS", "idle=0"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kSampled);
    auto reasons = reasons_when(c, [](const ctl::Heartbeat& hb) { return !hb.reasons.empty(); });
    expect_row(c, {"not claimable", request("r-present", true, true), MachineCode::worker_present,
                   "not claimable: " + joined(reasons)}, d);
  }
  // Stage 4: the job start's own refusals, reached on a claimable worker.
  {
    TempDir home;
    // The daemon has to go on answering after the SIGTERM further down, hence the long exit grace;
    // the short kill wait lets the degraded state come quickly.
    Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "60"}, {"MEROVANE_KILL_WAIT_MS", "200"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    expect_row(c, {"fabric service", request("r-fabric", true, true), MachineCode::fabric_down,
                   "fabric service 'pg' is not Up (not offered on this worker) - the Air owns it; "
                   "local fallback is the fastest path"}, d);
    expect_row(c, {"tool requirement", request("r-tool", false, true), MachineCode::cap_missing,
                   "requires '" + unmet +
                       "' is not met on this worker - declared by [classes] requires; provision "
                       "it (merovane provision -m <worker>) or pin the command to a box that has "
                       "it"}, d);
    expect_row(c, {"empty argv", request("r-argv", false, false), MachineCode::internal,
                   "empty argv"}, d);

    // A running job keeps the SIGTERM drain waiting. This test traces its leader, so that when
    // it is killed the daemon cannot reap it: its group looks unkillable.
    ASSERT_TRUE(c.send(shell_job("held", "while :; do sleep 0.05; done")));
    auto held = c.find<ctl::JobAccepted>();
    ASSERT_TRUE(held) << d.log();
    const pid_t leader = static_cast<pid_t>(held->pid);
    // PTRACE_SEIZE attaches without stopping the process. It can be forbidden on a system, and
    // then only the degraded row is left out.
    const bool traced = ::ptrace(PTRACE_SEIZE, leader, nullptr, nullptr) == 0;
    if (!traced) skipped.push_back(std::string("degraded (ptrace: ") + std::strerror(errno) + ")");
    // Declared after the daemon and so destroyed before it: the leader is killed and the tracer
    // collects it, which lets the daemon reap it at last instead of shutting down beside a stuck
    // group.
    struct Release {
      pid_t pid;
      bool traced;
      ~Release() {
        ::kill(pid, SIGKILL);
        int st;
        if (traced) ::waitpid(pid, &st, __WALL);
      }
    } release{leader, traced};

    ctl::SetAdmission drain;
    drain.mode = ctl::Admission::drain;
    drain.reason = "test";
    ASSERT_TRUE(c.send(drain));
    // The reply shows that the drain is in force before the next request is sent.
    ASSERT_TRUE(c.find<ctl::AdmissionChanged>());
    expect_row(c, {"draining", request("r-drain", false, false), MachineCode::admission_paused,
                   "worker is draining (admission off): finishing running jobs, accepting none"}, d);

    ::kill(d.pid(), SIGTERM);
    // A signal has no reply, so the heartbeat is the sign that the daemon has acted on it; a
    // request sent at once could still get the draining text.
    reasons_when(c, [](const ctl::Heartbeat& hb) {
      return has_reason(hb, "restarting: draining running jobs");
    });
    // Admission is still set to drain here, so this text also shows that restarting is tried
    // before draining.
    expect_row(c, {"restarting", request("r-restart", false, false), MachineCode::admission_paused,
                   "worker is restarting (drain): finishing running jobs, accepting none"}, d);

    ctl::JobCancel kill;
    kill.job_id = "held";
    kill.signal = ctl::CancelSignal::kill;
    kill.grace_ms = 100;
    ASSERT_TRUE(c.send(kill));
    // Untraced, the killed job is reaped as usual and nothing becomes degraded, so there is no
    // such heartbeat to wait for.
    if (!traced) return;
    reasons_when(c, [](const ctl::Heartbeat& hb) {
      return has_reason(hb, "DEGRADED: unkillable job group; refusing new work");
    });
    // The drain and the restart are both still in force, so this reason must come ahead of the
    // two.
    expect_row(c, {"degraded", request("r-degraded", false, false), MachineCode::admission_paused,
                   "worker is DEGRADED after an unkillable job; refusing new work"}, d);
  }
}

}  // namespace
}  // namespace merovane::testing
