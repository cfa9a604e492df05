// What an app client of the built coordinator sees of a fleet of real `merovaned serve` workers
// reached through exec rows: the snapshot frames on coord.sock while every worker runs a job, and
// after one of the daemons was killed (its link down, its job no longer listed as running), next
// to a row whose daemon never ran.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/build.h"
#include "tests/support/daemon.h"
#include "tests/support/line_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"
#include "tests/support/wire_client.h"

namespace merovane::coord {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using merovane::testing::Daemon;
using merovane::testing::LineClient;
using merovane::testing::TempDir;
using merovane::testing::WireClient;

/// Whether the worker's last heartbeat counted exactly one running job.
bool counts_one_job(const json* w) {
  if (w == nullptr) return false;
  auto n = w->find("jobs_running");
  return n != w->end() && n->is_number_unsigned() && n->get<std::uint64_t>() == 1;
}

/// The view of worker `id` in a frame; null when the frame has none.
const json* worker_view_in(const json& frame, const std::string& id) {
  auto workers = frame.find("workers");
  if (workers == frame.end() || !workers->is_array()) return nullptr;
  for (const auto& w : *workers) {
    if (w.value("id", "") == id) return &w;
  }
  return nullptr;
}

/// A field of a view as text; empty when absent or not text.
std::string text_of(const json* view, const char* key) {
  if (view == nullptr || !view->contains(key) || !(*view)[key].is_string()) return {};
  return (*view)[key].get<std::string>();
}

/// The ids of the jobs the frame lists as running on `worker`.
std::vector<std::string> running_on(const json& frame, const std::string& worker) {
  std::vector<std::string> ids;
  for (const auto& r : frame.value("running", json::array())) {
    if (r.value("worker", "") == worker) ids.push_back(r.value("job_id", ""));
  }
  return ids;
}

/// Creates the file the test's jobs wait for when it goes, so that a failed assertion leaves no
/// job looping behind (and the daemons' stop is not held by their drain).
struct JobsStopFile {
  fs::path path;
  ~JobsStopFile() { merovane::testing::write_text(path, ""); }
};

class SnapshotFleetTest : public ::testing::Test {
 protected:
  ~SnapshotFleetTest() override { merovane::testing::stop_child(coordinator_); }

  std::string exec_row(const std::string& id, const fs::path& home) const {
    return "[[worker]]\nid = \"" + id + "\"\ntransport = \"exec\"\nmerovaned = \"" +
           std::string(MEROVANED_PATH) + "\"\nhome = \"" + home.string() + "\"\n";
  }

  void start_coordinator(merovane::testing::EnvOverrides extra = {}) {
    merovane::testing::StartOptions o;
    extra["MEROVANE_HOME"] = home_.string();
    extra["MEROVANE_COORD_TEST_TIMING"] = "fast";
    extra["NO_COLOR"] = "1";
    o.env = merovane::testing::make_env(extra);
    o.stdout_path = tmp_ / "coord.out";
    o.stderr_path = tmp_ / "coord.err";
    coordinator_ = merovane::testing::start_process({COORDINATOR_PATH, "serve"}, o);
  }
  std::string coordinator_log() const {
    return merovane::testing::slurp(tmp_ / "coord.out") + merovane::testing::slurp(tmp_ / "coord.err");
  }

  /// Starts the coordinator on a roster of `rows`; an app client's connection to its socket, -1
  /// when none could be made.
  int app_of(const std::string& rows, merovane::testing::EnvOverrides extra = {}) {
    merovane::testing::write_text(home_ / "workers.toml", "schema = 1\n" + rows);
    start_coordinator(std::move(extra));
    const fs::path sock = home_ / "run" / "coord.sock";
    const bool up = merovane::testing::eventually(
        [&] {
          int fd = merovane::testing::connect_unix(sock);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(30));
    return up ? merovane::testing::connect_unix(sock) : -1;
  }

  /// Reads frames until one satisfies `want` (true) or the deadline passes (false); `last` keeps
  /// the newest frame either way, for the failure message.
  static bool frame_where(LineClient& client, const std::function<bool(const json&)>& want,
                          json& last, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !client.closed()) {
      auto line = client.read_line(std::chrono::seconds(1));
      if (!line) continue;
      json frame = json::parse(*line, nullptr, /*allow_exceptions=*/false);
      if (frame.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << line->substr(0, 200);
        return false;
      }
      last = std::move(frame);
      if (want(last)) return true;
    }
    return false;
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "h";
  pid_t coordinator_ = -1;
};

TEST_F(SnapshotFleetTest, ARunningWorkerIsLiveWithItsBuildAndAStoppedOneLostWithoutItsJobs) {
  // The killed daemon's job outlives it; its processes come to this test to be reaped.
  merovane::testing::Subreaper reaper;
  ASSERT_TRUE(reaper.ok());
  const std::string build(core::build::build_id_static());
  const fs::path stop = tmp_ / "stop";
  const fs::path job_pid_file = tmp_ / "job2.pid";
  {
    Daemon up(tmp_ / "d1"), gone(tmp_ / "d2");
    ASSERT_TRUE(up.wait_ready()) << up.log();
    ASSERT_TRUE(gone.wait_ready()) << gone.log();
    const JobsStopFile stop_jobs{stop};
    const fs::path never = tmp_ / "d3";  // a home no daemon ever serves
    fs::create_directories(never);
    LineClient app(
        app_of(exec_row("w1", up.home()) + exec_row("w2", gone.home()) + exec_row("w3", never)));
    ASSERT_GE(app.fd(), 0) << coordinator_log();

    const std::string wait_stop = "while [ ! -e " + stop.string() + " ]; do sleep 0.05; done";
    WireClient c1 = merovane::testing::connect_ready(up);
    WireClient c2 = merovane::testing::connect_ready(gone);
    ASSERT_TRUE(c1.send(merovane::testing::shell_job("job-1", wait_stop)));
    ASSERT_TRUE(c2.send(
        merovane::testing::shell_job("job-2", "echo $$ > " + job_pid_file.string() + "; " + wait_stop)));

    // Both daemons serve, each with its job; the third row was never reached.
    json frame;
    const bool both_running = frame_where(app, [&](const json& f) {
      const json* w1 = worker_view_in(f, "w1");
      const json* w2 = worker_view_in(f, "w2");
      // The job list can come before the heartbeat that counts the job: wait for both.
      return text_of(w1, "link") == "live" && text_of(w2, "link") == "live" &&
             counts_one_job(w1) && counts_one_job(w2) &&
             running_on(f, "w1") == std::vector<std::string>{"job-1"} &&
             running_on(f, "w2") == std::vector<std::string>{"job-2"};
    }, frame);
    ASSERT_TRUE(both_running) << frame.dump() << "\n" << coordinator_log();
    for (const char* id : {"w1", "w2"}) {
      const json* w = worker_view_in(frame, id);
      EXPECT_EQ(text_of(w, "version"), build) << id;
      EXPECT_EQ(w->value("jobs_running", 0), 1) << id;
      EXPECT_TRUE(text_of(w, "down_reason").empty()) << id;
    }
    for (const auto& r : frame["running"]) EXPECT_EQ(r.value("state", ""), "running") << r.dump();
    EXPECT_EQ(text_of(&frame, "mirror_build"), build);
    const json* w3 = worker_view_in(frame, "w3");
    ASSERT_NE(w3, nullptr) << frame.dump();
    EXPECT_EQ(text_of(w3, "link"), "lost");
    EXPECT_FALSE(text_of(w3, "down_reason").empty()) << w3->dump();
    EXPECT_TRUE(text_of(w3, "version").empty()) << w3->dump();

    // The second daemon dies with its job still running.
    ASSERT_TRUE(merovane::testing::eventually([&] { return fs::exists(job_pid_file); }));
    ASSERT_EQ(::kill(gone.pid(), SIGKILL), 0);
    ::waitpid(gone.pid(), nullptr, 0);
    gone.forget();

    const bool w2_lost = frame_where(app, [&](const json& f) {
      return text_of(worker_view_in(f, "w2"), "link") == "lost";
    }, frame);
    ASSERT_TRUE(w2_lost) << frame.dump() << "\n" << coordinator_log();
    const json* w2 = worker_view_in(frame, "w2");
    EXPECT_FALSE(text_of(w2, "down_reason").empty()) << w2->dump();
    // What only a fresh heartbeat tells is gone with the link, and so is the job.
    EXPECT_TRUE(text_of(w2, "version").empty()) << w2->dump();
    EXPECT_FALSE(w2->contains("jobs_running") && !(*w2)["jobs_running"].is_null()) << w2->dump();
    EXPECT_TRUE(running_on(frame, "w2").empty()) << frame.dump();
    // The first worker and its job are untouched.
    const json* w1 = worker_view_in(frame, "w1");
    EXPECT_EQ(text_of(w1, "link"), "live") << frame.dump();
    EXPECT_EQ(text_of(w1, "version"), build);
    EXPECT_EQ(running_on(frame, "w1"), std::vector<std::string>{"job-1"});
    // And it stays so in the frames that follow (each is a fresh build).
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(frame_where(app, [](const json&) { return true; }, frame)) << coordinator_log();
      EXPECT_EQ(text_of(worker_view_in(frame, "w2"), "link"), "lost") << frame.dump();
      EXPECT_TRUE(running_on(frame, "w2").empty()) << frame.dump();
    }
  }
  // The orphaned job ends on the stop file; reap it so nothing is left behind.
  pid_t job2 = -1;
  std::ifstream(job_pid_file) >> job2;
  ASSERT_GT(job2, 0);
  EXPECT_TRUE(merovane::testing::eventually([&] {
    merovane::testing::reap_ended_children_except(coordinator_);
    return ::kill(job2, 0) != 0 && errno == ESRCH;
  }));
}

TEST_F(SnapshotFleetTest, AWorkerThatFallsSilentTurnsStaleThenLostAndLiveAgainWhenItSpeaks) {
  // The heartbeat ages shortened, still above the daemon's one-second heartbeat; the link's own
  // silence limit (ten seconds) stays far off, so only the ages decide.
  Daemon worker(tmp_ / "d1");
  ASSERT_TRUE(worker.wait_ready()) << worker.log();
  LineClient app(app_of(exec_row("w1", worker.home()), {{"MEROVANE_COORD_STALE_AFTER_MS", "1500"},
                                                         {"MEROVANE_COORD_LOST_AFTER_MS", "3000"}}));
  ASSERT_GE(app.fd(), 0) << coordinator_log();
  auto link_is = [](const char* state) {
    return [state](const json& f) { return text_of(worker_view_in(f, "w1"), "link") == state; };
  };
  json frame;
  ASSERT_TRUE(frame_where(app, link_is("live"), frame)) << frame.dump() << coordinator_log();
  // Stopped, the daemon sends nothing, yet its connection stays open.
  ASSERT_EQ(::kill(worker.pid(), SIGSTOP), 0);
  const bool stale = frame_where(app, link_is("stale"), frame);
  const bool lost = frame_where(app, link_is("lost"), frame);
  ASSERT_EQ(::kill(worker.pid(), SIGCONT), 0);
  ASSERT_TRUE(stale) << frame.dump() << coordinator_log();
  ASSERT_TRUE(lost) << frame.dump() << coordinator_log();
  const json* w1 = worker_view_in(frame, "w1");
  // Only its age made it lost: the link was never marked down, and what a fresh heartbeat tells
  // is gone with it.
  EXPECT_TRUE(text_of(w1, "down_reason").empty()) << w1->dump();
  EXPECT_TRUE(text_of(w1, "version").empty()) << w1->dump();
  ASSERT_TRUE(frame_where(app, link_is("live"), frame)) << frame.dump() << coordinator_log();
}

}  // namespace
}  // namespace merovane::coord
