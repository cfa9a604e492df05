// How closely the state folder's size figure (heartbeats' `merovane_kb`) follows the folder while
// it grows: one job of 50-200 MB of output every 30 s, the figure set against `du -sk` of the
// state folder every 10 s. Prints each sample, the share of samples within 10% of du, and the
// longest stretch outside it.
//
//   bench_state_size_follow [seconds, default 900]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/job_client.h"
#include "tests/support/process.h"

namespace {

using merovane::bench::Client;
using merovane::bench::Clock;
using merovane::bench::seconds;
namespace ctl = merovane::proto::control;
namespace fs = std::filesystem;

std::uint64_t du_kib(const fs::path& dir) {
  const merovane::testing::RunResult r = merovane::testing::run({"du", "-sk", dir.string()});
  return r.status == 0 ? std::stoull(r.out) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int run_s = argc > 1 ? std::atoi(argv[1]) : 900;
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  int status = 1;
  {
    merovane::testing::Daemon daemon(home, {{"MEROVANE_LOG", "off"}});
    if (!daemon.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", daemon.log().c_str());
      return 1;
    }
    Client client(daemon.socket());
    if (!client.greet("bench@local")) return 1;
    std::atomic<std::uint64_t> shown{0};
    std::atomic<bool> open{true};
    // Reads everything: the jobs' output is taken and dropped, heartbeats give the figure.
    std::thread reader([&] {
      while (auto in = client.next()) {
        if (!in->control) continue;
        if (auto* hb = std::get_if<ctl::Heartbeat>(&*in->control)) shown = hb->merovane_kb;
        if (auto* no = std::get_if<ctl::JobRejected>(&*in->control)) {
          std::fprintf(stderr, "%s refused: %s\n", no->job_id.c_str(), no->reason.c_str());
        }
      }
      open = false;
    });
    const fs::path state = home / "state";
    const auto t0 = Clock::now();
    int samples = 0;
    int within = 0;
    double outside_since = -1;
    double longest_outside = 0;
    for (int tick = 0; open && tick * 10 <= run_s; ++tick) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(10 * tick));
      if (tick % 3 == 0) {
        const int n = tick / 3;
        const int mb = 50 + (n * 37) % 151;
        ctl::JobSubmit s;
        s.job_id = "load-" + std::to_string(n);
        s.argv = {"/bin/sh", "-c", "head -c " + std::to_string(mb) + "M /dev/zero"};
        s.cwd = home.string();
        if (!client.send(s)) break;
      }
      const double at = seconds(Clock::now() - t0);
      const std::uint64_t on_disk = du_kib(state);
      const std::uint64_t figure = shown.load();
      const bool near = figure * 10 <= on_disk * 11 && on_disk * 10 <= figure * 11;
      ++samples;
      within += near ? 1 : 0;
      if (!near && outside_since < 0) outside_since = at;
      if (near && outside_since >= 0) {
        longest_outside = std::max(longest_outside, at - outside_since);
        outside_since = -1;
      }
      std::printf("%7.1f s  figure %10llu KiB  du %10llu KiB  %s\n", at,
                  static_cast<unsigned long long>(figure),
                  static_cast<unsigned long long>(on_disk), near ? "within 10%" : "OUTSIDE");
      std::fflush(stdout);
    }
    if (outside_since >= 0) {
      longest_outside = std::max(longest_outside, seconds(Clock::now() - t0) - outside_since);
    }
    std::printf("samples %d, within 10%% of du: %d (%.1f%%), longest stretch outside: %.0f s\n",
                samples, within, samples ? 100.0 * within / samples : 0.0, longest_outside);
    status = 0;
    // The daemon's stop ends the connection, and the reader with it.
    (void)daemon.stop();
    reader.join();
  }
  fs::remove_all(home);
  return status;
}
