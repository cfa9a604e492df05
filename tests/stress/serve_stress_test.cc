// Many clients at once against the real daemon: fifty connections submit, cancel, attach, detach
// and drop short jobs in a loop while another connection pings. Afterwards no process of those
// jobs is left, the daemon holds no more descriptors than before, and every ping was answered in
// time throughout (within one heartbeat period beyond what the machine, by the kernel's count,
// kept the daemon and the pinger from running).
//
// MEROVANE_STRESS_S sets how long the clients run (60 s when unset).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 50;
/// The daemon's heartbeat period: a ping must be answered within it.
constexpr auto kHeartbeatPeriod = 1000ms;
/// How long a churning client waits for any one answer before it calls the daemon stuck.
constexpr auto kAnswerLimit = 30s;

std::chrono::seconds stress_duration() {
  const char* text = std::getenv("MEROVANE_STRESS_S");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long s = std::strtol(text, &end, 10);
    if (*end == '\0' && s > 0) return std::chrono::seconds(s);
  }
  return 60s;
}

/// What the clients saw, shared by all their threads.
struct Tally {
  std::atomic<std::uint64_t> submitted{0}, accepted{0}, rejected{0}, cancels{0}, attaches{0},
      attached{0}, unknown{0}, detaches{0}, drops{0}, exits{0}, pings{0}, out_of_processes{0};
  std::mutex mu;
  std::vector<std::string> faults;  ///< what went wrong, in words
  std::vector<std::string> ids;     ///< every accepted job
  std::vector<GroupIdentity> groups;  ///< their process groups
  fs::path home;                    ///< the daemon's, whose job directories name the groups

  void fault(std::string what) {
    std::lock_guard lock(mu);
    if (faults.size() < 50) faults.push_back(std::move(what));
  }
  void accepted_job(const ctl::JobAccepted& acc) {
    // The group's number comes back to other programs once the job ended; its leader's start,
    // as the daemon recorded it when it started the job, tells ours from theirs.
    std::optional<GroupIdentity> group;
    if (acc.pgid > 0) {
      group = recorded_group(acc.job_id, acc.pgid);
      if (!group) fault("job " + acc.job_id + " has no leader start in its meta.json");
    }
    std::lock_guard lock(mu);
    ids.push_back(acc.job_id);
    if (group) groups.push_back(*group);
  }
  /// The job's group as its meta.json gives it ("leader_start" is "<start ticks>@<boot id>").
  std::optional<GroupIdentity> recorded_group(const std::string& id, pid_t pgid) const {
    const std::string meta = slurp(job_dir(home, id) / "meta.json");
    const std::string key = "\"leader_start\"";
    auto at = meta.find(key);
    if (at == std::string::npos) return std::nullopt;
    at = meta.find('"', at + key.size());
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long start = std::strtoull(meta.c_str() + at + 1, &end, 10);
    if (end == meta.c_str() + at + 1 || *end != '@') return std::nullopt;
    return GroupIdentity{pgid, start};
  }
  std::optional<std::string> some_job(std::mt19937& rng) {
    std::lock_guard lock(mu);
    if (ids.empty()) return std::nullopt;
    // Mostly recent jobs, which may still run; now and then any.
    std::size_t window = std::min<std::size_t>(ids.size(), rng() % 4 == 0 ? ids.size() : 200);
    return ids[ids.size() - 1 - rng() % window];
  }
};

/// One churning client: a connection that does something at random, then makes sure with a ping
/// that the daemon took it, until `until`.
class Churn {
 public:
  Churn(int index, const Daemon& d, Tally& tally)
      : index_(index), daemon_(d), tally_(tally), rng_(static_cast<unsigned>(index) * 7919u + 1u) {}

  void run(Clock::time_point until) {
    if (!connect()) return;
    int n = 0;
    while (Clock::now() < until) {
      const unsigned roll = rng_() % 100;
      if (roll < 40) {
        if (!submit("c" + std::to_string(index_) + "-" + std::to_string(n++))) return;
        // Now and then the client goes at once, while the job still streams to it.
        if (rng_() % 5 == 0 && !drop()) return;
      } else if (roll < 55) {
        cancel();
      } else if (roll < 75) {
        if (!attach()) return;
      } else if (roll < 85) {
        detach();
      } else {
        if (!drop()) return;
      }
      if (!ping()) return;
      c_.clear_lanes();
    }
  }

 private:
  bool connect() {
    c_ = WireClient::over_socket(daemon_.socket());
    if (!c_.ok() || !c_.send(hello())) return failed("cannot connect");
    if (!next([](const ctl::Control& m) { return std::holds_alternative<ctl::Welcome>(m); })) {
      return failed("no welcome");
    }
    return true;
  }
  bool drop() {
    ++tally_.drops;
    c_.close();
    return connect();
  }

  bool submit(const std::string& id) {
    // Mostly short jobs; some outlive the orphan grace, so that cancels and orphan stops meet
    // running jobs.
    ctl::JobSubmit s = shell_job(id, rng_() % 10 == 0 ? "echo x; sleep 3" : "echo x; sleep 0.2");
    s.detach = rng_() % 4 == 0;
    ++tally_.submitted;
    if (!c_.send(s)) return failed("submit not sent");
    auto reply = next([&](const ctl::Control& m) {
      if (auto* a = std::get_if<ctl::JobAccepted>(&m)) return a->job_id == id;
      if (auto* r = std::get_if<ctl::JobRejected>(&m)) return r->job_id == id;
      return false;
    });
    if (!reply) return failed("no answer to job_submit " + id);
    if (auto* a = std::get_if<ctl::JobAccepted>(&*reply)) {
      ++tally_.accepted;
      tally_.accepted_job(*a);
    } else {
      ++tally_.rejected;
      const std::string& reason = std::get<ctl::JobRejected>(*reply).reason;
      // On a machine with many cores the clients can start jobs faster than the kernel's process
      // table (pid_max) holds them; the daemon then refuses the job with the spawn's EAGAIN,
      // which is the right answer. Those are counted apart; any other refusal is a fault.
      if (reason.starts_with("spawn failed: ") && reason.ends_with(std::strerror(EAGAIN))) {
        ++tally_.out_of_processes;
      } else {
        tally_.fault("job " + id + " refused: " + reason);
      }
    }
    return true;
  }

  void cancel() {
    auto id = tally_.some_job(rng_);
    if (!id) return;
    ctl::JobCancel cancel;
    cancel.job_id = *id;
    cancel.signal = ctl::CancelSignal::term;
    cancel.grace_ms = 100;
    ++tally_.cancels;
    c_.send(cancel);
  }

  bool attach() {
    auto id = tally_.some_job(rng_);
    if (!id) return true;
    ctl::JobAttach attach;
    attach.job_id = *id;
    ++tally_.attaches;
    if (!c_.send(attach)) return failed("attach not sent");
    auto reply = next([&](const ctl::Control& m) {
      if (auto* a = std::get_if<ctl::JobAttached>(&m)) return a->job_id == *id;
      if (auto* e = std::get_if<ctl::Error>(&m)) return e->job_id == *id;
      return false;
    });
    if (!reply) return failed("no answer to job_attach " + *id);
    if (std::holds_alternative<ctl::JobAttached>(*reply)) {
      ++tally_.attached;
    } else if (std::get<ctl::Error>(*reply).code == proto::error::MachineCode::unknown_job) {
      ++tally_.unknown;  // the janitor may have swept a finished job
    } else {
      tally_.fault("attach to " + *id + ": " + std::get<ctl::Error>(*reply).message);
    }
    return true;
  }

  void detach() {
    auto id = tally_.some_job(rng_);
    if (!id) return;
    ctl::JobDetach detach;
    detach.job_id = *id;
    ++tally_.detaches;
    c_.send(detach);
  }

  bool ping() {
    ctl::Ping ping;
    ping.nonce = ++nonce_;
    if (!c_.send(ping)) return failed("ping not sent");
    ++tally_.pings;
    auto pong = next([&](const ctl::Control& m) {
      auto* p = std::get_if<ctl::Pong>(&m);
      return p != nullptr && p->nonce == nonce_;
    });
    return pong ? true : failed("no pong");
  }

  /// The next message that `wanted` accepts; the others are looked at on the way (an error the
  /// client did not cause is a fault). Nothing when the connection ended or nothing came in time.
  template <class Wanted>
  std::optional<ctl::Control> next(Wanted wanted) {
    const auto deadline = Clock::now() + kAnswerLimit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = c_.recv(std::max(left, 1ms));
      if (!m) return std::nullopt;
      if (wanted(*m)) return m;
      if (std::holds_alternative<ctl::JobExit>(*m)) ++tally_.exits;
      if (auto* e = std::get_if<ctl::Error>(&*m)) {
        if (e->code != proto::error::MachineCode::unknown_job) {
          tally_.fault("connection " + std::to_string(index_) + " got error: " + e->message);
        }
      }
    }
    return std::nullopt;
  }

  bool failed(const std::string& what) {
    tally_.fault("connection " + std::to_string(index_) + ": " + what +
                 (c_.eof() ? " (closed by the daemon)" : ""));
    return false;
  }

  int index_;
  const Daemon& daemon_;
  Tally& tally_;
  std::mt19937 rng_;
  WireClient c_;
  std::uint64_t nonce_ = 0;
};

/// Ping round trips and heartbeat spacing on a connection of its own.
struct PingWatch {
  std::vector<std::chrono::milliseconds> round_trips;
  /// Answered after one heartbeat period plus the time the machine kept the daemon's busy
  /// threads and this pinger from a processor meanwhile (the kernel's run-queue waits): late by
  /// the daemon's own doing. On a machine busy with other builds the rest is the machine's.
  std::uint64_t late = 0;
  std::uint64_t excused = 0;     ///< later than one period, but no later than the machine made it
  std::uint64_t unanswered = 0;  ///< not answered at all within the answer limit
  std::uint64_t max_heartbeat_gap_ms = 0;

  void run(const Daemon& d, const std::atomic<bool>& stop) {
    WireClient c = WireClient::over_socket(d.socket());
    if (!c.send(hello("pinger@elsewhere")) || !c.recv_as<ctl::Welcome>()) {
      ++unanswered;
      return;
    }
    std::uint64_t nonce = 0, last_hb_ts = 0;
    while (!stop) {
      ctl::Ping ping;
      ping.nonce = ++nonce;
      const auto daemon_before = thread_scheds(d.pid());
      const auto self_before = thread_scheds(::getpid());
      const auto sent = Clock::now();
      if (!c.send(ping)) {
        ++unanswered;
        return;
      }
      bool answered = false;
      const auto by = std::chrono::steady_clock::now() + kAnswerLimit;
      while (auto m = c.recv_before(by)) {
        if (auto* hb = std::get_if<ctl::Heartbeat>(&*m)) {
          if (last_hb_ts != 0 && hb->ts_ms > last_hb_ts) {
            max_heartbeat_gap_ms = std::max(max_heartbeat_gap_ms, hb->ts_ms - last_hb_ts);
          }
          last_hb_ts = hb->ts_ms;
        }
        if (auto* p = std::get_if<ctl::Pong>(&*m); p != nullptr && p->nonce == nonce) {
          answered = true;
          break;
        }
      }
      if (!answered) {
        ++unanswered;
        return;
      }
      auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
      round_trips.push_back(rtt);
      if (rtt > kHeartbeatPeriod) {
        const auto self = ::gettid();
        auto self_after = thread_scheds(::getpid());
        std::map<pid_t, ThreadSched> mine_before, mine_after;
        if (self_before.count(self) && self_after.count(self)) {
          mine_before[self] = self_before.at(self);
          mine_after[self] = self_after.at(self);
        }
        const auto starved = mean_run_queue_wait(daemon_before, thread_scheds(d.pid())) +
                             mean_run_queue_wait(mine_before, mine_after);
        ++(rtt > kHeartbeatPeriod + starved ? late : excused);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::chrono::milliseconds percentile(double p) const {
    if (round_trips.empty()) return 0ms;
    auto sorted = round_trips;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
  }
};

/// The descriptors of `pid` and what they point at, one per line.
std::string fd_listing(pid_t pid) {
  std::string out;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out += e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

/// The descriptor count of the daemon once it stopped changing for a moment.
int settled_fd_count(const Daemon& d) {
  int count = d.open_fds();
  eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        int now = d.open_fds();
        std::swap(now, count);
        return now == count;
      },
      10s);
  return count;
}

TEST(ServeStress, FiftyChurningClientsLeaveNoProcessNoDescriptorAndPingsAnsweredInTime) {
  Subreaper adopt;
  ASSERT_TRUE(adopt.ok());
  TempDir home;
  // A short grace: jobs of dropped connections are stopped while the clients still churn.
  Daemon d(home.path(), {{"MEROVANE_ORPHAN_GRACE_MS", "500"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();

  // One job end to end first, so that what the daemon opens once (logs, the jobs directory) is
  // already open when the descriptors are counted.
  {
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(shell_job("warm-up", "echo warm")));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
    ASSERT_TRUE(c.find<ctl::JobExit>()) << d.log();
  }
  const int fds_at_start = settled_fd_count(d);
  ASSERT_GE(fds_at_start, 0) << "the daemon's descriptors cannot be counted";
  const std::string listing_at_start = fd_listing(d.pid());
  ASSERT_GT(fds_at_start, 0);

  // The same pings to an idle daemon on the same machine tell the daemon's own delay from the
  // machine's (a loaded machine delays every process).
  TempDir idle_home;
  Daemon idle(idle_home.path());
  ASSERT_TRUE(idle.wait_ready()) << idle.log();

  Tally tally;
  tally.home = home.path();
  PingWatch watch, idle_watch;
  std::atomic<bool> stop{false};
  const auto cpu_at_start = cpu_time(d.pid());
  ASSERT_TRUE(cpu_at_start) << "no processor time of the daemon";
  std::thread pinger([&] { watch.run(d, stop); });
  std::thread idle_pinger([&] { idle_watch.run(idle, stop); });
  const auto started = Clock::now();
  const auto until = started + stress_duration();
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] { Churn(i, d, tally).run(until); });
  }
  for (auto& t : clients) t.join();
  stop = true;
  pinger.join();
  idle_pinger.join();
  idle.stop();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const auto cpu_at_end = cpu_time(d.pid());
  ASSERT_TRUE(cpu_at_end) << "the daemon is gone\n" << d.log();
  const auto cpu = *cpu_at_end - *cpu_at_start;

  std::cerr << "stress: " << tally.submitted << " submitted, " << tally.accepted << " accepted, "
            << tally.rejected << " refused (" << tally.out_of_processes
            << " for want of a process slot of the machine), " << tally.cancels << " cancels, " << tally.attaches
            << " attaches (" << tally.attached << " attached, " << tally.unknown << " unknown), "
            << tally.detaches << " detaches, " << tally.drops << " drops, " << tally.exits
            << " job_exit seen, " << tally.pings << " pings\n"
            << "ping watch: " << watch.round_trips.size() << " round trips, median "
            << watch.percentile(0.5).count() << " ms, p99 " << watch.percentile(0.99).count()
            << " ms, max " << watch.percentile(1.0).count() << " ms, " << watch.late
            << " later than " << kHeartbeatPeriod.count() << " ms by the daemon's doing ("
            << watch.excused << " more only by the machine's), " << watch.unanswered
            << " unanswered; largest heartbeat gap " << watch.max_heartbeat_gap_ms << " ms\n"
            << "idle daemon beside it: median " << idle_watch.percentile(0.5).count()
            << " ms, max " << idle_watch.percentile(1.0).count() << " ms\n"
            << "daemon: " << cpu.count() << " ms of processor time in " << wall.count()
            << " ms\n";

  for (const auto& f : tally.faults) ADD_FAILURE() << f;
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_EQ(watch.unanswered, 0u);
  EXPECT_FALSE(watch.round_trips.empty());
  EXPECT_EQ(watch.late, 0u) << "pings answered later than one heartbeat period by the daemon's doing";

  // Every job ends: the short ones by themselves, the others by cancel or orphan stop.
  for (const GroupIdentity& g : tally.groups) {
    EXPECT_TRUE(eventually([&] { return group_gone(g); }, 30s))
        << "job group " << g.pgid << " (leader started at tick " << g.leader_start_ticks
        << ") is left";
  }
  std::optional<std::vector<ProcStat>> below;
  EXPECT_TRUE(eventually(
      [&] { return (below = descendants_of(d.pid())) && below->empty(); }, 30s))
      << (below ? std::to_string(below->size()) : "an unknown number of")
      << " processes below the daemon";
  // Whatever left the daemon's tree came to this process, the subreaper.
  EXPECT_TRUE(eventually(
      [&] {
        reap_ended_children_except(d.pid());
        auto mine = descendants_of(::getpid());
        return mine && std::all_of(mine->begin(), mine->end(),
                           [&](const ProcStat& p) { return p.pid == d.pid(); });
      },
      30s))
      << "processes of the jobs were left behind";
  {
    WireClient c = connect_ready(d);
    bool idle = false;
    for (int i = 0; i < 30 && !idle; ++i) {
      auto hb = c.recv_as<ctl::Heartbeat>();
      if (!hb) break;
      idle = hb->jobs_running == 0;
    }
    EXPECT_TRUE(idle) << "the daemon still counts running jobs";
  }
  int fds_at_end = d.open_fds();
  // -1, a count that could not be read, is no count at all.
  EXPECT_TRUE(eventually(
      [&] { return (fds_at_end = d.open_fds()) >= 0 && fds_at_end <= fds_at_start; }, 20s, 100ms))
      << "descriptors: " << fds_at_start << " at the start, " << fds_at_end << " at the end\n"
      << "at the start:\n" << listing_at_start << "at the end:\n" << fd_listing(d.pid());
  EXPECT_EQ(d.stop(), 0) << d.log();
}

}  // namespace
}  // namespace merovane::testing
