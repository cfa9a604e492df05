// The audit log lies in the state directory, where every job can write: a job that puts a hard
// link to a user's file under its name gets nothing of the daemon's written into that file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// Runs job `id` on `c` to its exit: "exit <code>", a refusal's reason, or "no answer".
std::string run_to_exit(WireClient& c, const std::string& id) {
  if (!c.send(shell_job(id, "exit 0"))) return "no connection";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return "exit " + std::to_string(ex->status.code.value_or(-1));
    }
    if (auto* rej = std::get_if<ctl::JobRejected>(&*msg); rej && rej->job_id == id) {
      return rej->reason;
    }
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) return err->message;
  }
  return "no answer";
}

TEST(ServeAuditLink, AHardLinkToAUsersFileInTheAuditLogsPlaceIsNeverWrittenThrough) {
  TempDir home;
  TempDir outside;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  const fs::path audit = home.path() / "state" / "audit.log";
  ASSERT_EQ(run_to_exit(c, "before"), "exit 0") << d.log();
  ASSERT_TRUE(fs::exists(audit));
  // What a job of the daemon's user can do: the audit log's name now leads to the user's file.
  const fs::path users = outside.path() / "notes.txt";
  write_text(users, "the user's own words\n");
  fs::remove(audit);
  ASSERT_EQ(::link(users.c_str(), audit.c_str()), 0);
  ASSERT_EQ(run_to_exit(c, "after"), "exit 0") << d.log();
  EXPECT_EQ(slurp(users), "the user's own words\n");
  struct stat st {};
  ASSERT_EQ(::lstat(audit.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 1u);
  // The daemon goes on with its log in a file of its own.
  EXPECT_NE(slurp(audit).find("\"job\":\"after\""), std::string::npos) << slurp(audit);
}

}  // namespace
}  // namespace merovane::testing
