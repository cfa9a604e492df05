// The state folder's size as heartbeats report it follows the janitor's sweeps: the figure a
// collection acts on is never the size of what a sweep has already removed.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// `du -sk` of `dir`: KiB in use below it.
std::optional<std::uint64_t> du_kib(const fs::path& dir) {
  const RunResult r = run({"du", "-sk", dir.string()});
  if (r.status != 0) return std::nullopt;
  return std::stoull(r.out);
}

TEST(ServeStateSize, TheSizeFigureFollowsASweepThatRemovedMostOfTheFolder) {
  Subreaper subreaper;
  TempDir home;
  constexpr std::uint64_t kOutput = 24u << 20;
  constexpr std::uint64_t kKept = 2u << 20;
  std::uint64_t out_bytes = 0;
  {
    // A job whose output makes up most of the folder, and one that stays (its verdict is never
    // delivered), so that the folder left is large enough for a tenth of it to absorb the few
    // blocks the daemon's own files change by meanwhile. Both finished under one daemon.
    Daemon first(home.path(), short_heartbeats());
    ASSERT_TRUE(first.wait_ready()) << first.log();
    WireClient c = connect_ready(first);
    ASSERT_TRUE(c.send(job("kept", {"head", "-c", std::to_string(kKept), "/dev/zero"})));
    ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << first.log();
    ASSERT_TRUE(c.send(job("big", {"head", "-c", std::to_string(kOutput), "/dev/zero"})));
    auto exit = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(exit) << first.log();
    out_bytes = exit->out_bytes;
    ASSERT_EQ(out_bytes, kOutput);
  }
  // The next daemon finds it with its verdict undelivered: kept, and measured at start-up. Its
  // janitor sweeps delivered verdicts every 200 ms; the size probe's own period is ten minutes.
  Daemon d(home.path(), short_heartbeats({{"MEROVANE_JANITOR_PERIOD_MS", "200"},
                                          {"MEROVANE_JANITOR_DELIVERED_LIFE_S", "0"}}));
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  const std::uint64_t big_kib = kOutput / 1024;
  ASSERT_TRUE(eventually([&] {
    auto hb = c.recv_as<ctl::Heartbeat>(5s);
    return hb && hb->merovane_kb >= big_kib;
  })) << d.log();

  // Its verdict is delivered (attached past its output), and the janitor removes it.
  ctl::JobAttach attach;
  attach.job_id = "big";
  attach.from_seq_out = out_bytes;
  ASSERT_TRUE(c.send(attach));
  ASSERT_TRUE(c.find<ctl::JobExit>(20s)) << d.log();
  ASSERT_TRUE(eventually([&] { return !fs::exists(job_dir(home.path(), "big")); })) << d.log();
  ASSERT_TRUE(fs::exists(job_dir(home.path(), "kept")));

  // From then on the figure is what is on disk, within a tenth.
  const fs::path state = home.path() / "state";
  std::uint64_t shown = 0;
  std::uint64_t on_disk = 0;
  EXPECT_TRUE(eventually([&] {
    auto hb = c.recv_as<ctl::Heartbeat>(5s);
    auto du = du_kib(state);
    if (!hb || !du) return false;
    shown = hb->merovane_kb;
    on_disk = *du;
    return shown * 10 <= on_disk * 11 && on_disk * 10 <= shown * 11;
  })) << "heartbeats show " << shown << " KiB, du -sk " << on_disk << " KiB";
}

}  // namespace
}  // namespace merovane::testing
