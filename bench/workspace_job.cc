// Submission to job_accepted for a job in a workspace pool of 20,000 files, against `git status`
// of that worktree in the same run (the render, guard tree and tree id a workspace job computes
// before it starts are git work of that order), with a plain-directory job as a second reference.
//
// Runs a real daemon on a throw-away home; a developer repository of 20,000 files is pushed to
// the pool's mirror and applied as a client does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include "bench/job_client.h"
#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/support/daemon.h"
#include "core/sys/process.h"

extern char** environ;

namespace {

using namespace merovane::bench;

const std::vector<std::string> kEcho = {"/bin/echo", "x"};

// A shell command line's standard output, trailing line ends removed; aborts when it fails.
std::string sh_out(const std::string& command) {
  merovane::core::sys::LaunchOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.out = merovane::core::sys::Stdio::pipe();
  auto child = merovane::core::sys::launch(options);
  if (!child) std::abort();
  merovane::core::sys::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto status = merovane::core::sys::wait_child(*child);
  if (!status || *status != 0) std::abort();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<ctl::Control> next_control() {
  while (auto in = g_client->next()) {
    if (in->control && !std::holds_alternative<ctl::Heartbeat>(*in->control)) return in->control;
  }
  return std::nullopt;
}

// init, a 20,000-file developer tree pushed as a client pushes it, and the apply.
bool make_pool(const fs::path& dev) {
  ctl::WorkspaceInit init;
  init.repo = "big";
  if (!g_client->send(init)) return false;
  auto ready = next_control();
  if (!ready || !std::holds_alternative<ctl::WorkspaceReady>(*ready)) return false;
  const std::string mirror = std::get<ctl::WorkspaceReady>(*ready).bare_path;
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(dev / ("d" + std::to_string(d)));
    for (int f = 0; f < 200; ++f) {
      std::FILE* out = std::fopen((dev / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")).c_str(), "w");
      std::fprintf(out, "file %d %d\n", d, f);
      std::fclose(out);
    }
  }
  const std::string git = "git -C " + dev.string() + " -c user.name=b -c user.email=b@x.invalid ";
  sh_out(git + "init -q && " + git + "add -A && " + git + "commit -q -m first");
  const std::string head = sh_out(git + "rev-parse HEAD");
  const std::string tree = sh_out(git + "write-tree");
  const std::string commit = sh_out(git + "commit-tree " + tree + " -p " + head + " -m sync");
  sh_out(git + "push -q -f " + mirror + " " + commit + ":refs/merovane/incoming/" + commit);
  ctl::WorkspaceApply apply;
  apply.repo = "big";
  apply.head_oid = head;
  apply.tree_oid = tree;
  apply.commit_oid = commit;
  apply.client_ts_ms = static_cast<std::uint64_t>(realtime_ns() / 1'000'000);
  if (!g_client->send(apply)) return false;
  auto applied = next_control();
  if (!applied || !std::holds_alternative<ctl::WorkspaceApplied>(*applied)) {
    if (applied) {
      if (auto* r = std::get_if<ctl::WorkspaceRefused>(&*applied)) {
        std::fprintf(stderr, "apply refused: %s\n", r->reason.c_str());
      }
    }
    return false;
  }
  return true;
}

fs::path g_worktree;

void BM_GitStatus_Pool(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_piped({"/usr/bin/git", "-C", g_worktree.string(), "status", "--porcelain"});
    drain(c.out);
    finish(c);
    state.SetIterationTime(seconds(Clock::now() - start));
  }
}

void accepted_in(benchmark::State& state, const std::string& cwd) {
  g_cwd = cwd;
  int queued = 0;
  for (auto _ : state) {
    JobRun r = run_job({"/bin/true"});
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    queued += r.queued;
    state.SetIterationTime(seconds(r.accepted));
  }
  // A job that had to wait for the pool its predecessor held measures that wait too.
  state.counters["queued"] = queued;
  g_cwd.clear();
}

void BM_WsJob_Accepted(benchmark::State& state) { accepted_in(state, "@ws:big:"); }
void BM_PlainJob_Accepted(benchmark::State& state) { accepted_in(state, ""); }

BENCHMARK(BM_GitStatus_Pool)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsJob_Accepted)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJob_Accepted)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  r.ratio("ws_accepted", "BM_WsJob_Accepted", "BM_GitStatus_Pool");  // goal: at most 6
  r.ratio("plain_accepted", "BM_PlainJob_Accepted", "BM_GitStatus_Pool");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/mv.XXXXXX";
  g_home = ::mkdtemp(tmpl);
  int status = 1;
  {
    merovane::testing::Daemon daemon(g_home / "h", {{"MEROVANE_LOG", "off"}});
    g_worktree = g_home / "h" / "state" / "work" / "big";
    if (!daemon.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", daemon.log().c_str());
    } else {
      g_client = std::make_unique<Client>(daemon.socket());
      const bool welcomed = g_client->greet();
      if (!welcomed || !wait_admitted() || !make_pool(g_home / "dev")) {
        std::fprintf(stderr, "no pool or no job admitted\n%s\n", daemon.log().c_str());
      } else {
        merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
        status = 0;
      }
      g_client.reset();
    }
  }
  fs::remove_all(g_home);
  return status;
}
