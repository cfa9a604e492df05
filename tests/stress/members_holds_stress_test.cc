// The owner and gated members crossing on job ids and on the worker's admission, against the
// real daemon with restarts (SIGTERM and kill -9). In each cycle every member runs a job under a
// claimed client id (a bare id, the owner's host, the owner's own client and air ids) and the
// owner submits and cancels the same id; then members and owner clients stack pauses (through the
// relay and through the gate) and drains and open them in random order, beside the machine's own
// pause; the machine's resume ends the cycle. A model of who holds what judges every answer:
//   - a member's pid, output or exit reaching the owner, or the owner's cancel ending a member's
//     job, is a crossing;
//   - an open answered "changed" while another holder's pause or drain (or the machine's pause)
//     is in force, or a refusal that names someone who holds nothing, is a wrong lift;
//   - status naming other pause holders than the model is a wrong lift too.
// The length is MEROVANE_STRESS_S seconds (20 by default); the figures are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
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
using HoldClock = std::chrono::steady_clock;

const std::vector<std::string> kHoldMembers = {"alice", "bob", "carol"};
constexpr const char* kOwnerClient = "owner@box";
constexpr const char* kOwnerAir = "0d0d0d0d";

std::chrono::seconds racer_length() {
  const char* text = std::getenv("MEROVANE_STRESS_S");
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long s = std::strtol(text, &end, 10);
    if (*end == '\0' && s > 0) return std::chrono::seconds(s);
  }
  return 20s;
}

/// Who asks: a gated member, or a client of the owner under the name it gives.
struct Asker {
  std::string holder;  ///< how the daemon names it as a holder
  std::optional<std::string> member;
  std::string client;
};

struct HoldFigures {
  std::uint64_t cycles = 0, connections = 0, member_jobs = 0, owner_submissions = 0,
                owner_refused = 0, owner_own_runs = 0, owner_cancels_refused = 0, pauses = 0,
                gate_pauses = 0, drains = 0, opens = 0, opens_refused = 0, machine_pauses = 0,
                resumes = 0, status_checks = 0, restarts = 0, kills = 0;
  std::vector<std::string> crossings;
  std::vector<std::string> wrong_lifts;
};

class MembersHoldsStress : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kHoldMembers.size(); ++i) {
      ASSERT_EQ(run({MEROVANED_PATH, "roster",
                     "add=" + kHoldMembers[i] + ":" + std::string(8, static_cast<char>('a' + i))},
                    env())
                    .status,
                0);
    }
    start();
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"MEROVANE_HOME", home_.path().string()}};
  }
  void start() {
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  WireClient connect(const Asker& a, Ready ready, std::optional<std::string> air = std::nullopt) {
    ++fig_.connections;
    WireClient c = a.member ? WireClient::through_gate(home_.path(), *a.member)
                            : WireClient::over_socket(daemon_->socket());
    greet_ready(c, hello(a.client, std::move(air)), ready);
    return c;
  }
  std::string admission(const Asker& a, ctl::Admission mode) {
    WireClient c = connect(a, Ready::kWelcomed);
    ctl::SetAdmission req;
    req.mode = mode;
    req.reason = "racer";
    EXPECT_TRUE(c.send(req));
    const auto by = std::chrono::steady_clock::now() + 20s;
    while (auto m = c.recv_before(by)) {
      if (std::holds_alternative<ctl::AdmissionChanged>(*m)) return "changed";
      if (auto* e = std::get_if<ctl::Error>(&*m)) return e->message;
    }
    return "no answer";
  }
  /// The pause holders status names.
  std::set<std::string> paused_by() {
    const std::string line = run({MEROVANED_PATH, "status", "--porcelain"}, env()).out;
    const std::size_t at = line.find(" paused_by=");
    std::set<std::string> names;
    if (at == std::string::npos) return {"<no field>"};
    std::string list = line.substr(at + 11);
    list = list.substr(0, list.find(" snapshot_age="));
    if (list == "-") return names;
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');) names.insert(n);
    return names;
  }

  /// Each member runs a job under a claim; the owner's submission and cancel of its id never
  /// reach it.
  void job_round(std::mt19937& rng) {
    const Asker owner{kOwnerClient, std::nullopt, kOwnerClient};
    for (std::size_t m = 0; m < kHoldMembers.size(); ++m) {
      const std::string& name = kHoldMembers[m];
      const std::string claims[] = {"ci-runner", name + "@box", kOwnerClient};
      const std::size_t k = rng() % 4;
      const Asker member{"member " + name, name, k < 3 ? claims[k] : std::string(kOwnerClient)};
      WireClient mc = connect(member, Ready::kClaimable,
                              k == 3 ? std::optional<std::string>(kOwnerAir) : std::nullopt);
      const std::string id = "c" + std::to_string(fig_.cycles) + "-" + name;
      ASSERT_TRUE(mc.send(shell_job(id, "echo out-" + name + "; sleep 0.3")));
      auto mine = mc.find<ctl::JobAccepted>();
      ASSERT_TRUE(mine) << daemon_->log();
      ++fig_.member_jobs;
      WireClient oc = connect(owner, Ready::kClaimable, std::string(kOwnerAir));
      ASSERT_TRUE(oc.send(job(id, {"/bin/echo", "owners"})));
      ++fig_.owner_submissions;
      ctl::JobCancel cancel;
      cancel.job_id = id;
      cancel.signal = ctl::CancelSignal::kill;
      ASSERT_TRUE(oc.send(cancel));
      bool answered = false, cancel_refused = false;
      std::vector<std::uint8_t> owner_lanes;
      const auto by = std::chrono::steady_clock::now() + 20s;
      while (auto msg = oc.recv_before(by)) {
        if (auto* acc = std::get_if<ctl::JobAccepted>(&*msg); acc && acc->job_id == id) {
          answered = true;
          owner_lanes = {acc->out_lane, acc->err_lane};
          if (acc->pid == mine->pid) fig_.crossings.push_back(id + ": the owner got its pid");
        }
        if (auto* rej = std::get_if<ctl::JobRejected>(&*msg); rej && rej->job_id == id) {
          if (!answered) {
            answered = true;
            ++fig_.owner_refused;
            if (rej->reason.find("belongs to member " + name) == std::string::npos) {
              fig_.crossings.push_back(id + ": refused as \"" + rej->reason + "\"");
            }
          } else {
            cancel_refused = true;
          }
        }
        if (answered && cancel_refused) break;
        if (answered && !cancel_refused && std::holds_alternative<ctl::JobExit>(*msg)) break;
      }
      if (cancel_refused) ++fig_.owner_cancels_refused;
      else fig_.crossings.push_back(id + ": the owner's cancel was not refused");
      // The member's job ends as it would have: its own exit, status 0.
      auto exit = mc.find<ctl::JobExit>(30s);
      if (!exit || exit->status.code != 0 || exit->status.signal) {
        fig_.crossings.push_back(id + ": the member's job was ended");
      }
      for (std::uint8_t lane : owner_lanes) {
        if (oc.lane(lane).find("out-" + name) != std::string::npos) {
          fig_.crossings.push_back(id + ": the member's output reached the owner");
        }
      }
      // Once it is gone, the owner's submission of the id is never answered with its run.
      oc.clear_lanes();
      ASSERT_TRUE(oc.send(job(id, {"/bin/echo", "owners"})));
      ++fig_.owner_submissions;
      const auto rerun_by = std::chrono::steady_clock::now() + 20s;
      while (auto msg = oc.recv_before(rerun_by)) {
        if (auto* acc = std::get_if<ctl::JobAccepted>(&*msg); acc && acc->job_id == id) {
          if (acc->pid == mine->pid) fig_.crossings.push_back(id + ": the owner got its old pid");
          ++fig_.owner_own_runs;
          owner_lanes = {acc->out_lane, acc->err_lane};
          oc.find<ctl::JobExit>(30s);
          break;
        }
        if (auto* rej = std::get_if<ctl::JobRejected>(&*msg); rej && rej->job_id == id) {
          ++fig_.owner_refused;
          break;
        }
      }
      for (std::uint8_t lane : owner_lanes) {
        if (oc.lane(lane).find("out-" + name) != std::string::npos) {
          fig_.crossings.push_back(id + ": the member's output reached the owner later");
        }
      }
    }
  }

  /// Random pauses, drains and opens against the model, then the machine's resume.
  void hold_round(std::mt19937& rng) {
    std::vector<Asker> askers;
    for (const std::string& m : kHoldMembers) {
      const std::string claims[] = {"ci-runner", m + "@box", kOwnerClient};
      askers.push_back({"member " + m, m, claims[rng() % 3]});
    }
    askers.push_back({kOwnerClient, std::nullopt, kOwnerClient});
    askers.push_back({"client Member bob", std::nullopt, "Member bob"});
    std::vector<std::string> pauses, drains;  // in the order they were set
    bool machine = false;
    const auto drop = [](std::vector<std::string>& v, const std::string& h) {
      v.erase(std::remove(v.begin(), v.end(), h), v.end());
    };
    const auto put = [&](std::vector<std::string>& v, const std::string& h) {
      drop(v, h);
      v.push_back(h);
    };
    for (int op = 0; op < 12; ++op) {
      const Asker& a = askers[rng() % askers.size()];
      const unsigned kind = rng() % 10;
      if (kind < 3) {
        EXPECT_EQ(admission(a, ctl::Admission::paused), "changed");
        put(pauses, a.holder);
        ++fig_.pauses;
      } else if (kind < 5) {
        EXPECT_EQ(admission(a, ctl::Admission::drain), "changed");
        put(drains, a.holder);
        ++fig_.drains;
      } else if (kind == 5 && a.member) {
        const RunResult r = run({MEROVANED_PATH, "gate", "--member", *a.member},
                                {{"MEROVANE_HOME", home_.path().string()},
                                 {"SSH_ORIGINAL_COMMAND", "merovaned pause 1h"}});
        EXPECT_EQ(r.status, 0) << r.err;
        put(pauses, a.holder);
        ++fig_.gate_pauses;
      } else if (kind == 6) {
        ASSERT_EQ(run({MEROVANED_PATH, "pause"}, env()).status, 0);
        machine = true;
        ++fig_.machine_pauses;
      } else {
        drop(pauses, a.holder);
        drop(drains, a.holder);
        std::vector<std::string> others = drains;
        for (const std::string& p : pauses) {
          if (std::find(others.begin(), others.end(), p) == others.end()) others.push_back(p);
        }
        const std::string answer = admission(a, ctl::Admission::open);
        ++fig_.opens;
        std::string want = "changed";
        if (!others.empty()) {
          std::string named;
          for (const std::string& o : others) named += (named.empty() ? "" : ", ") + o;
          want = "this was set by " + named +
                 " - it lifts from their machine, when their update ends, or at this box";
        } else if (machine) {
          want = "the pause was set AT this box - resume it there (this machine's veto is "
                 "absolute)";
        }
        if (answer != "changed") ++fig_.opens_refused;
        if (answer != want) {
          fig_.wrong_lifts.push_back(a.holder + "'s open: \"" + answer + "\", the model: \"" +
                                     want + "\"");
        }
      }
      if (op % 3 == 2) {
        ++fig_.status_checks;
        const std::set<std::string> want(pauses.begin(), pauses.end());
        if (paused_by() != want) {
          fig_.wrong_lifts.push_back("status names other pause holders than the model");
        }
      }
    }
    const RunResult resumed = run({MEROVANED_PATH, "resume"}, env());
    EXPECT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    ++fig_.resumes;
    if (!paused_by().empty()) fig_.wrong_lifts.push_back("the machine's resume left a pause");
  }

  void restart(bool kill9) {
    daemon_->end(kill9);
    ++(kill9 ? fig_.kills : fig_.restarts);
    start();
  }

  Subreaper subreaper_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
  HoldFigures fig_;
};

TEST_F(MembersHoldsStress, TheOwnerAndMembersNeverCrossOnJobsOrHolds) {
  std::mt19937 rng(20261218);
  const auto until = HoldClock::now() + racer_length();
  while (HoldClock::now() < until && !HasFatalFailure()) {
    ++fig_.cycles;
    job_round(rng);
    if (HasFatalFailure()) break;
    hold_round(rng);
    if (fig_.cycles % 3 == 0) restart(fig_.cycles % 6 == 0);
  }
  std::printf(
      "members holds stress: %llu cycles, %llu connections, %llu member jobs, %llu owner "
      "submissions of their ids (%llu refused, %llu own runs after the member's ended), %llu "
      "owner cancels refused, %llu pauses, %llu gate pauses, %llu drains, %llu opens (%llu "
      "refused), %llu machine pauses, %llu resumes, %llu status checks, %llu SIGTERM restarts, "
      "%llu kill -9 restarts; %zu crossings, %zu wrong lifts\n",
      static_cast<unsigned long long>(fig_.cycles),
      static_cast<unsigned long long>(fig_.connections),
      static_cast<unsigned long long>(fig_.member_jobs),
      static_cast<unsigned long long>(fig_.owner_submissions),
      static_cast<unsigned long long>(fig_.owner_refused),
      static_cast<unsigned long long>(fig_.owner_own_runs),
      static_cast<unsigned long long>(fig_.owner_cancels_refused),
      static_cast<unsigned long long>(fig_.pauses),
      static_cast<unsigned long long>(fig_.gate_pauses),
      static_cast<unsigned long long>(fig_.drains), static_cast<unsigned long long>(fig_.opens),
      static_cast<unsigned long long>(fig_.opens_refused),
      static_cast<unsigned long long>(fig_.machine_pauses),
      static_cast<unsigned long long>(fig_.resumes),
      static_cast<unsigned long long>(fig_.status_checks),
      static_cast<unsigned long long>(fig_.restarts),
      static_cast<unsigned long long>(fig_.kills), fig_.crossings.size(),
      fig_.wrong_lifts.size());
  for (const std::string& c : fig_.crossings) ADD_FAILURE() << "crossing: " << c;
  for (const std::string& w : fig_.wrong_lifts) ADD_FAILURE() << "wrong lift: " << w;
  EXPECT_GT(fig_.member_jobs, 0u);
  EXPECT_GT(fig_.opens, 0u);
}

}  // namespace
}  // namespace merovane::testing
