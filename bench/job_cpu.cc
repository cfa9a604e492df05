// The daemon's processor time per short job, against the processor time of spawning and reaping
// the same command directly, in the same run:
//   - job: `/bin/true` submitted through a real daemon's socket, one after the other, each
//     followed to its job_exit and its last byte; the figure is the daemon's own user + system
//     time (all its threads, read from /proc) divided by the number of jobs;
//   - direct: the same `/bin/true` started by this program through the same launch API with its
//     output on a pipe, the pipe read to its end and the child reaped; the figure is this
//     program's own user + system time divided by the number of children.
// Neither figure holds the child's own time (its exec and run); those are printed apart, as the
// time of reaped children on each side (the daemon's includes the small wrapper every job runs
// under). "cpu_ratio" = job / direct; the goal is at most 3.
//
// Usage: bench_job_cpu [jobs] (1000 when not given).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/job_client.h"
#include "tests/support/daemon.h"

namespace {

using namespace merovane::bench;

const std::vector<std::string> kTrue = {"/bin/true"};

struct Cpu {
  double self = 0;      // seconds, user + system
  double children = 0;  // seconds, of reaped children
};

Cpu operator-(const Cpu& a, const Cpu& b) { return {a.self - b.self, a.children - b.children}; }

Cpu proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long v[18] = {};
  // Field 3 is the state letter; the times are fields 14 to 17, in clock ticks.
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) v[i] = std::stoull(field);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(v[14] + v[15]) / tick, static_cast<double>(v[16] + v[17]) / tick};
}

double rusage_s(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Cpu self_cpu() { return {rusage_s(RUSAGE_SELF), rusage_s(RUSAGE_CHILDREN)}; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (jobs <= 0) {
    std::fprintf(stderr, "usage: %s [jobs]\n", argv[0]);
    return 2;
  }
  return with_admitted_daemon([&](merovane::testing::Daemon& daemon) {
    const Cpu direct_start = self_cpu();
    const auto direct_wall_start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
      Child c = spawn_piped(kTrue);
      drain(c.out);
      finish(c);
    }
    const double direct_wall = seconds(Clock::now() - direct_wall_start);
    const Cpu direct = self_cpu() - direct_start;

    const Cpu job_start = proc_cpu(daemon.pid());
    const auto job_wall_start = Clock::now();
    int failures = 0;
    for (int i = 0; i < jobs; ++i) {
      JobRun r = run_job(kTrue);
      if (!r.failure.empty() && ++failures == 1) {
        std::fprintf(stderr, "job failed: %s\n", r.failure.c_str());
      }
    }
    const double job_wall = seconds(Clock::now() - job_wall_start);
    const Cpu job = proc_cpu(daemon.pid()) - job_start;

    const double n = jobs;
    std::printf("%d serial /bin/true, per child (ms):\n", jobs);
    std::printf("  %-8s cpu %7.3f  children %7.3f  wall %7.3f\n", "direct", direct.self * 1e3 / n,
                direct.children * 1e3 / n, direct_wall * 1e3 / n);
    std::printf("  %-8s cpu %7.3f  children %7.3f  wall %7.3f\n", "job", job.self * 1e3 / n,
                job.children * 1e3 / n, job_wall * 1e3 / n);
    if (failures > 0) std::printf("failed jobs: %d\n", failures);
    if (direct.self > 0) {
      std::printf("%-16s job / direct = %.2f\n", "cpu_ratio", job.self / direct.self);
    }
    if (direct.self + direct.children > 0) {
      std::printf("%-16s job / direct = %.2f\n", "with_children",
                  (job.self + job.children) / (direct.self + direct.children));
    }
    return failures == 0 ? 0 : 1;
  });
}
