// What a job can leave in its own directory for the next daemon to find: the daemon starts,
// serves and tells of every job, whatever stands under the names of the files it reads back, and
// tells of a crash once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "tests/support/daemon.h"
#include "tests/support/planted.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The files of a job that ended with status 7 while its daemon lived, as that daemon wrote them.
void finished_job(const fs::path& home, const std::string& id) {
  agent::jobs::JobMeta meta;
  meta.job_id = id;
  meta.argv0 = "cargo";
  meta.client = "tester@elsewhere";
  meta.cookie = id + "-1";
  // Recent: the janitor keeps it.
  meta.started_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  agent::jobs::ExitRecord exit;
  exit.code = 7;
  exit.wall_ms = 12;
  const fs::path dir = job_dir(home, id);
  write_text(dir / "meta.json", agent::jobs::job_meta_json(meta));
  write_text(dir / "exit.json", agent::jobs::exit_record_json(exit));
  write_text(dir / "out.log", "out bytes\n");
  write_text(dir / "err.log", "err bytes\n");
}

/// How the daemon answers an attach to `id`: its error text, or the exit it replays with the
/// byte counts of both lanes.
std::string attach_answer(WireClient& c, const std::string& id) {
  ctl::JobAttach attach;
  attach.job_id = id;
  if (!c.send(attach)) return "no connection";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) return err->message;
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return fmt::format("exit {} out {} err {}", ex->status.code.value_or(-1), ex->out_bytes,
                         ex->err_bytes);
    }
  }
  return "no answer";
}

std::string restart_story(const std::string& id) {
  return fmt::format("job {} died with a worker restart - no verdict there; re-running is safe",
                     id);
}

/// The log lines holding `text` and naming `id` as a field value (alone, or in a list).
int lines_naming(const std::string& log, const std::string& text, const std::string& id) {
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    for (auto at = line.find(id); at != std::string::npos; at = line.find(id, at + 1)) {
      const std::size_t end = at + id.size();
      const bool starts = at > 0 && (line[at - 1] == '=' || line[at - 1] == ' ');
      const bool ends = end == line.size() || line[end] == ' ' || line[end] == ',';
      if (starts && ends) {
        ++n;
        break;
      }
    }
  }
  return n;
}

constexpr std::string_view kUnreadable = "unreadable job files from a previous daemon";

TEST(ServeJobFiles, WhateverAJobLeftUnderItsFilesTheNextDaemonServesAndTellsOfEveryJob) {
  TempDir home;
  TempDir outside;
  const fs::path sparse = sparse_file(outside.path() / "sparse");
  struct Case {
    std::string id;
    std::string want;  // the attach answer
    bool warned;       // one warning names the job
  };
  std::vector<Case> cases;
  for (const char* file : {"meta.json", "exit.json", "out.log", "err.log"}) {
    for (const PlantCase& p : kPlants) {
      const std::string id = fmt::format("{}-{}", fs::path(file).stem().string(), p.name);
      finished_job(home.path(), id);
      plant_at(job_dir(home.path(), id) / file, p.plant, sparse);
      const std::string_view f = file;
      const bool spool = f.ends_with(".log");
      // A shorter spool is only shorter output.
      const bool whole_spool = spool && (p.plant == Plant::empty || p.plant == Plant::cut);
      std::string want;
      if (f == "meta.json") {
        // No record of who ran it: no job to name.
        want = "unknown job " + id;
      } else if (f == "exit.json") {
        // No readable result: the job died with its daemon as far as anyone can tell.
        want = restart_story(id);
      } else {
        const std::uint64_t kept = p.plant == Plant::cut ? 5 : 0;
        want = fmt::format("exit 7 out {} err {}", f == "out.log" ? kept : 10,
                           f == "err.log" ? kept : 10);
      }
      cases.push_back({id, want, !whole_spool});
    }
  }
  finished_job(home.path(), "intact");
  cases.push_back({"intact", "exit 7 out 10 err 10", false});

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    for (const Case& k : cases) {
      EXPECT_EQ(attach_answer(c, k.id), k.want) << k.id;
    }
    // Nothing was read whole: no file of a gigabyte came into memory.
    const auto peak_kb = peak_rss_kb(d.pid());
    ASSERT_TRUE(peak_kb) << "no peak memory reading of the daemon";
    EXPECT_LT(*peak_kb, 256u * 1024) << d.log();
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    for (const Case& k : cases) {
      // One warning per job, from the first start only: later starts stay quiet about it.
      EXPECT_EQ(lines_naming(log, std::string(kUnreadable), k.id), k.warned && start == 0 ? 1 : 0)
          << k.id << "\n" << log;
    }
  }
}

TEST(ServeJobFiles, AnExitRecordThatCannotBeStoredIsLoggedAndTheJobGetsTheRestartStory) {
  TempDir home;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    // The job makes a directory of its record's name: the record cannot take its place.
    ASSERT_TRUE(c.send(shell_job("blocked", "mkdir \"$MEROVANE_HOME/../exit.json\"; exit 3")));
    auto ex = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ex) << d.log();
    EXPECT_EQ(ex->status.code, 3);  // the client still hears how the job ended
    ASSERT_TRUE(c.send(shell_job("stored", "exit 4")));
    ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << d.log();
    ::kill(d.pid(), SIGKILL);
    EXPECT_EQ(d.exit_status(), 128 + SIGKILL);
    const std::string log = d.log();
    auto line = log.find("exit record write failed");
    ASSERT_NE(line, std::string::npos) << log;
    const std::size_t from = log.rfind('\n', line) + 1;  // 0 on the first line
    const std::string rest = log.substr(from, log.find('\n', line) - from);
    EXPECT_NE(rest.find("ERROR"), std::string::npos) << rest;
    EXPECT_NE(rest.find("blocked"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Is a directory"), std::string::npos) << rest;
    // The stored record is the whole compact line; no temporary file stays beside it.
    const std::string stored = slurp(job_dir(home.path(), "stored") / "exit.json");
    EXPECT_TRUE(stored.starts_with(
        R"({"code":4,"quarantine_code":null,"quarantined":null,"signal":null,"wall_ms":)"))
        << stored;
    EXPECT_TRUE(stored.ends_with("}")) << stored;
    for (const auto& e : fs::directory_iterator(job_dir(home.path(), "stored"))) {
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
  }
  // A kill while a record is written, or a full disk, leaves a cut record at worst.
  write_text(job_dir(home.path(), "stored") / "exit.json", "{\"code\":4,");
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attach_answer(c, "blocked"), restart_story("blocked"));
  EXPECT_EQ(attach_answer(c, "stored"), restart_story("stored"));
}

TEST(ServeJobFiles, ACrashIsToldOfOnceNamingItsJobsAndTheirRestartStoryStays) {
  TempDir home;
  // Two jobs that ran when their daemon was killed: a record of their start, no result.
  for (const std::string id : {"build-1", "test-2"}) {
    agent::jobs::JobMeta meta;
    meta.job_id = id;
    meta.client = "tester@elsewhere";
    write_text(job_dir(home.path(), id) / "meta.json", agent::jobs::job_meta_json(meta));
  }
  struct stat before {};
  ASSERT_EQ(::stat(job_dir(home.path(), "build-1").c_str(), &before), 0);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d, Ready::kWelcomed);
    EXPECT_EQ(attach_answer(c, "build-1"), restart_story("build-1"));
    EXPECT_EQ(attach_answer(c, "test-2"), restart_story("test-2"));
    EXPECT_EQ(d.stop(), 0);
    const std::string log = d.log();
    const std::string warning = "previous daemon died under running jobs";
    EXPECT_EQ(lines_naming(log, warning, "build-1"), start == 0 ? 1 : 0) << log;
    EXPECT_EQ(lines_naming(log, warning, "test-2"), start == 0 ? 1 : 0) << log;
    EXPECT_EQ(log.find(warning) != std::string::npos, start == 0) << log;
  }
  // The job's directory keeps its age: the janitor removes it when it would have.
  struct stat after {};
  ASSERT_EQ(::stat(job_dir(home.path(), "build-1").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Its files are as the daemon wrote them.
  agent::jobs::JobMeta meta;
  meta.job_id = "build-1";
  meta.client = "tester@elsewhere";
  EXPECT_EQ(slurp(job_dir(home.path(), "build-1") / "meta.json"), agent::jobs::job_meta_json(meta));
}

}  // namespace
}  // namespace merovane::testing
