/*
 * Finds the running copies of an app through the process scan and ends them without blocking the
 * main loop. list_copies pairs each match with an open descriptor, and quit_copies takes those
 * over, asks each copy to quit and keeps the live ones in a shared QuitRun. From then on quit_step
 * re-arms itself on the loop timer until has_ended holds for all of them or the deadline passes,
 * and reports once through the callback.
 */
#include "menubar/app_quit.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "menubar/process_scan.h"
#include "menubar/single_instance.h"

namespace merovane::menubar {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_through(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Each scheduled step holds this through a shared_ptr, so the descriptors stay open until the last
// step has run. The loop is only borrowed and must outlive the wait.
struct QuitRun {
  MainLoop* loop;
  std::vector<RunningCopy> copies;
  QuitTimings timings;
  BootDuration deadline{};
  std::function<void(std::vector<pid_t>)> done;
};

// With a grace of 4 s and a slice of 100 ms this looks about 40 times at most; once all copies
// have ended it stops early and the kill loop finds nothing to do.
void quit_step(const std::shared_ptr<QuitRun>& run) {
  bool all_ended = true;
  for (const auto& c : run->copies) {
    if (!has_ended(c.pidfd.get())) all_ended = false;
  }
  if (!all_ended && run->loop->now() < run->deadline) {
    run->loop->after(run->timings.slice, [run] { quit_step(run); });
    return;
  }
  std::vector<pid_t> killed;
  for (const auto& c : run->copies) {
    if (has_ended(c.pidfd.get())) continue;
    // A pid is reported only when the kernel accepted the SIGKILL.
    if (send_through(c.pidfd.get(), SIGKILL) == 0) killed.push_back(c.pid);
  }
  if (run->done) run->done(std::move(killed));
}

}  // namespace

std::vector<RunningCopy> list_copies(std::string_view bundle_id, std::string_view prefix,
                                     const std::function<std::string(std::string_view)>& id_of,
                                     const std::filesystem::path& proc_root) {
  std::vector<RunningCopy> out;
  // Every path starts with an empty prefix, so going on would match processes from anywhere.
  if (prefix.empty()) return out;
  auto under = [&](std::string_view path) { return path.starts_with(prefix); };
  for (auto& e : scan_processes(under, proc_root)) {
    if (id_of(e.path) != bundle_id) continue;
    core::sys::UniqueFd fd(open_pidfd(e.pid));
    if (!fd) continue;  // ended meanwhile
    // The pid may have been reused between reading its executable and opening the
    // descriptor: look again through the descriptor's own process.
    std::error_code ec;
    auto again = std::filesystem::read_symlink(proc_root / std::to_string(e.pid) / "exe", ec);
    // The order matters: a process still running after the link was read held its pid during the
    // read, so the link is its own and not a stranger's.
    if (ec || has_ended(fd.get())) continue;
    std::string now = again.string();
    // The kernel appends this 10-character suffix when the executable was unlinked, as "/a/x
    // (deleted)" for "/a/x".
    if (now.ends_with(" (deleted)")) now.resize(now.size() - 10);
    if (!std::string_view(now).starts_with(prefix)) continue;
    out.push_back(RunningCopy{e.pid, std::move(e.path), std::move(fd)});
  }
  return out;
}

std::vector<RunningCopy> list_copies(std::string_view bundle_id, std::string_view prefix) {
  return list_copies(bundle_id, prefix, bundle_id_of_executable_path);
}

// The zero timeout makes poll return at once; a failed poll gives -1 and counts as still running.
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void quit_copies(MainLoop& loop, std::vector<RunningCopy> copies, QuitTimings timings,
                 std::function<void(std::vector<pid_t> killed)> done) {
  auto run = std::make_shared<QuitRun>();
  run->loop = &loop;
  run->timings = timings;
  run->done = std::move(done);
  for (auto& c : copies) {
    if (has_ended(c.pidfd.get())) continue;
    (void)send_through(c.pidfd.get(), SIGTERM);
    run->copies.push_back(std::move(c));
  }
  if (run->copies.empty()) {
    // With nobody left to wait for, the callback runs before quit_copies returns; otherwise it
    // runs later from the loop.
    if (run->done) run->done({});
    return;
  }
  run->deadline = loop.now() + timings.grace;
  loop.after(timings.slice, [run] { quit_step(run); });
}

}  // namespace merovane::menubar
