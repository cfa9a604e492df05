#pragma once
// The main thread's scheduler. All model state lives on one thread; its waits are timers on a
// clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), so a laptop lid closed
// for an hour does not leave a half-hour timer pending, and a wall-clock step moves nothing.
//
//   GLibLoop loop(g_main_context_default());
//   auto t = loop.after(std::chrono::seconds(25), [] { ... });   // on the loop's thread
//   loop.post([] { ... });                                        // from any thread
//
// Tests drive the model with a manual loop whose clock only moves when the test says so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace merovane::menubar {

/// Time since boot, sleep included.
using BootDuration = std::chrono::nanoseconds;

/// A pending timer; dropping the handle does not cancel it, `cancel` does.
using TimerId = std::uint64_t;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  /// The boot clock now.
  virtual BootDuration now() const = 0;
  /// Wall-clock time now; only for display, never for ages or waits.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  /// Runs `fn` once on the loop's thread after `delay`. Call on the loop's thread.
  virtual TimerId after(BootDuration delay, std::function<void()> fn) = 0;
  /// Drops a pending timer; an unknown or fired id is ignored. Call on the loop's thread.
  virtual void cancel(TimerId id) = 0;
  /// Runs `fn` on the loop's thread soon; safe from any thread.
  virtual void post(std::function<void()> fn) = 0;
};

/// CLOCK_BOOTTIME now.
BootDuration boot_now();

/// A MainLoop over a GLib main context: every timer is a timerfd on CLOCK_BOOTTIME watched by
/// the context, posts are idle sources attached to it.
class GLibLoop final : public MainLoop {
 public:
  /// `context` is borrowed (a reference is taken for the loop's life).
  explicit GLibLoop(GMainContext* context);
  ~GLibLoop() override;
  GLibLoop(const GLibLoop&) = delete;
  GLibLoop& operator=(const GLibLoop&) = delete;

  BootDuration now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  TimerId after(BootDuration delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  void post(std::function<void()> fn) override;

  GMainContext* context() const { return context_; }

  struct State;

 private:
  GMainContext* context_;
  std::shared_ptr<State> state_;
};

/// Runs `context` until `done()` holds or `limit` passes (on the boot clock); true when done.
/// For the program's main and for tests that use a real context.
bool iterate_until(GMainContext* context, const std::function<bool()>& done,
                   BootDuration limit);

}  // namespace merovane::menubar
