// A stop that meets submissions under way: every submission past its admission is answered
// (its job's exit, or a refusal having run nothing) before the daemon ends, no job directory is
// left half made, and the next start tells no death after a clean stop.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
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
  while (auto m = c.recv(30s)) {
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
  // Each round: a fresh daemon on the same home, a few plain submissions at once, SIGTERM 0 to 30
  // ms after them. Every submission must hear its job's exit or the restarting refusal; a refused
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
  for (int round = 0; round <= kRounds; ++round) {
    Daemon d(home.path(), short_heartbeats());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    if (round > 0) {
      // The daemon of the round before ended cleanly: its leftovers are no victims.
      WireClient c = connect_ready(d, Ready::kWelcomed);
      const std::string log = d.log();
      if (log.find("died") != std::string::npos) {
        faults.push_back(fmt::format("round {}: the next start told a death:\n{}", round, log));
      }
    }
    if (round == kRounds) break;
    std::vector<WireClient> clients;
    for (int k = 0; k < kClients; ++k) clients.push_back(connect_ready(d));
    std::vector<std::string> ids;
    for (int k = 0; k < kClients; ++k) {
      ids.push_back(fmt::format("r{}c{}", round, k));
      ASSERT_TRUE(clients[static_cast<std::size_t>(k)].send(
          shell_job(ids.back(), "echo ran > " + (marks.path() / ids.back()).string())));
    }
    // The stop lands at a different step of the submissions each round.
    std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 31));
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    for (int k = 0; k < kClients; ++k) {
      std::string reason;
      const Heard h = answer_of(clients[static_cast<std::size_t>(k)], ids[static_cast<std::size_t>(k)], &reason);
      ++tally[h];
      if (h == Heard::refused_restarting) refused_ids.push_back(ids[static_cast<std::size_t>(k)]);
      if (h != Heard::job_exit && h != Heard::refused_restarting) {
        faults.push_back(fmt::format("round {}: {} heard {} {}", round, ids[static_cast<std::size_t>(k)],
                                     heard_word(h), reason));
      }
    }
    EXPECT_EQ(d.exit_status(), 0) << d.log();
    for (const std::string& half : dirs_without_meta(home.path())) {
      faults.push_back(fmt::format("round {}: job directory {} without meta.json", round, half));
    }
  }
  // A refused submission ran nothing (checked after the last daemon, which reaps what any earlier
  // one left running).
  for (const std::string& id : refused_ids) {
    if (fs::exists(marks.path() / id)) faults.push_back(id + " was refused but ran");
  }
  std::string figures;
  for (const auto& [h, n] : tally) figures += fmt::format("{}: {}; ", heard_word(h), n);
  EXPECT_TRUE(faults.empty()) << figures << "\n" << fmt::format("{}", fmt::join(faults, "\n"));
  std::cout << "[ figures  ] " << figures << "\n";
}

}  // namespace
}  // namespace merovane::testing
