// The fabric loops' settings and the fabric-lost watch's quiet case.
#include "agent/serve/fabric_loops.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/fabric_services.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;

TEST(FabricLoops, SweepPeriodFromTheVariable) {
  // An unset, empty or unparsable text, a negative one included, falls back to 30000 ms. A number
  // below 100 is raised to 100 ms instead, so "0" does not mean the default.
  const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> rows[] = {
      {std::nullopt, 30000ms}, {"250", 250ms}, {"+400", 400ms}, {"0", 100ms},
      {"99", 100ms},           {"", 30000ms},  {"5s", 30000ms}, {"-5", 30000ms},
  };
  for (const auto& [text, period] : rows) {
    EXPECT_EQ(fabric_sweep_period(text), period) << text.value_or("(unset)");
  }
}

TEST(FabricLoops, LostReasonText) {
  EXPECT_EQ(fabric_lost_reason("pg", "probe timeout after 2s"),
            "fabric lost: pg (probe timeout after 2s) - the verdict is UNKNOWN, re-run");
}

TEST(FabricLoops, TheLostWatchProbesNothingWhileNoJobNeedsTheFabric) {
  merovane::testing::TempDir dir;
  merovane::testing::OddListener fabric_live(merovane::testing::greet("hi"));
  // The port range holds just the listener's port, so the slot assigned below can only point at
  // it.
  auto state = std::make_shared<fabric::FabricState>(
      dir / "fabric.json", std::pair<std::uint16_t, std::uint16_t>{fabric_live.port(), fabric_live.port()},
      fabric::ProbeLimits{});
  ASSERT_TRUE(state->assign("aa", {fabric::FabricService{"svc", fabric::FabricProbe::tcp(), false}}));
  // Passes skip slots that are not forwarded; without this mark the test could pass even if the
  // watch ignored the job table.
  state->mark_forwarded("aa", {"svc"});
  // No job is ever added to this table, which is the condition under test.
  auto table = std::make_shared<jobs::JobTable>("/bin/true", dir / "jobs");
  asio::io_context io;
  asio::co_spawn(io, fabric_lost_watch(state, table, 20ms), [](std::exception_ptr) {});
  // The run is bounded at fifteen times the 20 ms given to the watch, leaving it time for a wrong
  // probe.
  io.run_for(300ms);
  EXPECT_EQ(fabric_live.accepted(), 0u);
  EXPECT_EQ(state->entries()[0].state, fabric::FabricLinkState::unknown);
}

}  // namespace
}  // namespace merovane::agent::serve
