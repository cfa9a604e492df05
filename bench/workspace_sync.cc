// What a sync costs on a 20,000-file tree: a full apply (fetch, reset, clean, read-tree, env,
// tree recomputation, status) against the fast path that answers an unchanged tree, against the
// floor of any answer (`git status` plus `git write-tree` of the same worktree), and a capture
// with 50 untracked files against that floor. Ratios after the table; the goals are
//   fast_vs_full      at most 0.5
//   fast_vs_floor     at most 6
//   capture_vs_floor  at most 8

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>

#include "agent/workspace/apply.h"
#include "agent/workspace/capture.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/tree_id.h"
#include "tests/support/git_world.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane::agent::workspace;
using testing::GitWorld;
using testing::PushedState;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;

struct Fixture {
  Fixture() {
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back(".gitignore", "target/\nnode_modules/\n.env\n");
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        files.emplace_back("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                           "line " + std::to_string(d * kFilesPerDir + f) + "\n");
      }
    }
    world.make_dev(files);
    a = world.push_state("app");
    merovane::testing::write_text(world.dev() / "src/d0/f0.txt", "changed\n");
    b = world.push_state("app");
    auto first = workspace_apply(world.manager(), request(a));
    if (!first) throw std::runtime_error(first.error().reason);
  }
  ApplyRequest request(const PushedState& s) const {
    ApplyRequest r(testing::named_pool("app"));
    r.head_oid = s.head;
    r.tree_oid = s.tree;
    r.commit_oid = s.commit;
    r.env_render = "ROOT={workspace}\n";
    return r;
  }
  GitWorld world;
  PushedState a, b;
  bool on_a = true;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FullApply(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Each apply changes the tree, so the fast path cannot answer.
    f.on_a = !f.on_a;
    auto r = workspace_apply(f.world.manager(), f.request(f.on_a ? f.a : f.b));
    if (!r) state.SkipWithError(r.error().reason.c_str());
  }
}

void BM_FastPathApply(benchmark::State& state) {
  auto& f = fixture();
  ApplyRequest req = f.request(f.on_a ? f.a : f.b);
  for (auto _ : state) {
    auto r = workspace_apply_fast_path(f.world.manager(), req);
    if (!std::holds_alternative<ApplyOutcome>(r)) state.SkipWithError("the fast path did not answer");
  }
}

void BM_StatusAndWriteTreeFloor(benchmark::State& state) {
  auto& f = fixture();
  const fs::path wt = f.world.manager().worktree_path("app");
  GitScope scope = pool_scope(f.world.manager());
  for (auto _ : state) {
    std::vector<std::string> status{"status", "--porcelain"};
    std::vector<std::string> write_tree{"write-tree"};
    auto s = git_command(wt, status, scope);
    auto t = git_command(wt, write_tree, scope);
    if (!s || !t) state.SkipWithError("git failed");
  }
}

void BM_CaptureWith50Untracked(benchmark::State& state) {
  auto& f = fixture();
  const fs::path wt = f.world.manager().worktree_path("app");
  for (int i = 0; i < 50; ++i) {
    merovane::testing::write_text(wt / "untracked" / ("u" + std::to_string(i) + ".txt"),
                                  "untracked " + std::to_string(i) + "\n");
  }
  for (auto _ : state) {
    auto r = capture_workspace(f.world.manager(), testing::named_pool("app"));
    if (!r) state.SkipWithError(r.error().reason.c_str());
  }
  fs::remove_all(wt / "untracked");
}

BENCHMARK(BM_FullApply)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_FastPathApply)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StatusAndWriteTreeFloor)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureWith50Untracked)->Unit(benchmark::kMillisecond)->Iterations(10);

void print_ratios(const merovane::bench::RatioReporter& r) {
  const double full = r.time("BM_FullApply");
  const double fast = r.time("BM_FastPathApply");
  const double floor = r.time("BM_StatusAndWriteTreeFloor");
  const double capture = r.time("BM_CaptureWith50Untracked");
  if (full > 0) std::printf("fast_vs_full      %.2f (goal <= 0.5)\n", fast / full);
  if (floor > 0) std::printf("fast_vs_floor     %.2f (goal <= 6)\n", fast / floor);
  if (floor > 0) std::printf("capture_vs_floor  %.2f (goal <= 8)\n", capture / floor);
}

}  // namespace

int main(int argc, char** argv) {
  merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
  return 0;
}
