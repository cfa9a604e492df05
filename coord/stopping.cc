#include "coord/stopping.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "coord/log_targets.h"
#include "core/log/log.h"
#include "core/sys/process.h"
#include "core/wire/started_masters.h"

namespace merovane::coord {
namespace {

/// Long enough for ssh to close its channel on a SIGTERM, short enough for a service manager
/// that waits on the stop.
constexpr std::chrono::milliseconds kStopGrace{300};

/// Each `ssh -O exit` at a stop; they run side by side.
constexpr std::chrono::milliseconds kMasterExitLimit{2000};

void on_stop_signal(int signal) {
  MV_INFO(log_targets::kServe, "stopping - ending the children it started",
          {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}});
  // The masters run in sessions of their own, out of reach of the group signals, and would hold
  // their connections for their persistence time. (Other ends, a rollout's restart say, leave
  // them for the next coordinator to ride.) A link that redialled during the grace may have
  // started one more: the second round ends that.
  core::wire::close_started_masters(kMasterExitLimit);
  end_started_children();
  core::wire::close_started_masters(kMasterExitLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
}

}  // namespace

void end_started_children() {
  core::sys::signal_own_groups(SIGTERM);
  std::this_thread::sleep_for(kStopGrace);
  core::sys::signal_own_groups(SIGKILL);
}

void exit_now(int status) {
  end_started_children();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void end_children_on_stop_signals() {
  // A thread of its own waits for the signals, so the ending runs as ordinary code (locks,
  // sleeps) rather than inside a handler; every other thread, started after this, keeps them
  // blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int signal = 0;
    while (::sigwait(&stops, &signal) != 0) {
    }
    on_stop_signal(signal);
  }).detach();
}

}  // namespace merovane::coord
