// A stop that meets submissions under way: every submission past its admission is answered
// (its job's exit, or a refusal having run nothing) before the daemon ends, no job directory is
// left half made, and the next start tells no death after a clean stop.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;

constexpr std::string_view kRestartingText =
    "worker is restarting (drain): finishing running jobs, accepting none";

/// What a submission heard before its daemon ended.
enum class Heard { job_exit, refused_restarting, refused_otherwise, accepted_only, nothing };

std::string_view heard_word(Heard h) {
  switch (h) {
    case Heard::job_exit: return "its job's exit";
    case Heard::refused_restarting: return "the restarting refusal";
    case Heard::refused_otherwise: return "another refusal";
    case Heard::accepted_only: return "job_accepted without the exit";
    case Heard::nothing: return "nothing";
  }
  return "?";
}

/// Reads `c` until the answer to the submission of `id` is complete: its job's exit, or its
/// refusal; what it heard when the stream ended first.
Heard answer_of(WireClient& c, const std::string& id, std::string* reason) {
  bool accepted = false;
  const auto by = std::chrono::steady_clock::now() + 30s;
  while (auto m = c.recv_before(by)) {
    if (auto* a = std::get_if<ctl::JobAccepted>(&*m); a && a->job_id == id) accepted = true;
    if (auto* x = std::get_if<ctl::JobExit>(&*m); x && x->job_id == id) return Heard::job_exit;
    if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) {
      *reason = r->reason;
      return r->code == MachineCode::admission_paused && r->reason == kRestartingText
                 ? Heard::refused_restarting
                 : Heard::refused_otherwise;
    }
  }
  return accepted ? Heard::accepted_only : Heard::nothing;
}

/// The job directories of a home that hold no meta.json.
std::vector<std::string> dirs_without_meta(const fs::path& home) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "state" / "jobs", ec)) {
    const std::string name = entry.path().filename().string();
    // What a start moved aside goes to the remover, not to recovery.
    if (name.starts_with(".") || !entry.is_directory()) continue;
    if (!fs::exists(entry.path() / "meta.json")) found.push_back(name);
  }
  return found;
}

TEST(ServeStop, SigtermRightAfterSubmissionsLeavesNoneUnansweredHalfMadeOrToldAsDied) {
  // Each round: a fresh daemon on the same home, a few submissions at once, SIGTERM 0 to 30 ms
  // after them. Every submission must hear its job's exit or the restarting refusal; a refused
  // one never ran; every job directory has its start record; and the next daemon, which finds
  // what this one left, tells no death.
  Subreaper subreaper;
  TempDir home;
  TempDir marks;
  constexpr int kRounds = 16;
  constexpr int kClients = 6;
  std::map<Heard, int> tally;
  std::vector<std::string> faults;
  std::vector<std::string> refused_ids;
  std::vector<std::string> unanswered_ids;
  std::set<std::string> half_made;
  int deaths_told = 0;
  for (int round = 0; round <= kRounds; ++round) {
    Daemon d(home.path(), short_heartbeats());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    if (round > 0) {
      // The daemon of the round before ended cleanly: its leftovers are no victims.
      WireClient c = connect_ready(d, Ready::kWelcomed);
      const std::string log = d.log();
      if (log.find("died") != std::string::npos) {
        ++deaths_told;
        faults.push_back(fmt::format("round {}: the next start told a death:\n{}", round, log));
      }
    }
    if (round == kRounds) break;
    std::vector<WireClient> clients;
    for (int k = 0; k < kClients; ++k) clients.push_back(connect_ready(d));
    std::vector<std::string> ids;
    for (int k = 0; k < kClients; ++k) {
      ids.push_back(fmt::format("r{}c{}", round, k));
      ctl::JobSubmit s = shell_job(ids.back(), "echo ran > " + (marks.path() / ids.back()).string());
      // Every other one checks a tool first: a few milliseconds more between its admission and
      // its start, where the stop often lands.
      if (k % 2 == 1) s.tool_requires = {"probe:true"};
      ASSERT_TRUE(clients[static_cast<std::size_t>(k)].send(s));
    }
    // The stop lands at a different step of the submissions each round.
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 31));
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    for (int k = 0; k < kClients; ++k) {
      std::string reason;
      const Heard h = answer_of(clients[static_cast<std::size_t>(k)], ids[static_cast<std::size_t>(k)], &reason);
      ++tally[h];
      if (h == Heard::refused_restarting) refused_ids.push_back(ids[static_cast<std::size_t>(k)]);
      if (h == Heard::nothing || h == Heard::accepted_only) {
        unanswered_ids.push_back(ids[static_cast<std::size_t>(k)]);
      }
      if (h != Heard::job_exit && h != Heard::refused_restarting) {
        faults.push_back(fmt::format("round {}: {} heard {} {}", round, ids[static_cast<std::size_t>(k)],
                                     heard_word(h), reason));
      }
    }
    EXPECT_EQ(d.exit_status(), 0) << d.log();
    for (const std::string& half : dirs_without_meta(home.path())) {
      if (!half_made.insert(half).second) continue;
      faults.push_back(fmt::format("round {}: job directory {} without meta.json", round, half));
    }
  }
  // A refused submission ran nothing (checked after the last daemon, which reaps what any earlier
  // one left running).
  int refused_but_ran = 0;
  for (const std::string& id : refused_ids) {
    if (!fs::exists(marks.path() / id)) continue;
    ++refused_but_ran;
    faults.push_back(id + " was refused but ran");
  }
  const auto ran_unanswered = std::count_if(unanswered_ids.begin(), unanswered_ids.end(),
                                            [&](const std::string& id) {
                                              return fs::exists(marks.path() / id);
                                            });
  std::string figures;
  for (const auto& [h, n] : tally) figures += fmt::format("{}: {}; ", heard_word(h), n);
  figures += fmt::format("ran unanswered: {}; refused but ran: {}; directories without "
                         "meta.json: {}; starts that told a death: {}",
                         ran_unanswered, refused_but_ran, half_made.size(), deaths_told);
  EXPECT_TRUE(faults.empty()) << figures << "\n" << fmt::format("{}", fmt::join(faults, "\n"));
  std::cout << "[ figures  ] " << figures << "\n";
}

TEST(ServeStop, AStopAsSoonAsItAnswersIsAlwaysTheDrains) {
  // SIGTERM while the daemon stands in its first moments (its log writer running, nothing of
  // the serving made yet), and at once after it first answers, round after round: each one ends
  // through its drain with status 0, never by the signal.
  TempDir home;
  const fs::path gate = home.path().parent_path() / (home.path().filename().string() + ".gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::shared_ptr<void> unlink_gate(nullptr, [&](void*) { fs::remove(gate); });
  constexpr int kRounds = 12;
  for (const bool at_start : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", at_start ? "at start-up" : "once it answers", round));
      Daemon d(home.path(), {{"MEROVANE_START_GATE", at_start ? gate.string() : ""}});
      if (at_start) {
        // The daemon is at the gate once a writer may open the FIFO; it goes on once that
        // writer has closed it.
        int writer = -1;
        ASSERT_TRUE(eventually([&] {
          writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return writer >= 0;
        })) << d.log();
        ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
        ::close(writer);
      } else {
        ASSERT_TRUE(d.wait_ready()) << d.log();
        ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
      }
      ASSERT_EQ(d.exit_status(), 0) << d.log();
      EXPECT_NE(d.log().find("SIGTERM: draining"), std::string::npos) << d.log();
    }
  }
}

TEST(ServeStop, SubmissionsReadAsTheDaemonEndsAreAnsweredBeforeItEnds) {
  // Nothing runs, so the drain ends at once; meanwhile connections keep submitting. A submission
  // the daemon read is answered (its job, or the restarting refusal) before the connection ends;
  // one it never read ends in a reset or a refused send, never in a clean end without a word.
  Subreaper subreaper;
  TempDir home;
  constexpr int kRounds = 5;
  constexpr int kClients = 20;
  int answered = 0;
  int unread = 0;
  std::vector<std::string> faults;
  for (int round = 0; round < kRounds; ++round) {
    Daemon d(home.path(), short_heartbeats());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    std::vector<WireClient> clients;
    for (int k = 0; k < kClients; ++k) clients.push_back(connect_ready(d));
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    std::vector<bool> sent(kClients, false);
    const auto stopped = std::chrono::steady_clock::now();
    for (int k = 0; k < kClients; ++k) {
      // Spread over the first 15 ms of the stop.
      std::this_thread::sleep_until(stopped + std::chrono::microseconds(750 * k));
      sent[static_cast<std::size_t>(k)] = clients[static_cast<std::size_t>(k)].send(
          shell_job(fmt::format("r{}c{}", round, k), "true"));
    }
    for (int k = 0; k < kClients; ++k) {
      WireClient& c = clients[static_cast<std::size_t>(k)];
      const std::string id = fmt::format("r{}c{}", round, k);
      std::string reason;
      const Heard h = answer_of(c, id, &reason);
      if (h == Heard::job_exit || h == Heard::refused_restarting) {
        ++answered;
      } else if (!sent[static_cast<std::size_t>(k)] || (h == Heard::nothing && c.was_reset())) {
        ++unread;
      } else {
        faults.push_back(fmt::format("round {}: {} heard {} {}", round, id, heard_word(h), reason));
      }
    }
    EXPECT_EQ(d.exit_status(), 0) << d.log();
  }
  const std::string figures =
      fmt::format("answered: {}; never read: {}; unanswered: {}", answered, unread, faults.size());
  EXPECT_TRUE(faults.empty()) << figures << "\n" << fmt::format("{}", fmt::join(faults, "\n"));
  std::cout << "[ figures  ] " << figures << "\n";
}

/// A daemon (grace 60 s) whose client's job wrote more than the connection and its queues hold,
/// then ended, while the client read nothing after its job_accepted.
struct EndedOutpouring {
  explicit EndedOutpouring(const std::string& id)
      : d(home.path(), short_heartbeats({{"MEROVANE_EXIT_GRACE_S", "60"}})) {
    const fs::path done = home.path().parent_path() / (home.path().filename().string() + ".done");
    clean = std::shared_ptr<void>(nullptr, [done](void*) { fs::remove(done); });
    if (!d.wait_ready()) return;
    c = connect_ready(d);
    if (!c.send(shell_job(id, "head -c 33554432 /dev/zero; : > '" + done.string() + "'"))) return;
    accepted = c.find<ctl::JobAccepted>();
    ended = accepted && eventually([&] { return fs::exists(done); }, 60s);
  }
  static constexpr std::size_t kBytes = 33554432;

  Subreaper subreaper;
  TempDir home;
  Daemon d;
  WireClient c;
  std::shared_ptr<void> clean;
  std::optional<ctl::JobAccepted> accepted;
  bool ended = false;  ///< the job wrote all and ended
};

TEST(ServeStop, AJobExitStillOnItsWayHoldsTheStopUntilItsReaderHasIt) {
  // The job ended, but its output and exit have not reached the client, who reads nothing until
  // the stop has begun: the drain waits for that exit, and the client gets all of it.
  EndedOutpouring run("in-flight");
  ASSERT_TRUE(run.ended) << run.d.log();
  ASSERT_EQ(::kill(run.d.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return run.d.log().find("waiting for their exits to reach their readers") != std::string::npos;
  })) << "the drain did not wait for the exit on its way\n" << run.d.log();
  // The exit, and every byte before it.
  bool told = false;
  WireClient& c = run.c;
  ASSERT_TRUE(c.read_until([&] {
    while (auto m = c.recv(0ms)) {
      if (auto* x = std::get_if<ctl::JobExit>(&*m); x && x->job_id == "in-flight") told = true;
    }
    return told && c.lane(run.accepted->out_lane).size() == EndedOutpouring::kBytes;
  }, 120s)) << "told: " << told << ", bytes: " << c.lane(run.accepted->out_lane).size() << "\n"
             << run.d.log();
  EXPECT_EQ(run.d.exit_status(), 0) << run.d.log();
  EXPECT_EQ(run.d.log().find("had not taken"), std::string::npos) << run.d.log();
}

TEST(ServeStop, AReaderThatStopsReadingHoldsTheStopOnlyAShortBoundAndTheLogSaysWhatWasLeft) {
  // Its job ended; the client never reads again. The stop waits a short bound, not the grace,
  // and says that output was left for a reattach, not that jobs ran.
  EndedOutpouring run("unread");
  ASSERT_TRUE(run.ended) << run.d.log();
  ASSERT_EQ(::kill(run.d.pid(), SIGTERM), 0);
  EXPECT_EQ(run.d.exit_status(), 0) << run.d.log();
  const std::string log = run.d.log();
  EXPECT_NE(log.find("job output its readers had not taken - left in the spools for a reattach"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("jobs still running"), std::string::npos) << log;
}

TEST(ServeStop, ASubmissionHeldPastItsAdmissionIsAnsweredBeforeTheDaemonEnds) {
  // A submission held in its tool check when the stop comes: the daemon waits for it, and it is
  // refused with the restarting text having run nothing.
  Subreaper subreaper;
  TempDir home;
  TempDir tools;
  Daemon d(home.path(), short_heartbeats());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  const fs::path gate = tools.path() / "probe-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path mark = tools.path() / "ran";
  ctl::JobSubmit s = shell_job("held", "echo ran > " + mark.string());
  s.tool_requires = {"probe:sh -c cat${IFS}" + gate.string()};
  ASSERT_TRUE(c.send(s));
  int writer = -1;
  ASSERT_TRUE(eventually([&] {
    writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the probe never opened its FIFO\n" << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return d.log().find("SIGTERM: draining") != std::string::npos; }))
      << d.log();
  ::close(writer);  // the probe ends, and the submission goes on to its start
  std::string reason;
  EXPECT_EQ(heard_word(answer_of(c, "held", &reason)), heard_word(Heard::refused_restarting))
      << reason << "\n" << d.log();
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(fs::exists(job_dir(home.path(), "held") / "meta.json"));
}

/// A home's daemon started with its standard output on `out` (the writing end of a pipe).
pid_t start_daemon_writing_to(const fs::path& home, int out, EnvOverrides extra) {
  extra["MEROVANE_HOME"] = home.string();
  extra["HOME"] = home.string();
  extra["MEROVANE_ALLOW_SIMULATE"] = "1";
  extra["MEROVANE_SIM_SIGNALS"] = "";
  extra["NO_COLOR"] = "1";
  StartOptions options;
  options.env = make_env(extra);
  options.stdout_fd = out;
  options.stderr_path = home.parent_path() / (home.filename().string() + ".err");
  return start_process({MEROVANED_PATH, "serve"}, options);
}

TEST(ServeStop, ADaemonWhoseOutputNobodyReadsKeepsServingAndCountsWhatItDropped) {
  // Standard output a pipe that nobody reads until the daemon has served a job with it full;
  // then a reader comes, and the daemon says how many lines it could not write.
  Subreaper subreaper;
  TempDir home;
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(log_pipe[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t pid = start_daemon_writing_to(
      home.path(), log_pipe[1], {{"MEROVANE_LOG_QUEUE_BYTES", "4096"}, {"MEROVANE_LOG", "debug"}});
  ::close(log_pipe[1]);
  ASSERT_GT(pid, 0);
  const std::shared_ptr<void> ended(nullptr, [&](void*) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(log_pipe[0]);
  });
  const fs::path socket = daemon_socket(home.path());
  // Connections that end at once cost log lines, until the pipe is full and the lines waiting
  // for it are more than the daemon keeps.
  int connections = 0;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 10; ++i, ++connections) {
      const int fd = connect_unix(socket);
      if (fd >= 0) ::close(fd);
    }
    int queued = 0;
    return ::ioctl(log_pipe[0], FIONREAD, &queued) == 0 && queued > 4096 - 200;
  }));
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_unix(socket);
    if (fd >= 0) ::close(fd);
  }
  // Serving goes on: a client is welcomed, its job runs and its exit is told.
  WireClient c = WireClient::over_socket(socket);
  greet_ready(c, hello(), Ready::kWelcomed);
  ASSERT_TRUE(c.send(shell_job("served", "echo served")));
  auto accepted = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(accepted) << "no answer while the log's reader is away";
  ASSERT_TRUE(c.find<ctl::JobExit>());
  // The reader comes back: what could not be written is counted, once the output takes lines.
  std::string out;
  ASSERT_EQ(::fcntl(log_pipe[0], F_SETFL, O_NONBLOCK), 0);
  const bool counted = eventually([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(log_pipe[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const std::size_t at = out.find("log lines dropped while standard output was full");
    return at != std::string::npos && out.find("dropped=", at) != std::string::npos &&
           out.find('\n', at) != std::string::npos;
  });
  EXPECT_TRUE(counted) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(pid, 30s), 0);
}

TEST(ServeStop, JobsAStopLeavesRunningAreNamedAndToldAsEndedByItNotAsADeath) {
  // The stop's end comes while a job runs: its grace runs out, or a second stop signal. The
  // exit names the job and the signal that ended the drain; so do its stop record and the next
  // start, which tells the job as ended by that stop, never as a death.
  struct Case {
    const char* name;
    const char* grace;
    std::vector<int> signals;  ///< sent in turn, each once the drain has begun
    const char* exit_line;
    const char* cause;  ///< the stop record's cause
    const char* told;
  };
  const Case cases[] = {
      {"grace", "1", {SIGTERM}, "SIGTERM drain: its grace ran out with jobs still running",
       "grace",
       "job long was still running when the worker stopped (its 1 s grace ran out) - no verdict "
       "there; re-running is safe"},
      {"second SIGTERM", "600", {SIGTERM, SIGTERM}, "second SIGTERM during the drain - exiting now",
       "second_sigterm",
       "job long was still running when the worker stopped (a second SIGTERM ended its drain) - "
       "no verdict there; re-running is safe"},
      {"second Ctrl-C", "600", {SIGINT, SIGINT}, "second SIGINT during the drain - exiting now",
       "second_sigint",
       "job long was still running when the worker stopped (a second SIGINT ended its drain) - "
       "no verdict there; re-running is safe"},
      // A hang-up told again is the same stop: only the Ctrl-C after it ends the drain.
      {"a closed terminal, its hang-up again, then Ctrl-C",
       "600",
       {SIGHUP, SIGHUP, SIGINT},
       "second SIGINT during the drain - exiting now",
       "second_sigint",
       "job long was still running when the worker stopped (a second SIGINT ended its drain) - "
       "no verdict there; re-running is safe"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Subreaper subreaper;
    TempDir home;
    const fs::path go = home.path() / "go";
    const std::shared_ptr<void> release(nullptr, [&](void*) { std::ofstream(go) << ""; });
    {
      // Whatever this test was started with, the terminal's signals reach the daemon.
      Daemon d(home.path(), short_heartbeats({{"MEROVANE_EXIT_GRACE_S", k.grace}}),
               {"env", "--default-signal=INT,HUP"});
      ASSERT_TRUE(d.wait_ready()) << d.log();
      WireClient c = connect_ready(d);
      ctl::JobSubmit s =
          shell_job("long", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
      s.detach = true;
      ASSERT_TRUE(c.send(s));
      ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
      for (std::size_t i = 0; i < k.signals.size(); ++i) {
        if (i > 0) {
          // The signal before is taken: the drain it began, or the word that it goes on.
          const std::string taken = i == 1 ? "draining" : "during the drain";
          ASSERT_TRUE(eventually([&] { return d.log().find(taken) != std::string::npos; }))
              << d.log();
        }
        ASSERT_EQ(::kill(d.pid(), k.signals[i]), 0);
      }
      EXPECT_EQ(d.exit_status(), 0) << d.log();
      EXPECT_NE(slurp(job_dir(home.path(), "long") / "stopped.json")
                    .find(std::string("\"cause\":\"") + k.cause + "\""),
                std::string::npos)
          << slurp(job_dir(home.path(), "long") / "stopped.json");
      const std::string log = d.log();
      const std::size_t line = log.find(k.exit_line);
      ASSERT_NE(line, std::string::npos) << log;
      EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("ids=long"), std::string::npos)
          << log;
    }
    Daemon d(home.path(), short_heartbeats());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    ctl::JobAttach attach;
    attach.job_id = "long";
    ASSERT_TRUE(c.send(attach));
    auto err = c.find<ctl::Error>();
    ASSERT_TRUE(err) << d.log();
    EXPECT_EQ(err->code, MachineCode::unknown_job);
    EXPECT_EQ(err->message, k.told);
    const std::string log = d.log();
    EXPECT_NE(log.find("previous daemon stopped with jobs still running"), std::string::npos) << log;
    EXPECT_EQ(log.find("died"), std::string::npos) << log;
  }
}

TEST(ServeStop, AStopWhoseJobEndedInItsDrainLeavesASnapshotCountingNone) {
  // The job ends while the daemon drains: the snapshot the stopped daemon leaves, which status
  // reads, counts no job running rather than the one its last pass saw.
  TempDir home;
  const fs::path go = home.path() / "go";
  Daemon d(home.path(), short_heartbeats({{"MEROVANE_EXIT_GRACE_S", "60"},
                                          {"MEROVANE_STATUS_PERIOD_MS", "600000"}}));
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  ASSERT_TRUE(c.send(shell_job("drained", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done")));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return d.log().find("SIGTERM: draining") != std::string::npos; }))
      << d.log();
  std::ofstream(go) << "";
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  const RunResult r =
      run({MEROVANED_PATH, "status", "--porcelain"}, {{"MEROVANE_HOME", home.path().string()}});
  EXPECT_NE(r.out.find(" jobs=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" daemon=stale-or-down "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace merovane::testing
