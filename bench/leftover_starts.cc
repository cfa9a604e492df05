// Starts beside the removal of dead jobs' leftovers: four re-runs of jobs whose daemon died,
// each over a leftover tree of N directories where its exit record goes, and beside them a plain
// job of another client. Prints how long that other client waited for its job's answer and end,
// how long the re-runs took to end, and how long the leftovers took to be gone.
//
//   bench_leftover_starts [directories per leftover, default 30000] [read-only]
//
// With "read-only" the trees stand where the output goes, each a 0555 directory: moving one into
// another folder needs write on it. Root's moves pass every permission check: run it as
// another user then (setpriv --reuid=nobody --regid=nogroup --clear-groups bench_leftover_starts).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/job_files.h"
#include "bench/job_client.h"

namespace {

using merovane::bench::Client;
using merovane::bench::Clock;
using merovane::bench::seconds;
namespace ctl = merovane::proto::control;
namespace fs = std::filesystem;

constexpr int kReruns = 4;

/// Leftover names the daemon moved aside, plus the trees still where the records go.
std::size_t leftovers_standing(const fs::path& jobs) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(jobs)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".leftover-")) ++n;
    if (fs::is_directory(fs::symlink_status(e.path() / "exit.json"))) ++n;
    if (fs::is_directory(fs::symlink_status(e.path() / "out.log"))) ++n;
  }
  return n;
}

/// Reads `c` until each of `ids` has ended; false when the stream ended first or one was refused.
bool await_exits(Client& c, std::vector<std::string> ids) {
  while (!ids.empty()) {
    auto in = c.next();
    if (!in) return false;
    if (!in->control) continue;
    if (auto* e = std::get_if<ctl::JobExit>(&*in->control)) {
      std::erase(ids, e->job_id);
    } else if (auto* r = std::get_if<ctl::JobRejected>(&*in->control)) {
      std::fprintf(stderr, "%s refused: %s\n", r->job_id.c_str(), r->reason.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int dirs = argc > 1 ? std::atoi(argv[1]) : 30000;
  const bool read_only = argc > 2 && std::string_view(argv[2]) == "read-only";
  const char* tree_name = read_only ? "out.log" : "exit.json";
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  merovane::bench::g_home = home;
  const fs::path jobs = home / "state" / "jobs";
  std::vector<std::string> ids;
  for (int i = 0; i < kReruns; ++i) {
    ids.push_back("dead-" + std::to_string(i));
    merovane::agent::jobs::JobMeta meta;
    meta.job_id = ids.back();
    meta.client = "bench@local";
    const fs::path tree = jobs / ids.back() / tree_name;
    fs::create_directories(tree);
    std::ofstream(jobs / ids.back() / "meta.json") << merovane::agent::jobs::job_meta_json(meta);
    for (int d = 0; d < dirs; ++d) fs::create_directory(tree / std::to_string(d));
  }
  for (const std::string& id : ids) {
    if (read_only) fs::permissions(jobs / id / tree_name, fs::perms(0555));
  }
  int status = 1;
  {
    merovane::testing::Daemon daemon(home, {{"MEROVANE_LOG", "off"}});
    if (!daemon.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", daemon.log().c_str());
      return 1;
    }
    // Each re-run on a connection of its own, as from four terminals: a connection's requests
    // are taken one after the other.
    std::vector<std::unique_ptr<Client>> owners;
    for (int i = 0; i < kReruns; ++i) {
      owners.push_back(std::make_unique<Client>(daemon.socket()));
      if (!owners.back()->greet("bench@local")) return 1;
    }
    merovane::bench::g_client = std::make_unique<Client>(daemon.socket());
    if (!merovane::bench::g_client->greet("other@local") || !merovane::bench::wait_admitted()) {
      std::fprintf(stderr, "no job admitted\n%s\n", daemon.log().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < kReruns; ++i) {
      ctl::JobSubmit rerun;
      rerun.job_id = ids[static_cast<std::size_t>(i)];
      rerun.argv = {"/bin/sh", "-c", "echo again"};
      rerun.cwd = home.string();
      if (!owners[static_cast<std::size_t>(i)]->send(rerun)) return 1;
    }
    const merovane::bench::JobRun plain = merovane::bench::run_job({"/bin/sh", "-c", "exit 5"});
    if (!plain.failure.empty()) {
      std::fprintf(stderr, "the plain job failed: %s\n", plain.failure.c_str());
      return 1;
    }
    bool reran = true;
    for (std::size_t i = 0; i < owners.size(); ++i) {
      reran = await_exits(*owners[i], {ids[i]}) && reran;
    }
    const double reruns_s = seconds(Clock::now() - t0);
    while (leftovers_standing(jobs) > 0 && Clock::now() - t0 < std::chrono::minutes(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double gone_s = seconds(Clock::now() - t0);
    std::printf("leftovers: %d x %d directories%s\n", kReruns, dirs,
                read_only ? ", read-only" : "");
    std::printf("other client's plain job: answered in %.3f s, ended in %.3f s\n",
                seconds(plain.accepted), seconds(plain.complete));
    std::printf("re-runs ended after %.3f s%s; leftovers gone after %.3f s\n", reruns_s,
                reran ? "" : " (not all)", gone_s);
    status = reran ? 0 : 1;
    merovane::bench::g_client.reset();
  }
  std::system(("chmod -R u+rwx '" + home.string() + "'").c_str());
  fs::remove_all(home);
  return status;
}
