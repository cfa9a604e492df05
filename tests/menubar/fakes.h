#pragma once
// Test doubles of the menu-bar core: a client clock whose time moves only when the test says,
// a main loop driven by hand, and a recording command runner.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "menubar/command_runner.h"
#include "menubar/coordinator_client.h"
#include "menubar/main_loop.h"

namespace merovane::menubar::testing {

using namespace std::chrono_literals;

/// Virtual boot time for the client thread. Waits on descriptors are real; deadlines and
/// sleeps only pass when the test advances the clock. Each sleep is recorded and held until
/// `release_sleep` lets it end.
class FakeClientClock final : public ClientClock {
 public:
  FakeClientClock() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeClientClock() override { ::close(wake_); }

  BootDuration now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  int wait(std::span<pollfd> fds, std::optional<BootDuration> deadline) override {
    std::vector<pollfd> set(fds.begin(), fds.end());
    set.push_back(pollfd{wake_, POLLIN, 0});
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (deadline && now_ >= *deadline) return 0;
      }
      for (auto& p : set) p.revents = 0;
      if (::poll(set.data(), set.size(), -1) < 0) continue;
      int ready = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i].revents = set[i].revents;
        if (set[i].revents != 0) ++ready;
      }
      if (ready > 0) return ready;
      std::uint64_t drained;
      (void)!::read(wake_, &drained, sizeof drained);
    }
  }

  bool sleep(BootDuration length, int stop_fd) override {
    BootDuration deadline;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(length);
      deadline = now_ + length;  // fixed before the test may move time on
      pending_ = deadline;
      ++asked_;
    }
    cv_.notify_all();
    pollfd stop{stop_fd, POLLIN, 0};
    for (;;) {
      if (wait(std::span<pollfd>(&stop, 1), deadline) > 0) return false;
      if (now() >= deadline) return true;
    }
  }

  /// Moves time on and wakes the client's waits.
  void advance(BootDuration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  /// Waits (for real, at most 10 s) until the client sleeps, ends that sleep by moving time to
  /// its end, and returns its length; none when no sleep came.
  std::optional<BootDuration> release_sleep() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return asked_ > released_; })) return std::nullopt;
    released_ = asked_;
    BootDuration length = sleeps_.back();
    BootDuration to = *pending_ - now_;
    lock.unlock();
    advance(to);
    return length;
  }

  /// Waits (for real, at most 10 s) until the client is in a sleep not yet released.
  bool wait_asleep() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return asked_ > released_; });
  }

  std::vector<BootDuration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  BootDuration now_ = 1000s;
  std::vector<BootDuration> sleeps_;
  std::optional<BootDuration> pending_;
  std::uint64_t asked_ = 0;
  std::uint64_t released_ = 0;
};

/// Every event the client publishes, in order (the listener runs on the client's thread right
/// after each publish, so none is skipped).
class EventLog {
 public:
  explicit EventLog(std::shared_ptr<MirrorEvents> events) : events_(std::move(events)) {
    sub_ = events_->on_publish([this] {
      auto e = events_->get();
      std::lock_guard lock(mu_);
      if (e) log_.push_back(*e);
      cv_.notify_all();
    });
  }
  /// The subscription goes first: dropping it waits for a listener call under way, which
  /// touches the log.
  ~EventLog() { sub_.reset(); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  /// The first `n` events, waiting up to 10 s for them; fewer when they did not come.
  std::vector<MirrorEvent> first(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return log_.size() >= n; });
    return std::vector<MirrorEvent>(log_.begin(), log_.begin() + std::min(n, log_.size()));
  }
  std::vector<MirrorEvent> all() {
    std::lock_guard lock(mu_);
    return log_;
  }
  /// The notes of `events` ("snapshot <seq>" for pictures).
  static std::vector<std::string> texts(const std::vector<MirrorEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(e.kind == MirrorEvent::Kind::down ? e.note
                                                      : "snapshot " + std::to_string(e.snapshot->seq));
    }
    return out;
  }

 private:
  std::shared_ptr<MirrorEvents> events_;
  core::sync::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MirrorEvent> log_;
};

/// A main loop run by the test: timers fire only in `advance`, posts run in `drain`.
class ManualLoop final : public MainLoop {
 public:
  BootDuration now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  TimerId after(BootDuration delay, std::function<void()> fn) override {
    TimerId id = next_++;
    timers_.emplace(id, Timer{now_ + delay, std::move(fn)});
    return id;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }

  /// Runs what was posted, also what that posts.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

  /// Moves time on by `d`, firing each timer that falls due on the way, in order.
  void advance(BootDuration d) {
    const BootDuration end = now_ + d;
    drain();
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.at <= end && (due == timers_.end() || it->second.at < due->second.at)) {
          due = it;
        }
      }
      if (due == timers_.end()) break;
      wall_ += due->second.at - now_;
      now_ = due->second.at;
      auto fn = std::move(due->second.fn);
      timers_.erase(due);
      fn();
      drain();
    }
    wall_ += end - now_;
    now_ = end;
  }

  /// Steps the wall clock alone, as an NTP correction or a user's change does.
  void step_wall(std::chrono::system_clock::duration d) { wall_ += d; }
  std::size_t pending_timers() const { return timers_.size(); }

 private:
  struct Timer {
    BootDuration at;
    std::function<void()> fn;
  };
  BootDuration now_ = 5000s;
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

/// Records every call and answers at once from `answer` (status: mode=on by default).
class FakeRunner final : public CommandRunner {
 public:
  bool installed = true;
  bool helpers = true;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::vector<std::string>> coordinator_runs;
  std::function<std::optional<CommandResult>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>& args) -> std::optional<CommandResult> {
    if (!args.empty() && args[0] == "status") return CommandResult{0, "mode=on\n", ""};
    return CommandResult{0, "", ""};
  };
  std::function<std::optional<CommandResult>(const std::vector<std::string>&)> coordinator_answer =
      [](const std::vector<std::string>&) -> std::optional<CommandResult> {
    return CommandResult{0, "", ""};
  };

  bool client_installed() const override { return installed; }
  bool coordinator_in_helpers() const override { return helpers; }
  /// While set, answers wait in `held` until the test calls them.
  bool hold = false;
  std::vector<std::function<void()>> held;

  void run(std::vector<std::string> args, std::optional<std::string>,
           ResultCallback done) override {
    runs.push_back(args);
    if (hold) {
      held.push_back([this, args, done] { done(answer(args)); });
      return;
    }
    done(answer(args));
  }
  void run_coordinator(std::vector<std::string> args, ResultCallback done) override {
    coordinator_runs.push_back(args);
    done(coordinator_answer(args));
  }
  std::size_t status_polls() const {
    std::size_t n = 0;
    for (const auto& r : runs) n += (!r.empty() && r[0] == "status");
    return n;
  }
};

}  // namespace merovane::menubar::testing
