// A burst of short jobs against a daemon under a hard descriptor limit: six clients each keep
// sixty plain jobs in flight for some seconds. Then a clean SIGTERM and a fresh start: every exit
// a client was told attaches with that exit, no refused start left a directory, and the start
// does not take the clean stop for a death. The figures (told, refused, kept) are printed and
// recorded as test properties.
//
// MEROVANE_BURST_S sets how long the clients submit (8 s when unset); MEROVANE_BURST_NOFILE the
// daemon's descriptor limit (256 when unset).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using BurstClock = std::chrono::steady_clock;

constexpr int kBurstClients = 6;
constexpr std::size_t kInFlight = 60;

long burst_setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

/// What every client saw.
struct BurstTally {
  std::mutex mu;
  std::map<std::string, int> told;              ///< job id -> exit code told
  std::map<std::string, std::string> refused;   ///< job id -> reason
  std::vector<std::string> faults;

  void fault(std::string what) {
    std::lock_guard lock(mu);
    if (faults.size() < 20) faults.push_back(std::move(what));
  }
};

/// One client: keeps `kInFlight` jobs in flight until `until`, then waits for the last ones.
void burst_client(const Daemon& d, int n, BurstClock::time_point until, BurstTally& tally) {
  WireClient c = connect_ready(d, Ready::kClaimable, fmt::format("burst-{}@elsewhere", n));
  std::set<std::string> in_flight;
  std::map<std::string, int> told;
  std::map<std::string, std::string> refused;
  std::uint64_t next = 0;
  auto give_up_at = BurstClock::time_point::max();
  while (true) {
    const auto now = BurstClock::now();
    const bool submitting = now < until;
    if (!submitting && in_flight.empty()) break;
    if (!submitting && give_up_at == BurstClock::time_point::max()) give_up_at = now + 60s;
    if (now > give_up_at) {
      tally.fault(fmt::format("client {}: {} jobs never ended", n, in_flight.size()));
      break;
    }
    while (submitting && in_flight.size() < kInFlight) {
      const std::string id = fmt::format("b{}-{}", n, next);
      // Half of them end at once, half after a short sleep.
      ctl::JobSubmit submit = (next++ % 2 == 0) ? job(id, {"/bin/true"})
                                                : job(id, {"/bin/sleep", "0.05"});
      if (!c.send(submit)) {
        tally.fault(fmt::format("client {}: the connection closed", n));
        return;
      }
      in_flight.insert(id);
    }
    auto msg = c.recv(submitting ? 200ms : 2000ms);
    if (!msg) {
      if (c.eof()) {
        tally.fault(fmt::format("client {}: the daemon closed the connection", n));
        break;
      }
      continue;
    }
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      told[ex->job_id] = ex->status.code.value_or(-1);
      in_flight.erase(ex->job_id);
    } else if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) {
      refused[rej->job_id] = rej->reason;
      in_flight.erase(rej->job_id);
    } else if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id) {
      refused[*err->job_id] = err->message;
      in_flight.erase(*err->job_id);
    }
  }
  std::lock_guard lock(tally.mu);
  tally.told.insert(told.begin(), told.end());
  tally.refused.insert(refused.begin(), refused.end());
}

/// Attaches to each of `ids` on a fresh connection: the exit code each replays, or -1000 and the
/// error's text for one answered with an error.
std::map<std::string, std::string> attach_all(const Daemon& d, const std::vector<std::string>& ids) {
  WireClient c = connect_ready(d, Ready::kWelcomed, "checker@elsewhere");
  std::map<std::string, std::string> got;
  constexpr std::size_t kBatch = 100;
  for (std::size_t at = 0; at < ids.size(); at += kBatch) {
    const std::size_t end = std::min(ids.size(), at + kBatch);
    std::set<std::string> waiting;
    for (std::size_t i = at; i < end; ++i) {
      ctl::JobAttach attach;
      attach.job_id = ids[i];
      if (!c.send(attach)) return got;
      waiting.insert(ids[i]);
    }
    const auto deadline = BurstClock::now() + 60s;
    while (!waiting.empty()) {
      auto msg = c.recv_before(deadline);
      if (!msg) return got;
      if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && waiting.erase(ex->job_id) > 0) {
        got[ex->job_id] = fmt::format("exit {}", ex->status.code.value_or(-1));
      } else if (auto* err = std::get_if<ctl::Error>(&*msg);
                 err && err->job_id && waiting.erase(*err->job_id) > 0) {
        got[*err->job_id] = err->message;
      }
    }
  }
  return got;
}

TEST(BurstStress, EveryExitToldUnderTheDescriptorLimitIsKeptAcrossACleanRestart) {
  const auto duration = std::chrono::seconds(burst_setting("MEROVANE_BURST_S", 8));
  const long nofile = burst_setting("MEROVANE_BURST_NOFILE", 256);
  TempDir home;
  BurstTally tally;
  std::string first_log;
  {
    Daemon d(home.path(), {},
             {"/usr/bin/prlimit", fmt::format("--nofile={}:{}", nofile, nofile)});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    const auto until = BurstClock::now() + duration;
    std::vector<std::thread> clients;
    for (int n = 0; n < kBurstClients; ++n) {
      clients.emplace_back([&d, n, until, &tally] { burst_client(d, n, until, tally); });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(d.stop(), 0) << "a clean SIGTERM ends the daemon with status 0";
    first_log = d.log();
  }
  EXPECT_TRUE(tally.faults.empty()) << fmt::format("{}", fmt::join(tally.faults, "\n"));
  EXPECT_EQ(first_log.find("exit record write failed"), std::string::npos);
  EXPECT_EQ(first_log.find("start record write failed"), std::string::npos);

  // Refused starts left nothing behind.
  std::size_t refused_left = 0;
  std::map<std::string, std::size_t> refusal_kinds;
  for (const auto& [id, reason] : tally.refused) {
    if (fs::exists(fs::symlink_status(job_dir(home.path(), id)))) ++refused_left;
    refusal_kinds[reason.substr(0, reason.find(':'))]++;
  }
  EXPECT_EQ(refused_left, 0u) << "directories of refused starts left";

  Daemon again(home.path());
  ASSERT_TRUE(again.wait_ready()) << again.log();
  std::vector<std::string> told_ids;
  for (const auto& [id, code] : tally.told) told_ids.push_back(id);
  auto attached = attach_all(again, told_ids);
  std::size_t kept = 0;
  std::vector<std::string> lost;
  for (const auto& [id, code] : tally.told) {
    auto got = attached.find(id);
    const std::string want = fmt::format("exit {}", code);
    if (got != attached.end() && got->second == want) {
      ++kept;
    } else if (lost.size() < 10) {
      lost.push_back(id + ": " + (got == attached.end() ? "no answer" : got->second));
    }
  }
  const std::string again_log = again.log();
  EXPECT_EQ(again_log.find("previous daemon died under running jobs"), std::string::npos)
      << again_log.substr(0, 4000);

  std::string kinds;
  for (const auto& [kind, count] : refusal_kinds) kinds += fmt::format(" [{}: {}]", kind, count);
  std::printf("burst under %ld descriptors for %lds: told %zu, refused %zu%s, kept %zu\n", nofile,
              static_cast<long>(duration.count()), tally.told.size(), tally.refused.size(),
              kinds.c_str(), kept);
  ::testing::Test::RecordProperty("told", static_cast<int>(tally.told.size()));
  ::testing::Test::RecordProperty("refused", static_cast<int>(tally.refused.size()));
  ::testing::Test::RecordProperty("kept", static_cast<int>(kept));
  EXPECT_GT(tally.told.size(), 0u);
  EXPECT_EQ(kept, tally.told.size()) << fmt::format("{}", fmt::join(lost, "\n"));
}

}  // namespace
}  // namespace merovane::testing
