// The folder's size over a chain of directories as deep as a job can leave one, beside `du -sk`
// on the same chain: the time of a core each takes, their ratio and both figures.
//
//   bench_dir_size [levels, default 50000]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/host/host_probe.h"
#include "core/fs/remove_tree.h"
#include "tests/support/deep_tree.h"

namespace {

namespace fs = std::filesystem;

double cpu_seconds(const struct rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  struct rusage r {};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

/// du -sk's figure for `dir` and the time of a core it took; 0 KiB when it failed.
std::pair<unsigned long long, double> du_sk(const fs::path& dir) {
  const fs::path out = dir.parent_path() / "du.out";
  const std::string cmd = "du -sk '" + dir.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {0, 0};
  struct rusage children {};
  ::getrusage(RUSAGE_CHILDREN, &children);
  unsigned long long kib = 0;
  if (std::FILE* f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%llu", &kib) != 1) kib = 0;
    std::fclose(f);
  }
  return {kib, cpu_seconds(children)};
}

}  // namespace

int main(int argc, char** argv) {
  const int levels = argc > 1 ? std::atoi(argv[1]) : 50000;
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path top = ::mkdtemp(tmpl);
  const fs::path root = top / "state";
  fs::create_directory(root);
  if (!merovane::testing::build_deep_tree(root, levels, merovane::testing::DeepTree::kChain)) {
    std::fprintf(stderr, "cannot build the chain\n");
    return 1;
  }
  const double cpu0 = own_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  const auto ours = merovane::agent::host::dir_size_kib(root);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = own_cpu_seconds() - cpu0;
  const auto [du_kib, du_cpu] = du_sk(root);
  std::printf("chain of %d levels\n", levels);
  std::printf("folder size: %llu KiB in %.2f s of a core (%.2f s wall)\n",
              ours ? static_cast<unsigned long long>(*ours) : 0ULL, cpu, wall);
  std::printf("du -sk:      %llu KiB in %.2f s of a core\n", du_kib, du_cpu);
  if (du_cpu > 0) std::printf("ratio: %.2f\n", cpu / du_cpu);
  (void)merovane::core::fs::remove_tree(top, "state");
  fs::remove_all(top);
  return ours && *ours == du_kib ? 0 : 1;
}
