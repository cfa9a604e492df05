#include "agent/serve/audit_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;

using merovane::testing::slurp;

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(AuditLog, LineShape) {
  AuditLog own{"/x/audit.log", std::nullopt, std::nullopt};
  EXPECT_EQ(audit_line(own, "gc", "-", "-", "reaped 2 idle pool(s)", 17),
            "{\"air_id\":null,\"client\":\"-\",\"detail\":\"reaped 2 idle pool(s)\",\"event\":\"gc\","
            "\"job\":\"-\",\"peer\":null,\"ts\":17}\n");
  AuditLog conn{"/x/audit.log", "1000:42", "abcdef0123"};
  EXPECT_EQ(audit_line(conn, "cancel", "c@h", "j1", "a \"q\" \\ \n b", 5),
            "{\"air_id\":\"abcdef0123\",\"client\":\"c@h\",\"detail\":\"a \\\"q\\\" \\\\ \\n b\","
            "\"event\":\"cancel\",\"job\":\"j1\",\"peer\":\"1000:42\",\"ts\":5}\n");
  // A gated connection's member sits in its place in the key order.
  AuditLog gated{"/x/audit.log", "1000:42", std::nullopt, "bob"};
  EXPECT_EQ(audit_line(gated, "submit", "alice@laptop", "j2", "/bin/true", 6),
            "{\"air_id\":null,\"client\":\"alice@laptop\",\"detail\":\"/bin/true\","
            "\"event\":\"submit\",\"job\":\"j2\",\"member\":\"bob\",\"peer\":\"1000:42\","
            "\"ts\":6}\n");
  EXPECT_EQ(audit_rotated_path("/s/audit.log"), fs::path("/s/audit.log.1"));
  EXPECT_EQ(audit_lock_path("/s/audit.log"), fs::path("/s/audit.log.lock"));
}

TEST(AuditLog, AppendsOwnerOnlyAndSurvivesAMissingDirectory) {
  testing::TempDir dir;
  AuditLog log{dir.path() / "audit.log", "0:1", std::nullopt};
  append_audit_line(log, "adopt", "c", "j", "explicit JobDetach");
  append_audit_line(log, "adopt", "c", "j2", "explicit JobDetach");
  EXPECT_EQ(count_lines(slurp(log.path)), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  append_audit_line(AuditLog{dir.path() / "missing" / "audit.log", {}, {}}, "gc", "-", "-", "");
}

// Another writer (a command-line verb, an operator) may move, remove or replace the log between
// two lines of the daemon: the next line goes to the file under the name, never to the old one.
TEST(AuditLog, NextLineGoesToTheFileNowUnderTheName) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& log, const fs::path& moved);
    bool moved_kept;  // the old file still exists at `moved`
  };
  const Case cases[] = {
      {"renamed away", [](const fs::path& log, const fs::path& moved) { fs::rename(log, moved); },
       true},
      {"removed", [](const fs::path& log, const fs::path&) { fs::remove(log); }, false},
      {"replaced",
       [](const fs::path& log, const fs::path& moved) {
         fs::rename(log, moved);
         std::ofstream(log) << "fresh\n";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    AuditLog log{dir.path() / "audit.log", {}, {}};
    const fs::path moved = dir.path() / "elsewhere.log";
    append_audit_line(log, "submit", "c", "j1", "first");
    c.change(log.path, moved);
    append_audit_line(log, "exit", "c", "j1", "second");
    const std::string now = slurp(log.path);
    EXPECT_NE(now.find("second"), std::string::npos) << now;
    EXPECT_EQ(now.find("first"), std::string::npos) << now;
    if (c.moved_kept) {
      const std::string old = slurp(moved);
      EXPECT_EQ(count_lines(old), 1u) << old;
      EXPECT_EQ(old.find("second"), std::string::npos) << old;
    }
    struct stat st {};
    ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
    if (std::string_view(c.name) != "replaced") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(AuditLog, RotatesOnlyPastTheLimit) {
  testing::TempDir dir;
  AuditLog log{dir.path() / "audit.log", {}, {}};
  {
    std::ofstream out(log.path, std::ios::binary);
    out << std::string(kAuditRotateBytes, 'x');
  }
  append_audit_line(log, "gc", "-", "-", "first");
  EXPECT_FALSE(fs::exists(audit_rotated_path(log.path)));  // exactly the limit is not rotated
  append_audit_line(log, "gc", "-", "-", "second");
  ASSERT_TRUE(fs::exists(audit_rotated_path(log.path)));
  std::string fresh = slurp(log.path);
  EXPECT_EQ(count_lines(fresh), 1u);
  EXPECT_NE(fresh.find("second"), std::string::npos);
  EXPECT_NE(slurp(audit_rotated_path(log.path)).find("first"), std::string::npos);
}

TEST(AuditLog, ConcurrentWritersRotateExactlyOnce) {
  testing::TempDir dir;
  AuditLog log{dir.path() / "audit.log", {}, {}};
  const std::string seed = "SEED" + std::string(kAuditRotateBytes, 's') + "\n";
  {
    std::ofstream out(log.path, std::ios::binary);
    out << seed;
  }
  constexpr int kThreads = 16, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        append_audit_line(log, "submit", "c", std::to_string(t), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // A second rotation would have pushed the seeded generation out of audit.log.1.
  std::string rotated = slurp(audit_rotated_path(log.path));
  std::string current = slurp(log.path);
  EXPECT_EQ(rotated.rfind("SEED", 0), 0u);
  EXPECT_EQ(current.find("SEED"), std::string::npos);
  EXPECT_EQ(count_lines(rotated) + count_lines(current), 1u + kThreads * kLines);
}

// The log lies in the state directory, which every job can write to: what a job leaves under its
// name is neither waited on nor written through, and the daemon goes on.
TEST(AuditLog, WhatAJobLeavesUnderTheNameIsNeitherWaitedOnNorWrittenThrough) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& outside);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"link to a file", [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); }},
      {"dangling link", [](const fs::path& log, const fs::path& outside) {
         fs::remove(outside);
         fs::create_symlink(outside, log);
       }},
      {"directory", [](const fs::path& log, const fs::path&) { fs::create_directories(log); }},
      {"hard link to a file", [](const fs::path& log, const fs::path& outside) {
         ASSERT_EQ(::link(outside.c_str(), log.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path outside = dir.path() / "users-file";
    testing::write_text(outside, "");
    AuditLog log{dir.path() / "audit.log", std::nullopt, std::nullopt};
    c.plant(log.path, outside);
    // Left behind, blocked for good, if the append waits: the test fails instead of hanging.
    auto done = std::make_shared<std::promise<void>>();
    auto appended = done->get_future();
    std::thread([done, log] {
      append_audit_line(log, "queued", "c", "j", "");
      done->set_value();
    }).detach();
    ASSERT_EQ(appended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the append waited on what stands under the name";
    EXPECT_TRUE(!fs::exists(outside) || fs::file_size(outside) == 0);
  }
}

}  // namespace
}  // namespace merovane::agent::serve
