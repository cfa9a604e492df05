// Time to the first echoed byte of a relay session through ssh: a cold dial (no master, so ssh
// connects, authenticates and becomes the master) against a dial that rides the master already
// up. The counter "cold_over_warm" is the ratio of the two in the same run; riding a master is
// what makes reconnecting a link cheap, so it should stay well above 1.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "core/wire/ssh_wire.h"
#include "tests/support/sshd_fixture.h"

namespace {

using namespace merovane::core;
using merovane::testing::SshdFixture;
using merovane::testing::TempDir;

struct Bench {
  SshdFixture sshd;
  TempDir tmp;
  paths::Paths paths;
  wire::Dial dial;
  std::string program;
  asio::io_context ctx;

  Bench() {
    paths = merovane::testing::home_layout(tmp.path() / "h", tmp.path() / "r");
    sshd.install_client(paths.home, "w1");
    dial = wire::Dial{"127.0.0.1", "w1", std::nullopt, static_cast<std::uint16_t>(sshd.port())};
    program = (tmp.path() / "echo-relay").string();
    merovane::testing::write_text(program, "#!/bin/sh\nexec cat\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  ~Bench() { dial.close_master(paths); }

  static asio::awaitable<bool> dial_and_echo(Bench* b) {
    auto w = co_await wire::SshWire::connect_dial(b->program, b->dial, b->paths);
    if (!w) co_return false;
    std::uint8_t byte = 'x';
    auto wr = co_await (*w)->write_some(std::span<const std::uint8_t>(&byte, 1));
    if (wr.ec) co_return false;
    std::uint8_t back = 0;
    auto rd = co_await (*w)->read_some(std::span<std::uint8_t>(&back, 1));
    co_return !rd.ec && rd.n == 1 && back == 'x';
  }

  // One dial to the first echoed byte; seconds taken, or a negative value on failure.
  double once() {
    std::optional<bool> ok;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, dial_and_echo(this), [&](std::exception_ptr e, bool r) { ok = !e && r; });
    while (!ok) {
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(50));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return *ok ? s : -1;
  }
};

void BM_SshDialColdVsWarm(benchmark::State& state) {
  Bench b;
  if (!b.sshd.ok()) {
    state.SkipWithError(b.sshd.error().c_str());
    return;
  }
  double cold = 0, warm = 0;
  for (auto _ : state) {
    b.dial.close_master(b.paths);
    double c = b.once();  // no master: ssh dials and becomes the master
    double w = b.once();  // rides the master that the cold dial left up
    if (c < 0 || w < 0) {
      state.SkipWithError("dial failed");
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
BENCHMARK(BM_SshDialColdVsWarm)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SshDialWarm(benchmark::State& state) {
  Bench b;
  if (!b.sshd.ok() || b.once() < 0) {
    state.SkipWithError("no master");
    return;
  }
  for (auto _ : state) {
    double w = b.once();
    if (w < 0) {
      state.SkipWithError("dial failed");
      return;
    }
    state.SetIterationTime(w);
  }
}
BENCHMARK(BM_SshDialWarm)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
