// Jobs a client asked to keep: submitted detached, or detached with job_detach. They run on after
// every connection of their client has ended, past the orphan grace, and a later connection reads
// their whole output and their exit.
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServeDetached, KeptJobsOutliveTheirClientAndReplayWholeToALaterConnection) {
  Subreaper adopt;
  TempDir home;
  // A short grace: a keep-flag the daemon ignored would stop the job while the test waits.
  Daemon d(home.path(), {{"MEROVANE_ORPHAN_GRACE_MS", "200"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();

  // Each job prints, waits until the test lets it go, prints again and ends with its own code.
  auto gated = [&](const std::string& id) {
    const std::string go = (home / ("go-" + id)).string();
    return shell_job(id, "echo start " + id + "; while [ ! -e '" + go + "' ]; do sleep 0.02; "
                         "done; echo end " + id + "; exit 7");
  };
  struct Case {
    std::string id;
    bool submit_detached;  ///< the submission's detach flag
    bool send_detach;      ///< job_detach after the first output
  };
  const Case cases[] = {{"submitted", true, false}, {"detached", false, true}};
  std::map<std::string, pid_t> groups;
  {
    WireClient c = connect_ready(d);
    for (const auto& k : cases) {
      ctl::JobSubmit s = gated(k.id);
      s.detach = k.submit_detached;
      ASSERT_TRUE(c.send(s));
      auto acc = c.find<ctl::JobAccepted>();
      ASSERT_TRUE(acc) << k.id << d.log();
      groups[k.id] = acc->pgid;
      const std::string first = "start " + k.id + "\n";
      ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane) == first; })) << k.id;
      if (k.send_detach) {
        ctl::JobDetach detach;
        detach.job_id = k.id;
        ASSERT_TRUE(c.send(detach));
      }
    }
    // A job nobody keeps, started on the same connection: its orphan stop shows that the grace
    // of this connection's end has passed.
    ASSERT_TRUE(c.send(shell_job("witness", "echo up; while :; do sleep 0.05; done")));
    auto witness = c.find<ctl::JobAccepted>();
    ASSERT_TRUE(witness) << d.log();
    ASSERT_TRUE(c.read_until([&] { return c.lane(witness->out_lane) == "up\n"; }));
    ctl::Ping ping;
    ping.nonce = 1;
    ASSERT_TRUE(c.send(ping));
    ASSERT_TRUE(c.find<ctl::Pong>());  // every job_detach was handled
  }
  // The client is gone: the unkept job is stopped after the grace, the kept ones run on.
  ASSERT_TRUE(eventually([&] { return fs::exists(job_dir(home.path(), "witness") / "exit.json"); }))
      << d.log();
  for (const auto& k : cases) {
    EXPECT_FALSE(fs::exists(job_dir(home.path(), k.id) / "exit.json")) << k.id;
    EXPECT_FALSE(group_gone(groups[k.id])) << k.id;
  }

  // A later connection attaches from the start, lets the jobs end and reads everything.
  WireClient later = connect_ready(d);
  for (const auto& k : cases) {
    ctl::JobAttach attach;
    attach.job_id = k.id;
    ASSERT_TRUE(later.send(attach));
    auto attached = later.find<ctl::JobAttached>();
    ASSERT_TRUE(attached) << k.id << d.log();
    EXPECT_EQ(attached->job_id, k.id);
    write_text(home / ("go-" + k.id), "");
    auto ex = later.find<ctl::JobExit>(30s);
    ASSERT_TRUE(ex) << k.id << d.log();
    EXPECT_EQ(ex->job_id, k.id);
    EXPECT_EQ(ex->status.code, 7) << k.id;
    EXPECT_FALSE(ex->status.signal) << k.id;
    const std::string whole = "start " + k.id + "\nend " + k.id + "\n";
    EXPECT_EQ(ex->out_bytes, whole.size()) << k.id;
    ASSERT_TRUE(later.read_until(
        [&] { return later.lane(attached->out_lane).size() >= ex->out_bytes; }))
        << k.id;
    EXPECT_EQ(later.lane(attached->out_lane), whole) << k.id;
    EXPECT_TRUE(eventually([&] { return group_gone(groups[k.id]); })) << k.id;
  }
  const std::string audit = slurp(home / "state" / "audit.log");
  EXPECT_NE(audit.find("\"event\":\"orphan\""), std::string::npos) << audit;
  for (const auto& k : cases) {
    for (std::size_t at = 0; (at = audit.find("\"event\":\"orphan\"", at)) != std::string::npos;
         ++at) {
      const std::string line = audit.substr(audit.rfind('\n', at) + 1,
                                            audit.find('\n', at) - audit.rfind('\n', at) - 1);
      EXPECT_EQ(line.find("\"" + k.id + "\""), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace merovane::testing
