// What a sync costs on a 20,000-file tree: a full apply (fetch, reset, clean, read-tree, env,
// tree recomputation, status) against the fast path that answers an unchanged tree, against the
// floor of any answer (`git status` plus `git write-tree` of the same worktree), and a capture
// with 50 untracked files against that floor. Then what a full apply costs a build that goes by
// file times: a C project of 34 units sharing a header edited without a commit, built by make in
// the worktree after each apply and in the developer's own clone, one unit edited at a time.
// Ratios after the table; the goals are
//   fast_vs_full        at most 0.5
//   fast_vs_floor       at most 6
//   capture_vs_floor    at most 8
//   rebuilt_vs_direct   1 (objects make rebuilt in the worktree / in the developer's clone)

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

/// Objects make rebuilt in the worktree after each apply over those rebuilt in the developer's
/// clone for the same edits; 0 until measured.
double& rebuilt_ratio() {
  static double ratio = 0;
  return ratio;
}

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

constexpr int kUnits = 34;

/// A C project: one header every unit includes, objects ignored, make printing each unit it
/// compiles.
struct MakeFixture {
  MakeFixture() {
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back(".gitignore", "*.o\napp\n");
    files.emplace_back("app.h", "#define GREETING \"hello\"\n");
    std::string objects;
    for (int u = 0; u < kUnits; ++u) {
      files.emplace_back(unit(u), unit_text(u, 0));
      objects += " u" + std::to_string(u) + ".o";
    }
    files.emplace_back("Makefile", "app:" + objects + "\n\tcc -o app" + objects +
                                       "\n%.o: %.c app.h\n\t@echo compile $<\n\tcc -c -o $@ $<\n");
    world.make_dev(files);
    // The header edit stays uncommitted: every sync carries it as a change.
    merovane::testing::write_text(world.dev() / "app.h", "#define GREETING \"edited\"\n");
    apply();
    built_in(worktree());
    built_in(world.dev());
  }
  static std::string unit(int u) { return "u" + std::to_string(u) + ".c"; }
  static std::string unit_text(int u, int version) {
    std::string text = "#include \"app.h\"\nint f" + std::to_string(u) + "(void) { return " +
                       std::to_string(version) + "; }\n";
    if (u == 0) text += "#include <stdio.h>\nint main(void) { puts(GREETING); return 0; }\n";
    return text;
  }
  fs::path worktree() { return world.manager().worktree_path("rebuild"); }
  void apply() {
    PushedState s = world.push_state("rebuild");
    ApplyRequest r(testing::named_pool("rebuild"));
    r.head_oid = s.head;
    r.tree_oid = s.tree;
    r.commit_oid = s.commit;
    auto applied = workspace_apply(world.manager(), r);
    if (!applied) throw std::runtime_error(applied.error().reason);
  }
  /// The number of units make compiled in `dir`.
  static int built_in(const fs::path& dir) {
    std::string out = testing::sh("make -C " + testing::q(dir) + " 2>&1");
    int n = 0;
    for (std::size_t at = out.find("compile "); at != std::string::npos;
         at = out.find("compile ", at + 1)) {
      ++n;
    }
    return n;
  }
  GitWorld world;
  int version = 0;
  long worker_rebuilt = 0;
  long direct_rebuilt = 0;
};

void BM_MakeAfterOneEditedUnit(benchmark::State& state) {
  static MakeFixture f;
  for (auto _ : state) {
    // One unit edited at the developer's side, synced, then built on both sides.
    ++f.version;
    const int u = f.version % kUnits;
    merovane::testing::write_text(f.world.dev() / MakeFixture::unit(u),
                                  MakeFixture::unit_text(u, f.version));
    f.apply();
    f.worker_rebuilt += MakeFixture::built_in(f.worktree());
    f.direct_rebuilt += MakeFixture::built_in(f.world.dev());
  }
  state.counters["worker_objects"] = static_cast<double>(f.worker_rebuilt);
  state.counters["direct_objects"] = static_cast<double>(f.direct_rebuilt);
  rebuilt_ratio() = f.direct_rebuilt > 0
                        ? static_cast<double>(f.worker_rebuilt) / static_cast<double>(f.direct_rebuilt)
                        : 0;
}

BENCHMARK(BM_FullApply)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_FastPathApply)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StatusAndWriteTreeFloor)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureWith50Untracked)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MakeAfterOneEditedUnit)->Unit(benchmark::kMillisecond)->Iterations(5);

void print_ratios(const merovane::bench::RatioReporter& r) {
  const double full = r.time("BM_FullApply");
  const double fast = r.time("BM_FastPathApply");
  const double floor = r.time("BM_StatusAndWriteTreeFloor");
  const double capture = r.time("BM_CaptureWith50Untracked");
  if (full > 0) std::printf("fast_vs_full      %.2f (goal <= 0.5)\n", fast / full);
  if (floor > 0) std::printf("fast_vs_floor     %.2f (goal <= 6)\n", fast / floor);
  if (floor > 0) std::printf("capture_vs_floor  %.2f (goal <= 8)\n", capture / floor);
  if (rebuilt_ratio() > 0) std::printf("rebuilt_vs_direct %.2f (goal 1)\n", rebuilt_ratio());
}

}  // namespace

int main(int argc, char** argv) {
  merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
  return 0;
}
