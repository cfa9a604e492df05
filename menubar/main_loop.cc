/*
 * Runs delayed and posted functions as sources on one GLib main context, measuring time on
 * CLOCK_BOOTTIME so that time spent suspended counts. A timer is normally a timerfd watched by a
 * source, with its descriptor, source and function in a map entry; firing, cancelling and
 * destroying the loop all release it through the same drop. Source callbacks reach the map by weak
 * pointer, so they do not keep it alive.
 */
#include "menubar/main_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <map>

namespace merovane::menubar {

BootDuration boot_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

struct LoopTimer {
  int fd = -1;
  GSource* source = nullptr;
  std::function<void()> fn;
};

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (posted->fn) posted->fn();
  return G_SOURCE_REMOVE;
}

// Given to GLib as the destroy notify, so the function is freed whether its source ran or was
// destroyed unrun.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

struct GLibLoop::State {
  std::uint64_t next_id = 1;
  std::map<TimerId, LoopTimer> timers;

  // An unknown id is ignored, so cancelling a timer that has fired does nothing. The source goes
  // before the descriptor is closed, or the context could poll a number already reused.
  void drop(TimerId id) {
    auto it = timers.find(id);
    if (it == timers.end()) return;
    g_source_destroy(it->second.source);
    g_source_unref(it->second.source);
    ::close(it->second.fd);
    timers.erase(it);
  }
};

namespace {

struct TimerCall {
  std::weak_ptr<GLibLoop::State> state;
  TimerId id;
};

}  // namespace

GLibLoop::GLibLoop(GMainContext* context)
    : context_(g_main_context_ref(context)), state_(std::make_shared<State>()) {}

GLibLoop::~GLibLoop() {
  while (!state_->timers.empty()) state_->drop(state_->timers.begin()->first);
  g_main_context_unref(context_);
}

BootDuration GLibLoop::now() const { return boot_now(); }

std::chrono::system_clock::time_point GLibLoop::wall_now() const {
  return std::chrono::system_clock::now();
}

TimerId GLibLoop::after(BootDuration delay, std::function<void()> fn) {
  int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    // Without a timer descriptor the wait still happens, on GLib's monotonic clock.
    auto* posted = new Posted{std::move(fn)};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    GSource* src = g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 0)));
    g_source_set_callback(src, run_posted, posted, free_posted);
    g_source_attach(src, context_);
    g_source_unref(src);
    return 0;
  }
  if (delay < BootDuration(1)) delay = BootDuration(1);  // zero would disarm the timer
  itimerspec spec{};
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
  // Split because tv_nsec must stay below one billion: 2.5 s becomes tv_sec 2 and tv_nsec
  // 500000000. The interval stays zero, so the timer fires once.
  spec.it_value.tv_sec = secs.count();
  spec.it_value.tv_nsec = (delay - secs).count();
  ::timerfd_settime(fd, 0, &spec, nullptr);

  TimerId id = state_->next_id++;
  GSource* src = g_unix_fd_source_new(fd, G_IO_IN);
  auto* call = new TimerCall{state_, id};
  g_source_set_callback(
      src,
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<TimerCall*>(data);
        auto state = c->state.lock();
        if (!state) return G_SOURCE_REMOVE;
        auto it = state->timers.find(c->id);
        if (it == state->timers.end()) return G_SOURCE_REMOVE;
        // Moved out first, since drop() erases the entry that holds it. With the entry gone before
        // the call, fn may cancel its own id or start new timers.
        std::function<void()> fn = std::move(it->second.fn);
        state->drop(c->id);  // destroys this source; `c` stays until the callback returns
        if (fn) fn();
        return G_SOURCE_REMOVE;
      }),
      call, [](gpointer data) { delete static_cast<TimerCall*>(data); });
  g_source_attach(src, context_);
  // The entry keeps the creation reference, which drop() releases, so there is no unref here.
  state_->timers.emplace(id, LoopTimer{fd, src, std::move(fn)});
  return id;
}

void GLibLoop::cancel(TimerId id) { state_->drop(id); }

void GLibLoop::post(std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn)};
  GSource* src = g_idle_source_new();
  // Idle sources default to a lower priority, which would leave posted work waiting behind busy
  // default-priority sources.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, posted, free_posted);
  g_source_attach(src, context_);
  g_source_unref(src);
}

// Checks done() before the limit, so a condition already met returns true even with a zero limit.
// On an otherwise idle context a 120 ms limit is noticed at about 150 ms, after the third tick.
bool iterate_until(GMainContext* context, const std::function<bool()>& done, BootDuration limit) {
  const BootDuration end = boot_now() + limit;
  while (!done()) {
    if (boot_now() >= end) return false;
    // Wake at least every 50 ms to look at the limit.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr,
                          nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    // Another source may have ended the iteration first, leaving this tick still attached.
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace merovane::menubar
