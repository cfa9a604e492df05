#include "agent/serve/audit_log.h"

#include <fcntl.h>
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

#include "core/fs/held_dir.h"
#include "core/log/capture.h"
#include "tests/support/file_size_limit.h"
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

/// The lines of `text` that are not one whole audit record each (a torn or glued line).
std::vector<std::string> broken_lines(const std::string& text) {
  std::vector<std::string> broken;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool whole = line.rfind("{\"air_id\"", 0) == 0 && line.back() == '}' &&
                       testing::count_of(line, "\"air_id\"") == 1;
    if (!whole) broken.push_back(line);
  }
  if (!text.empty() && text.back() != '\n') broken.push_back("(no final newline)");
  return broken;
}

constexpr const char* kFragment = "{\"air_id\":null,\"cli";

// A full disk cuts a line short: what landed is taken back, and a fragment an earlier writer
// left (a crash mid-line) is ended before the next line, which never glues onto it.
TEST(AuditLog, ALineCutShortIsTakenBackAndNoLineGluesOntoAFragment) {
  struct Case {
    const char* name;
    bool fragment_left;  // the file ends in a fragment before the cut line
  };
  for (const Case& c : {Case{"cut by the disk", false}, Case{"after a crash's fragment", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    AuditLog log{dir.path() / "audit.log", {}, {}};
    append_audit_line(log, "submit", "c", "first", "whole");
    if (c.fragment_left) {
      std::ofstream(log.path, std::ios::app) << kFragment;
    }
    {
      // Room for a few bytes more: the next line lands only in part.
      testing::FileSizeLimit limit(fs::file_size(log.path) + 40);
      ASSERT_TRUE(limit.ok());
      append_audit_line(log, "submit", "c", "cut", std::string(300, 'x'));
    }
    append_audit_line(log, "exit", "c", "after", "room again");
    const std::string text = slurp(log.path);
    EXPECT_EQ(text.find("\"job\":\"cut\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"job\":\"after\""), std::string::npos) << text;
    // The fragment stands alone on its line; nothing of the cut line is left.
    std::vector<std::string> expected;
    if (c.fragment_left) expected.push_back(kFragment);
    EXPECT_EQ(broken_lines(text), expected) << text;
  }
}

// In the state directory the daemon holds, what a job leaves under the log's name gives way to
// a fresh log: the line lands, nothing is written through to a file of the user's, and the
// daemon's log names what was found once. A directory holding anything is someone's data: it
// stays, and the lines lost to it are told of once, then counted when the log is written again.
TEST(AuditLog, WhatStandsUnderTheNameGivesWayToAFreshLogOrIsToldOf) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& users);
    const char* told;  // what the daemon's log says of it
    bool lands;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "\"found\":\"a FIFO\"", true},
      {"link to a user's file",
       [](const fs::path& log, const fs::path& users) { fs::create_symlink(users, log); },
       "\"found\":\"a symbolic link\"", true},
      {"empty directory", [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
       "\"found\":\"a directory\"", true},
      {"hard link to a user's file",
       [](const fs::path& log, const fs::path& users) {
         ASSERT_EQ(::link(users.c_str(), log.c_str()), 0);
       },
       "\"found\":\"a hard link of another file\"", true},
      {"directory holding files",
       [](const fs::path& log, const fs::path&) { testing::write_text(log / "kept", "data\n"); },
       "cannot write the audit log - its lines are lost until it can", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path state = home.path() / "state";
    const fs::path users = home.path() / "users-file";
    testing::write_text(users, "the user's own\n");
    auto held = core::fs::hold_dir(state);
    ASSERT_TRUE(held.has_value());
    AuditLog log{state / "audit.log", {}, {}, std::nullopt, *held};
    core::telemetry::ScopedCapture cap("trace", /*json=*/true);
    c.plant(log.path, users);
    for (const std::string id : {"one", "two", "three"}) append_audit_line(log, "gc", "-", id, "");
    EXPECT_EQ(slurp(users), "the user's own\n");
    std::size_t told = 0;
    for (const std::string& line : cap.lines()) told += testing::count_of(line, c.told);
    std::string said;
    for (const std::string& line : cap.lines()) said += line;
    EXPECT_EQ(told, 1u) << said;
    if (c.lands) {
      struct stat st {};
      ASSERT_EQ(::lstat(log.path.c_str(), &st), 0);
      ASSERT_TRUE(S_ISREG(st.st_mode));  // a FIFO left there would hold the read below
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(count_lines(slurp(log.path)), 3u);
    } else {
      EXPECT_EQ(slurp(log.path / "kept"), "data\n");
      // Cleared: the next line lands, and says how many were lost.
      fs::remove_all(log.path);
      append_audit_line(log, "gc", "-", "four", "");
      EXPECT_EQ(count_lines(slurp(log.path)), 1u);
      std::size_t counted = 0;
      for (const std::string& line : cap.lines()) counted += testing::count_of(line, "\"lost\":3");
      EXPECT_EQ(counted, 1u);
    }
  }
}

}  // namespace
}  // namespace merovane::agent::serve
