// Time to the first welcome through ssh: dial, open a relay session running the real
// `merovaned relay-stdio` on the worker, spawn the multiplexer and run `client_hello` against a
// real `merovaned serve` there. A cold dial (no master, so ssh connects, authenticates and
// becomes the master) against a dial that rides the master already up. The counter
// "cold_over_warm" is the ratio of the two in the same run; riding a master is what makes
// reconnecting a link cheap, so it should stay well above 1.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "core/wire/handshake.h"
#include "core/wire/mux.h"
#include "core/wire/ssh_wire.h"
#include "tests/support/daemon.h"
#include "tests/support/sshd_fixture.h"

namespace {

using namespace merovane::core;
using merovane::testing::SshdFixture;
using merovane::testing::TempDir;
using Clock = std::chrono::steady_clock;

struct Bench {
  TempDir tmp;
  std::filesystem::path worker_home = tmp.path() / "wh";
  // Relay sessions find the worker's daemon through the home the session names.
  SshdFixture sshd{{{"MEROVANE_HOME=" + worker_home.string()}, {}}};
  std::unique_ptr<merovane::testing::Daemon> daemon;
  paths::Paths paths;
  wire::Dial dial;
  asio::io_context ctx;
  std::string failure;

  Bench() {
    paths = merovane::testing::home_layout(tmp.path() / "h", tmp.path() / "r");
    dial = wire::Dial{"127.0.0.1", "w1", std::nullopt, static_cast<std::uint16_t>(sshd.port())};
    if (!sshd.ok()) {
      failure = sshd.error();
      return;
    }
    sshd.install_client(paths.home, "w1");
    daemon = std::make_unique<merovane::testing::Daemon>(worker_home);
    if (!daemon->wait_ready()) failure = "merovaned serve did not come up: " + daemon->log();
  }
  ~Bench() { dial.close_master(paths); }

  // Dials and greets; the time from the start of the dial to the welcome, or the failure text.
  static asio::awaitable<std::string> dial_and_greet(Bench* b, Clock::duration* took) {
    auto start = Clock::now();
    auto w = co_await wire::SshWire::connect_dial(MEROVANED_PATH, b->dial, b->paths);
    if (!w) co_return w.error().text();
    auto words = (*w)->words();
    auto [mux, incoming] = wire::mux::spawn(std::shared_ptr<wire::ByteStream>(std::move(*w)));
    auto agreed = co_await wire::handshake::client_hello(
        mux, incoming, "bench@local", "0.3.10", std::nullopt, merovane::proto::version::kSpoken);
    *took = Clock::now() - start;
    std::string failure = agreed ? "" : agreed.error().text() + " " + words->text();
    // End the connection and wait for its end, so the next dial starts from a quiet master.
    mux.reset();
    while (co_await incoming.control.receive()) {
    }
    co_return failure;
  }

  // One dial to the first welcome; seconds taken, or a negative value on failure.
  double once() {
    std::optional<std::string> result;
    Clock::duration took{};
    asio::co_spawn(ctx, dial_and_greet(this, &took), [&](std::exception_ptr e, std::string r) {
      result = e ? "exception" : std::move(r);
    });
    while (!result) {
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(50));
    }
    if (!result->empty()) {
      failure = *result;
      return -1;
    }
    return std::chrono::duration<double>(took).count();
  }
};

void BM_SshWelcomeColdVsWarm(benchmark::State& state) {
  Bench b;
  // The first welcome waits for the daemon's start-up census: take it before timing.
  if (!b.failure.empty() || b.once() < 0) {
    state.SkipWithError(b.failure.c_str());
    return;
  }
  double cold = 0, warm = 0;
  for (auto _ : state) {
    b.dial.close_master(b.paths);
    double c = b.once();  // no master: ssh dials and becomes the master
    double w = b.once();  // rides the master that the cold dial left up
    if (c < 0 || w < 0) {
      state.SkipWithError(b.failure.c_str());
      return;
    }
    cold += c;
    warm += w;
    state.SetIterationTime(c + w);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cold_ms"] = cold / n * 1000;
  state.counters["warm_ms"] = warm / n * 1000;
  state.counters["cold_over_warm"] = warm > 0 ? cold / warm : 0;
}
BENCHMARK(BM_SshWelcomeColdVsWarm)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SshWelcomeWarm(benchmark::State& state) {
  Bench b;
  if (!b.failure.empty() || b.once() < 0) {
    state.SkipWithError(b.failure.c_str());
    return;
  }
  for (auto _ : state) {
    double w = b.once();
    if (w < 0) {
      state.SkipWithError(b.failure.c_str());
      return;
    }
    state.SetIterationTime(w);
  }
}
BENCHMARK(BM_SshWelcomeWarm)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
