// What a capture of a worktree with 100,000 untracked files costs against `git add -A` of the
// same tree into a private index, in the same run: listing, staging, committing and pushing the
// snapshot must stay linear in the number of files, as git's own add is. A warm-up capture
// first, so both sides find every object already written. Ratio after the table; the goal is
//   capture_vs_add_all  at most 5

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "agent/workspace/apply.h"
#include "agent/workspace/capture.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/tree_id.h"
#include "bench/ratio_reporter.h"
#include "tests/support/git_world.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane::agent::workspace;
using testing::GitWorld;

constexpr int kDirs = 1000;
constexpr int kFilesPerDir = 100;

struct CaptureFixture {
  CaptureFixture() {
    world.make_dev({{"README", "hello\n"}, {".gitignore", "target/\n"}});
    auto s = world.push_state("app");
    if (!workspace_apply(world.manager(), testing::apply_request("app", s))) {
      throw std::runtime_error("apply failed");
    }
    wt = world.manager().worktree_path("app");
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        merovane::testing::write_text(
            wt / ("u" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
            "untracked " + std::to_string(d * kFilesPerDir + f) + "\n");
      }
    }
    auto warm = capture_workspace(world.manager(), testing::named_pool("app"));
    if (!warm) throw std::runtime_error(warm.error().reason);
  }
  GitWorld world;
  fs::path wt;
};

CaptureFixture& capture_fixture() {
  static CaptureFixture f;
  return f;
}

void BM_Capture100kUntracked(benchmark::State& state) {
  auto& f = capture_fixture();
  for (auto _ : state) {
    auto r = capture_workspace(f.world.manager(), testing::named_pool("app"));
    if (!r) state.SkipWithError(r.error().reason.c_str());
  }
}

void BM_GitAddAll100kUntracked(benchmark::State& state) {
  auto& f = capture_fixture();
  const fs::path index = f.wt / ".git" / "bench-add-index";
  const GitScope scope = pool_scope(f.world.manager());
  for (auto _ : state) {
    if (!copy_private_index(f.wt / ".git" / "index", index)) state.SkipWithError("copy failed");
    std::vector<std::string> add{"add", "-A"};
    std::vector<std::string> write_tree{"write-tree"};
    auto a = git_with_index_output(f.wt, index, add, scope);
    auto t = git_with_index_output(f.wt, index, write_tree, scope);
    if (!a || !t) state.SkipWithError("git failed");
  }
  fs::remove(index);
}

BENCHMARK(BM_Capture100kUntracked)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitAddAll100kUntracked)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  merovane::bench::run_and_print_ratios(argc, argv, [](const merovane::bench::RatioReporter& r) {
    const double capture = r.time("BM_Capture100kUntracked");
    const double add_all = r.time("BM_GitAddAll100kUntracked");
    if (add_all > 0) std::printf("capture_vs_add_all  %.2f (goal <= 5)\n", capture / add_all);
  });
  return 0;
}
