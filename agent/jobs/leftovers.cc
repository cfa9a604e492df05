#include "agent/jobs/leftovers.h"
#include "agent/jobs/log_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/test_overrides.h"

namespace merovane::agent::jobs {
namespace {

/// Tries of fresh names before a move aside gives up: only a name someone put there first is
/// ever taken, and each try takes the next number.
constexpr int kNameTries = 8;

std::string leftover_name(std::uint64_t number) {
  std::string name =
      fmt::format("{}{}-{}-{}.", kLeftoverPrefix, core::state::now_ms(), ::getpid(), number);
  name.resize(kLeftoverNameBytes, '~');
  return name;
}

/// Reads the FIFO at `path` to its end: its writer decides when the remover may start. Anything
/// but a FIFO there (or nothing) holds nothing.
void pass_gate_fifo(const std::string& path) {
  core::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  char buf[64];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace

bool is_leftover_name(std::string_view name) {
  return name.size() == kLeftoverNameBytes && name.starts_with(kLeftoverPrefix);
}

LeftoverRemover::LeftoverRemover(Gate gate) : state_(std::make_shared<State>()) {
  state_->gate = std::move(gate);
}

LeftoverRemover& LeftoverRemover::process() {
  // Never destroyed: its thread may still be removing while the process exits.
  static LeftoverRemover* remover = [] {
    Gate gate;
    if (auto path = core::test_override_text(core::test_env::kLeftoverGate)) {
      gate = [fifo = std::string(*path)] { pass_gate_fifo(fifo); };
    }
    return new LeftoverRemover(std::move(gate));
  }();
  return *remover;
}

core::sys::SysResult<void> LeftoverRemover::move_aside(
    int dirfd, std::string_view name, std::shared_ptr<const core::sys::UniqueFd> jobs) {
  const std::string from(name);
  if (!jobs || !*jobs) return tl::unexpected(core::sys::SysError{"rename", from, EBADF});
  for (int attempt = 0;; ++attempt) {
    std::uint64_t number = 0;
    {
      std::lock_guard lock(state_->mu);
      number = state_->next++;
    }
    std::string to = leftover_name(number);
    // Nothing under the new name is ever replaced: it may be a leftover still being removed,
    // or something a job put there.
    if (::renameat2(dirfd, from.c_str(), jobs->get(), to.c_str(), RENAME_NOREPLACE) == 0) {
      enqueue(Item{std::move(jobs), std::move(to)});
      return {};
    }
    if (errno != EEXIST || attempt + 1 == kNameTries) return core::sys::last_error("rename", from);
  }
}

std::size_t LeftoverRemover::queue_found(std::shared_ptr<const core::sys::UniqueFd> jobs) {
  if (!jobs || !*jobs) return 0;
  auto reader = core::fs::DirReader::open_at(jobs->get());
  if (!reader) return 0;
  std::size_t queued = 0;
  for (std::string& name : reader->names()) {
    if (is_leftover_name(name) && enqueue(Item{jobs, std::move(name)})) ++queued;
  }
  return queued;
}

void LeftoverRemover::on_removed(std::function<void()> listener) {
  std::lock_guard lock(state_->mu);
  state_->removed = std::move(listener);
}

std::size_t LeftoverRemover::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queued.size();
}

bool LeftoverRemover::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->queued.empty(); });
}

bool LeftoverRemover::enqueue(Item item) {
  bool start = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->queued.insert(item.name).second) return false;
    state_->queue.push_back(std::move(item));
    start = !std::exchange(state_->running, true);
  }
  if (start) {
    std::thread([state = state_] { core::telemetry::run_guarded([&] { drain(state); }); })
        .detach();
  }
  return true;
}

void LeftoverRemover::drain(const std::shared_ptr<State>& state) {
  if (Gate gate = std::exchange(state->gate, nullptr)) gate();
  for (;;) {
    Item item;
    {
      std::lock_guard lock(state->mu);
      if (state->queue.empty()) {
        state->running = false;
        state->idle.notify_all();
        return;
      }
      item = std::move(state->queue.front());
      state->queue.pop_front();
    }
    auto gone = core::fs::remove_tree_at(item.jobs->get(), item.name);
    bool tell = false;
    std::function<void()> removed;
    {
      std::lock_guard lock(state->mu);
      tell = !gone && state->told.insert(item.name).second;
      if (gone) removed = state->removed;
    }
    if (removed) removed();
    // Left for the next start-up, or the janitor's next look: told once, not at every look.
    if (tell) {
      MV_WARN(kTarget, "cannot remove a leftover moved aside from a job's directory",
              {{"name", item.name}, {"error", gone.error().text()}});
    }
    std::lock_guard lock(state->mu);
    state->queued.erase(item.name);
  }
}

}  // namespace merovane::agent::jobs
