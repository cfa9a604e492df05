// The built coordinator stopped by SIGTERM while a daemon repair runs over ssh: what it started
// ends with it, rather than running on under init.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "core/sys/unique_fd.h"
#include "core/wire/mux_client.h"
#include "tests/coord_integration/forced_worker.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

namespace fs = std::filesystem;
using merovane::testing::eventually;
using merovane::testing::TempDir;

/// The worker's sshd runs this in place of every command: the master start ("true"), the
/// repair script ("sh -c ...", a service manager that hangs: it says nothing on the output the
/// coordinator reads, and lives as long as its session) and the real relay, which finds no
/// daemon, so every link ends at once and a repair follows.
constexpr const char* kSlowRepairCommand = R"sh(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  true) exit 0;;
  "sh -c "*) while echo still-repairing >&2; do sleep 0.2; done; exit 0;;
  *) exec sh -c "$SSH_ORIGINAL_COMMAND";;
esac
)sh";

std::string command_line(pid_t pid) {
  std::string text = merovane::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

/// The group of the repair's ssh below `coordinator`, once one runs.
std::optional<merovane::testing::GroupIdentity> repair_group(pid_t coordinator) {
  auto below = merovane::testing::descendants_of(coordinator);
  if (!below) return std::nullopt;
  for (const auto& p : *below) {
    const std::string line = command_line(p.pid);
    if (line.rfind("ssh ", 0) == 0 && line.find("verdict=") != std::string::npos) {
      auto leader = merovane::testing::proc_stat(p.pgid);
      if (!leader) continue;
      return merovane::testing::GroupIdentity{p.pgid, leader->start_ticks};
    }
  }
  return std::nullopt;
}

TEST(CoordinatorStop, ARepairInProgressEndsWithTheCoordinator) {
  // Orphans of the coordinator come to this process, which reaps them: a killed ssh must not
  // linger as a zombie that reads as running.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp;
  const fs::path home = tmp / "h";
  fs::create_directories(home);
  testing::ForcedCommandWorker sshd(home, tmp / "w", kSlowRepairCommand);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  merovane::testing::OwnedChild coord(testing::start_coordinator(home, tmp.path()));
  ASSERT_TRUE(coord);
  std::optional<merovane::testing::GroupIdentity> repair;
  const bool repairing = eventually(
      [&] { return (repair = repair_group(coord.pid())).has_value(); }, std::chrono::seconds(120));
  ASSERT_TRUE(repairing) << merovane::testing::slurp(tmp / "coord.err");

  ASSERT_EQ(::kill(coord.pid(), SIGTERM), 0);
  const int status = coord.wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 128 + SIGTERM) << "the coordinator did not stop by the signal";
  EXPECT_NE(merovane::testing::slurp(tmp / "coord.out").find("ending the children it started"),
            std::string::npos);
  const bool gone = eventually([&] { return merovane::testing::group_gone(*repair); },
                               std::chrono::seconds(30));
  EXPECT_TRUE(gone) << "the repair's ssh (group " << repair->pgid << ") outlived the coordinator";
  if (!gone) {
    // Ours by its leader's start: ended here so it does not outlive the test.
    auto leader = merovane::testing::proc_stat(repair->pgid);
    if (leader && leader->start_ticks == repair->leader_start_ticks) {
      merovane::testing::end_group(repair->pgid);
    }
  }
  merovane::testing::reap_ended_children();
}

/// The worker's sshd: the master start succeeds and the relay reads until its session closes,
/// so the master stays up under a link that is never greeted.
constexpr const char* kSilentRelayCommand = R"sh(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  true) exit 0;;
  *) exec cat >/dev/null;;
esac
)sh";

/// A home with one worker behind a real sshd whose relay stays silent, and the control socket of
/// the worker's ssh master.
struct SilentWorker {
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  SilentWorker() {
    if (auto dial = sshd.dial()) socket = dial->control_socket(sshd.layout());
  }
  /// The pid of the master answering on the socket now, if one does.
  std::optional<std::uint32_t> master() const {
    if (auto pid = core::wire::mux::alive_check(socket)) return *pid;
    return std::nullopt;
  }

  TempDir tmp;
  fs::path home = made(tmp / "h");
  testing::ForcedCommandWorker sshd{home, tmp / "w", kSilentRelayCommand};
  fs::path socket;
};

// The ssh master the coordinator started lives in a session of its own, out of reach of the
// group signals, and would hold its connection for 90 s past its last session: a stop by
// SIGTERM or SIGINT asks it to exit.
/// Ends what the test started however it ends: the coordinator, and the ssh master it found, held
/// by a pidfd from the moment it was seen (the very process, whatever its pid is by then), so that
/// a failing run leaves neither behind for the tests after it.
struct StartedProcesses {
  pid_t coordinator = -1;
  pid_t master = -1;
  core::sys::UniqueFd master_fd;

  void hold_master(pid_t pid) {
    master = pid;
    master_fd = core::sys::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~StartedProcesses() {
    if (coordinator > 0 && ::kill(coordinator, SIGKILL) == 0) ::waitpid(coordinator, nullptr, 0);
    if (master_fd && ::syscall(SYS_pidfd_send_signal, master_fd.get(), SIGKILL, nullptr, 0) == 0) {
      // Ours to reap once orphaned; else its parent's.
      merovane::testing::wait_gone(master, std::chrono::seconds(15));
    }
  }
};

TEST(CoordinatorStop, ItsSshMasterEndsWithIt) {
  // The master, orphaned when it detached, comes to this process, which reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    SilentWorker w;
    ASSERT_TRUE(w.sshd.ok()) << w.sshd.error();
    ASSERT_FALSE(w.socket.empty());
    TempDir& tmp = w.tmp;
    const fs::path& socket = w.socket;
    StartedProcesses started;
    const pid_t coord = testing::start_coordinator(w.home, tmp.path());
    ASSERT_GT(coord, 0);
    started.coordinator = coord;
    std::optional<std::uint32_t> master;
    const bool up = eventually([&] { return (master = w.master()).has_value(); },
                               std::chrono::seconds(120));
    ASSERT_TRUE(up) << merovane::testing::slurp(tmp / "coord.err");
    started.hold_master(static_cast<pid_t>(*master));

    ASSERT_EQ(::kill(coord, sig), 0);
    const int ended = merovane::testing::wait_exit(coord, std::chrono::seconds(30));
    if (ended >= 0) started.coordinator = -1;
    EXPECT_EQ(ended, 128 + sig);
    EXPECT_TRUE(merovane::testing::wait_gone(static_cast<pid_t>(*master), std::chrono::seconds(15)))
        << "the ssh master (pid " << *master << ") outlived the coordinator";
    EXPECT_FALSE(core::wire::mux::alive_check(socket).has_value());
    merovane::testing::reap_ended_children();
  }
}

// A coordinator killed with SIGKILL cannot end its master. The next one does not ride it (it was
// made under a host key checked back then, and nothing would ever end it): it ends it, dials a
// master of its own, and ends that one at its own stop.
TEST(CoordinatorStop, AMasterLeftByAKilledCoordinatorIsEndedByTheNext) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SilentWorker w;
  ASSERT_TRUE(w.sshd.ok()) << w.sshd.error();
  ASSERT_FALSE(w.socket.empty());
  TempDir& tmp = w.tmp;
  const fs::path& home = w.home;
  const auto master_pid = [&] { return w.master(); };

  const pid_t first = testing::start_coordinator(home, tmp.path());
  ASSERT_GT(first, 0);
  std::optional<std::uint32_t> left;
  const bool up = eventually([&] { return (left = master_pid()).has_value(); },
                             std::chrono::seconds(120));
  ::kill(first, SIGKILL);
  merovane::testing::wait_exit(first);
  ASSERT_TRUE(up) << merovane::testing::slurp(tmp / "coord.err");
  ASSERT_TRUE(master_pid()) << "the master went with the killed coordinator";

  const pid_t second = testing::start_coordinator(home, tmp.path());
  ASSERT_GT(second, 0);
  std::optional<std::uint32_t> own;
  const bool replaced = eventually(
      [&] {
        own = master_pid();
        return own && *own != *left;
      },
      std::chrono::seconds(120));
  const bool left_gone =
      merovane::testing::wait_gone(static_cast<pid_t>(*left), std::chrono::seconds(15));
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  EXPECT_EQ(merovane::testing::wait_exit(second, std::chrono::seconds(30)), 128 + SIGTERM);
  EXPECT_TRUE(replaced) << "the next coordinator rode the master it found\n"
                        << merovane::testing::slurp(tmp / "coord.err");
  EXPECT_TRUE(left_gone) << "the master left behind (pid " << *left << ") is still running";
  if (replaced) {
    EXPECT_TRUE(merovane::testing::wait_gone(static_cast<pid_t>(*own), std::chrono::seconds(15)))
        << "its own master (pid " << *own << ") outlived the coordinator";
  }
  if (!left_gone) ::kill(static_cast<pid_t>(*left), SIGKILL);
  EXPECT_FALSE(master_pid().has_value());
  merovane::testing::reap_ended_children();
}

}  // namespace
}  // namespace merovane::coord
