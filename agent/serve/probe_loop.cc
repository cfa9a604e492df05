#include "agent/serve/probe_loop.h"

#include <chrono>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/serve/interval.h"
#include "core/sync/blocking.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Work for the blocking pool as a plain callable, handed over as a named local: g++ 12
// mishandles lambdas with captures made inside a coroutine, and destroys a class-type prvalue
// argument of a coroutine call inside co_await twice.
struct ProbeCall {
  std::filesystem::path dir;
  host::HostProbe operator()() const { return host::host_probe(dir); }
};

class SteadySpacingClock : public SpacingClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<SpacingClock> steady_spacing_clock() {
  return std::make_shared<SteadySpacingClock>();
}

void store_probe(HostGauges& gauges, const host::HostProbe& probe) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (probe.disk_total_kib) gauges.disk_total.store(*probe.disk_total_kib, relaxed);
  if (probe.mem_total_bytes) gauges.mem_total.store(*probe.mem_total_bytes, relaxed);
  if (probe.dir_kib) gauges.merovane_kb.store(*probe.dir_kib, relaxed);
  if (probe.cores) gauges.cpu_cores.store(*probe.cores, relaxed);
}

asio::awaitable<void> probe_loop(std::filesystem::path state_dir,
                                 std::shared_ptr<HostGauges> gauges,
                                 std::shared_ptr<core::sync::Notifier> shrunk,
                                 std::chrono::milliseconds spacing,
                                 std::shared_ptr<SpacingClock> clock) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, 600s);
  // The janitor sweeps on the same period as this loop measures, and a figure measured before
  // its sweep would stand for a whole period: the sweep's bump measures again.
  std::uint64_t seen = shrunk->version();
  std::optional<std::chrono::steady_clock::time_point> last;
  for (;;) {
    co_await (interval.tick() || shrunk->wait_change(seen));
    // Many jobs ending at once walk the folder once per spacing, not once each: the walk is as
    // long as the folder is large.
    if (last && clock->now() < *last + spacing) co_await clock->wait_until(*last + spacing);
    // Taken before measuring: a change that comes while the measurement runs measures once more.
    seen = shrunk->version();
    last = clock->now();
    ProbeCall probe_host{state_dir};
    try {
      host::HostProbe probe = co_await core::sync::run_blocking(probe_host);
      store_probe(*gauges, probe);
    } catch (const std::exception&) {
      // Work that failed outright stores nothing; the next tick tries again.
    }
  }
}

}  // namespace merovane::agent::serve
