// Members racing one another on shared job ids against the real daemon, with a restart after
// every round. Three gated members submit plain jobs, jobs held in a probe and pool jobs that
// queue, cancel, attach and list the same few ids; after each round the daemon is killed (-9)
// or stopped with SIGTERM past its grace, and the jobs it left running are tried by the other
// members. Every way one member could reach another's job is counted as a crossing, and there
// must be none:
//   - one id accepted for two members, or queued for one while the table already ran it for
//     another;
//   - a job_exit or job_attached reaching a member for another's job, or a job ended by a
//     signal its owner never sent;
//   - a refusal naming the refused member itself, or a name that never held the id;
//   - a job listed twice (twice in one list, or both as a job and as a queued one);
//   - after a restart, a victim's id run by another member, or told to its owner as another's.
// The figures (messages, crossings, how long plain submissions waited for their answer) are
// printed; the waits are not asserted: other members' probes may hold what a start needs.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/git_world.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using agent::workspace::testing::git_in;
using agent::workspace::testing::q;
using agent::workspace::testing::sh;

constexpr int kRounds = 6;
constexpr auto kRoundLength = 3s;
constexpr int kIdsPerRound = 6;
constexpr const char* kPool = "p";
/// At most this many of a life's running jobs are tried after its restart.
constexpr std::size_t kVictimsTried = 3;

struct RacingMember {
  std::string name;
  std::string client;
  std::string air;
};
const std::vector<RacingMember> kMembers = {
    {"alice", "alice@laptop", "a1a1a1a1"},
    {"bob", "bob@desk", "b2b2b2b2"},
    {"carol", "carol@tower", "c3c3c3c3"},
};

/// How a refusal names member `m`'s job: by the member, whatever client id it claims.
std::string refusal_name(int m) { return "member " + kMembers[m].name; }

/// The owner a refusal names: the text between "belongs to " and " - "; none without one.
std::optional<std::string> named_owner(const std::string& text) {
  const std::string lead = "belongs to ";
  const std::size_t at = text.find(lead);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + lead.size();
  const std::size_t end = text.find(" - ", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

/// The first answer about `id` on `c`: a job_accepted, job_attached, job_rejected or error.
std::optional<ctl::Control> answer_about(WireClient& c, const std::string& id) {
  const auto by = std::chrono::steady_clock::now() + 20s;
  while (auto m = c.recv_before(by)) {
    if (auto* a = std::get_if<ctl::JobAccepted>(&*m); a && a->job_id == id) return m;
    if (auto* a = std::get_if<ctl::JobAttached>(&*m); a && a->job_id == id) return m;
    if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) return m;
    if (auto* e = std::get_if<ctl::Error>(&*m); e && e->job_id == id) return m;
  }
  return std::nullopt;
}

/// A refusal's text: a job_rejected's reason or an error's message; empty for anything else.
std::string refusal_of(const std::optional<ctl::Control>& m) {
  if (!m) return {};
  if (auto* r = std::get_if<ctl::JobRejected>(&*m)) return r->reason;
  if (auto* e = std::get_if<ctl::Error>(&*m)) return e->message;
  return {};
}

/// What one daemon's life saw, shared by the members' threads; judged after each round.
struct RaceLog {
  std::mutex mu;
  std::map<std::string, std::set<int>> accepted;  ///< id: members it was accepted for
  std::map<std::string, std::set<int>> queued;    ///< id: members it was queued for
  /// id: members that submitted it. A start under way belongs to its member from its admission
  /// to its answer (a cancel from another is refused naming it), and the racers cannot see when
  /// the admission came: a member that asked for an id may be named for it.
  std::map<std::string, std::set<int>> submitted;
  std::set<std::pair<int, std::string>> cancelled;  ///< (member, id) cancels sent
  std::set<std::string> long_jobs;  ///< ids accepted as jobs that run past the round
  /// (member, id, signalled) of every job_exit a member received.
  std::vector<std::tuple<int, std::string, bool>> exits;
  std::vector<std::pair<int, std::string>> attached;  ///< (member, id) attaches granted
  /// (refused member, id, the named owner, the text) of every refusal that names one.
  std::vector<std::tuple<int, std::string, std::string, std::string>> refusals;
  std::vector<std::string> crossings;  ///< in words
  std::atomic<std::uint64_t> messages{0};
  std::vector<std::uint64_t> plain_answer_ms;

  void cross(std::string what) {
    std::lock_guard lock(mu);
    crossings.push_back(std::move(what));
  }
};

/// One member's connection for a round: its requests, and what it makes of the answers.
class Racer {
 public:
  Racer(int me, const fs::path& home, RaceLog& log, int round, unsigned seed)
      : me_(me), log_(log), round_(round), rng_(seed) {
    c_ = WireClient::through_gate(home, kMembers[me].name);
    greet_ready(c_, hello(kMembers[me].client, kMembers[me].air), Ready::kWelcomed);
  }

  void run(Clock::time_point until) {
    // The member's own long job, which it never cancels: the others aim at it too, and it is
    // still running when the round's restart comes.
    submit(job(keeper(me_), {"/bin/sleep", "30"}), true);
    while (Clock::now() < until) {
      step();
      settle();
    }
  }

 private:
  std::string keeper(int member) const {
    return "r" + std::to_string(round_) + "-keep-" + kMembers[member].name;
  }
  /// One of the round's shared ids, or one of the members' own long jobs.
  std::string pick_id() {
    const unsigned n = rng_() % (kIdsPerRound + kMembers.size());
    if (n >= kIdsPerRound) return keeper(static_cast<int>(n - kIdsPerRound));
    return "r" + std::to_string(round_) + "-" + std::to_string(n);
  }

  void step() {
    const std::string id = pick_id();
    const unsigned roll = rng_() % 100;
    if (roll < 25) {
      submit(job(id, {"/bin/sleep", "0.2"}), true);
    } else if (roll < 35) {
      submit(job(id, {"/bin/sleep", "30"}), true);
    } else if (roll < 45) {
      // Held in its check for a second, past its admission.
      ctl::JobSubmit held = job(id, {"/bin/sleep", "30"});
      held.tool_requires = {"probe:sleep 1"};
      submit(std::move(held), false);
    } else if (roll < 60) {
      ctl::JobSubmit pooled = shell_job(id, "sleep 0.2");
      pooled.cwd = std::string("@ws:") + kPool + ":";
      submit(std::move(pooled), false);
    } else if (roll < 80) {
      if (id == keeper(me_)) return;
      {
        std::lock_guard lock(log_.mu);
        log_.cancelled.insert({me_, id});
      }
      ctl::JobCancel cancel;
      cancel.job_id = id;
      cancel.signal = ctl::CancelSignal::kill;
      EXPECT_TRUE(c_.send(cancel));
    } else if (roll < 90) {
      ctl::JobAttach attach;
      attach.job_id = id;
      EXPECT_TRUE(c_.send(attach));
    } else {
      EXPECT_TRUE(c_.send(ctl::JobList{}));
    }
  }

  void submit(ctl::JobSubmit s, bool plain) {
    if (plain) sent_at_[s.job_id] = Clock::now();
    submits_[s.job_id] = s;
    // The table knew the id for another member before this was sent: it must never be queued.
    {
      std::lock_guard lock(log_.mu);
      auto it = log_.accepted.find(s.job_id);
      known_to_other_[s.job_id] =
          it != log_.accepted.end() && std::any_of(it->second.begin(), it->second.end(),
                                                   [&](int m) { return m != me_; });
    }
    {
      std::lock_guard lock(log_.mu);
      log_.submitted[s.job_id].insert(me_);
    }
    EXPECT_TRUE(c_.send(s));
  }

  /// A ping, then every message up to its pong: what this member sent so far is answered.
  void settle() {
    ctl::Ping ping;
    ping.nonce = ++nonce_;
    if (!c_.send(ping)) {
      log_.cross("member " + kMembers[me_].name + " lost its connection");
      return;
    }
    const auto deadline = Clock::now() + 60s;
    while (auto m = c_.recv_before(deadline)) {
      ++log_.messages;
      if (auto* pong = std::get_if<ctl::Pong>(&*m); pong && pong->nonce == nonce_) return;
      take(*m);
    }
    ADD_FAILURE() << kMembers[me_].name << " had no pong within 60 s";
  }

  void answered(const std::string& id) {
    auto it = sent_at_.find(id);
    if (it == sent_at_.end()) return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second);
    sent_at_.erase(it);
    std::lock_guard lock(log_.mu);
    log_.plain_answer_ms.push_back(static_cast<std::uint64_t>(waited.count()));
  }

  void take(const ctl::Control& m) {
    const std::string& who = kMembers[me_].name;
    if (auto* acc = std::get_if<ctl::JobAccepted>(&m)) {
      answered(acc->job_id);
      auto sent = submits_.find(acc->job_id);
      const bool long_job = sent != submits_.end() && sent->second.argv.size() == 2 &&
                            sent->second.argv[1] == "30";
      std::lock_guard lock(log_.mu);
      log_.accepted[acc->job_id].insert(me_);
      if (long_job) log_.long_jobs.insert(acc->job_id);
    } else if (auto* qd = std::get_if<ctl::JobQueued>(&m)) {
      if (known_to_other_[qd->job_id]) {
        log_.cross(qd->job_id + " queued for " + who + " while it ran for another member");
      }
      std::lock_guard lock(log_.mu);
      log_.queued[qd->job_id].insert(me_);
    } else if (auto* dq = std::get_if<ctl::JobDequeued>(&m)) {
      // The pool is held for this member now: the same submission again starts it.
      auto it = submits_.find(dq->job_id);
      if (it != submits_.end()) submit(it->second, false);
    } else if (auto* rej = std::get_if<ctl::JobRejected>(&m)) {
      answered(rej->job_id);
      note_refusal(rej->job_id, rej->reason);
    } else if (auto* err = std::get_if<ctl::Error>(&m)) {
      if (err->job_id) note_refusal(*err->job_id, err->message);
    } else if (auto* att = std::get_if<ctl::JobAttached>(&m)) {
      std::lock_guard lock(log_.mu);
      log_.attached.emplace_back(me_, att->job_id);
    } else if (auto* ex = std::get_if<ctl::JobExit>(&m)) {
      std::lock_guard lock(log_.mu);
      log_.exits.emplace_back(me_, ex->job_id, ex->status.signal.has_value());
    } else if (auto* listed = std::get_if<ctl::JobListed>(&m)) {
      check_list(*listed);
    }
  }

  void note_refusal(const std::string& id, const std::string& text) {
    std::optional<std::string> owner = named_owner(text);
    if (!owner) return;
    if (*owner == refusal_name(me_)) {
      log_.cross(id + ": " + kMembers[me_].name + " refused by its own name: " + text);
    }
    std::lock_guard lock(log_.mu);
    log_.refusals.emplace_back(me_, id, *owner, text);
  }

  void check_list(const ctl::JobListed& listed) {
    std::map<std::string, int> seen;
    for (const auto& row : listed.jobs) ++seen[row.job_id];
    for (const auto& row : listed.queued) ++seen[row.job_id];
    for (const auto& [id, n] : seen) {
      if (n > 1) log_.cross(id + " listed " + std::to_string(n) + " times");
    }
  }

  int me_;
  RaceLog& log_;
  int round_;
  std::mt19937 rng_;
  WireClient c_;
  std::uint64_t nonce_ = 0;
  std::map<std::string, Clock::time_point> sent_at_;
  std::map<std::string, ctl::JobSubmit> submits_;
  std::map<std::string, bool> known_to_other_;
};

/// The judgements that need the whole round: owners are known only once every answer is in.
void judge_round(RaceLog& log) {
  std::lock_guard lock(log.mu);
  auto owner_of = [&](const std::string& id) -> std::optional<int> {
    auto it = log.accepted.find(id);
    if (it == log.accepted.end() || it->second.size() != 1) return std::nullopt;
    return *it->second.begin();
  };
  for (const auto& [id, members] : log.accepted) {
    if (members.size() > 1) log.crossings.push_back(id + " accepted for several members");
  }
  for (const auto& [m, id, signalled] : log.exits) {
    const std::optional<int> owner = owner_of(id);
    if (owner != m) {
      log.crossings.push_back(id + ": job_exit reached " + kMembers[m].name);
    } else if (signalled && !log.cancelled.contains({m, id})) {
      log.crossings.push_back(id + " ended by a signal its owner never sent");
    }
  }
  for (const auto& [m, id] : log.attached) {
    if (owner_of(id) != m) log.crossings.push_back(id + " attached by " + kMembers[m].name);
  }
  for (const auto& [m, id, named, text] : log.refusals) {
    bool holder = false;
    for (const auto* held : {&log.accepted, &log.queued, &log.submitted}) {
      auto it = held->find(id);
      if (it == held->end()) continue;
      for (int h : it->second) holder = holder || refusal_name(h) == named;
    }
    if (!holder) {
      log.crossings.push_back(id + ": refusal to " + kMembers[m].name + " names " + named +
                              ", who never asked for it: " + text);
    }
  }
}

class MembersStress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const RacingMember& m : kMembers) {
      ASSERT_EQ(run({MEROVANED_PATH, "roster", "add=" + m.name + ":" + m.air},
                    {{"MEROVANE_HOME", home_.path().string()}})
                    .status,
                0);
    }
    start();
    sync_pool();
  }
  void start() {
    daemon_ = std::make_unique<Daemon>(home_.path(), EnvOverrides{{"MEROVANE_EXIT_GRACE_S", "1"}});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  void restart(bool kill9) {
    daemon_->end(kill9);
    start();
  }
  /// The pool the members' pool jobs run in, synced once as a client syncs it.
  void sync_pool() {
    WireClient c = connect_ready(*daemon_, Ready::kWelcomed, "owner@mac");
    ctl::WorkspaceInit init;
    init.repo = kPool;
    ASSERT_TRUE(c.send(init));
    auto ready = c.find<ctl::WorkspaceReady>(60s);
    ASSERT_TRUE(ready) << daemon_->log();
    const fs::path dev = tools_.path() / "dev";
    write_text(dev / "README", "hello\n");
    git_in(dev, "init -q");
    git_in(dev, "add -A");
    git_in(dev, "commit -q -m first");
    ctl::WorkspaceApply apply;
    apply.repo = kPool;
    const std::string head = git_in(dev, "rev-parse HEAD");
    apply.head_oid = head;
    apply.tree_oid = git_in(dev, "rev-parse HEAD^{tree}");
    apply.commit_oid = head;
    apply.client_ts_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    git_in(dev, "push -q -f " + q(ready->bare_path) + " HEAD:refs/merovane/incoming/" + head);
    ASSERT_TRUE(c.send(apply));
    ASSERT_TRUE(c.find<ctl::WorkspaceApplied>(60s)) << daemon_->log();
  }

  /// The jobs of the last life that were running when it ended, with their owners.
  static std::vector<std::pair<std::string, int>> left_running(RaceLog& log) {
    std::lock_guard lock(log.mu);
    std::set<std::string> ended;
    for (const auto& [m, id, signalled] : log.exits) ended.insert(id);
    std::vector<std::pair<std::string, int>> running;
    for (const auto& [id, members] : log.accepted) {
      const int owner = *members.begin();
      if (members.size() == 1 && log.long_jobs.contains(id) && !ended.contains(id) &&
          !log.cancelled.contains({owner, id}) && running.size() < kVictimsTried) {
        running.emplace_back(id, owner);
      }
    }
    return running;
  }

  /// After a restart: another member's submission of a victim is refused by its owner's name,
  /// and its owner hears the restart story (or, after a stop past its grace, that the stop
  /// ended it).
  void try_victims(const std::vector<std::pair<std::string, int>>& victims,
                   std::vector<std::string>& crossings, std::uint64_t& tried) {
    for (const auto& [id, owner] : victims) {
      const int other = (owner + 1) % static_cast<int>(kMembers.size());
      WireClient thief = gated(other);
      ASSERT_TRUE(thief.send(job(id, {"/bin/echo", "taken"})));
      const std::string refused = refusal_of(answer_about(thief, id));
      if (named_owner(refused) != refusal_name(owner)) {
        crossings.push_back(id + ": a victim of " + kMembers[owner].name + " was taken by " +
                            kMembers[other].name + " (" + refused + ")");
      }
      WireClient own = gated(owner);
      ctl::JobAttach attach;
      attach.job_id = id;
      ASSERT_TRUE(own.send(attach));
      const std::string told = refusal_of(answer_about(own, id));
      // Killed, its daemon died under it; stopped past its grace, the stop ended it.
      if (told.find("died with a worker restart") == std::string::npos &&
          told.find("was still running when the worker stopped") == std::string::npos) {
        crossings.push_back(id + ": its owner " + kMembers[owner].name + " was told \"" + told +
                            "\"");
      }
      ++tried;
    }
  }
  WireClient gated(int m) {
    WireClient c = WireClient::through_gate(home_.path(), kMembers[m].name);
    greet_ready(c, hello(kMembers[m].client, kMembers[m].air), Ready::kWelcomed);
    return c;
  }

  Subreaper subreaper_;
  TempDir home_;
  TempDir tools_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(MembersStress, MembersRacingOnSharedIdsAcrossRestartsNeverCross) {
  std::vector<std::string> crossings;
  std::uint64_t messages = 0, victims_tried = 0;
  std::vector<std::uint64_t> waits;
  for (int round = 1; round <= kRounds; ++round) {
    RaceLog log;
    {
      std::vector<std::unique_ptr<Racer>> racers;
      for (int m = 0; m < static_cast<int>(kMembers.size()); ++m) {
        racers.push_back(std::make_unique<Racer>(m, home_.path(), log, round,
                                                 static_cast<unsigned>(round * 31 + m)));
      }
      const auto until = Clock::now() + kRoundLength;
      std::vector<std::thread> threads;
      for (auto& r : racers) threads.emplace_back([&r, until] { r->run(until); });
      for (auto& t : threads) t.join();
    }
    judge_round(log);
    const auto victims = left_running(log);
    restart(round % 2 == 1);
    try_victims(victims, log.crossings, victims_tried);
    messages += log.messages;
    crossings.insert(crossings.end(), log.crossings.begin(), log.crossings.end());
    waits.insert(waits.end(), log.plain_answer_ms.begin(), log.plain_answer_ms.end());
  }
  std::sort(waits.begin(), waits.end());
  const std::uint64_t max_wait = waits.empty() ? 0 : waits.back();
  const std::uint64_t p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  const auto over_1s = std::count_if(waits.begin(), waits.end(), [](auto w) { return w > 1000; });
  std::printf(
      "members stress: %d rounds, %llu messages, %zu plain submissions (answered in max %llu ms, "
      "p99 %llu ms, %lld over 1 s), %llu restart victims tried, %zu crossings\n",
      kRounds, static_cast<unsigned long long>(messages), waits.size(),
      static_cast<unsigned long long>(max_wait), static_cast<unsigned long long>(p99),
      static_cast<long long>(over_1s), static_cast<unsigned long long>(victims_tried),
      crossings.size());
  RecordProperty("crossings", static_cast<int>(crossings.size()));
  RecordProperty("plain_answer_max_ms", static_cast<int>(max_wait));
  for (const std::string& c : crossings) ADD_FAILURE() << c;
  EXPECT_GT(messages, 0u);
  EXPECT_GT(victims_tried, 0u);
}

}  // namespace
}  // namespace merovane::testing
