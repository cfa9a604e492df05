// How long a member waits for the answer to a job that asks for a probe (`probe:true`) while
// others hold every long wait they may: beside another member's apply storm on 16 pools, and
// beside the owner holding 40 probes that do not end under 20 client ids. Alone first, as the
// floor. Prints min, median and max per setting; the goal is an answer within a second.
//
//   bench_member_waits [files per pool, default 20000] [samples per setting, default 12]
//
// Runs a real daemon on a throw-away home; members come through the relay as the gate starts it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/wire_client.h"

namespace {

namespace fs = std::filesystem;
using merovane::testing::Daemon;
using merovane::testing::WireClient;
namespace ctl = merovane::proto::control;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPools = 16;
constexpr int kOwnerIds = 20;

/// A shell command's output, trailing line ends removed; throws when it fails.
std::string sh_out(const std::string& command) {
  merovane::testing::RunResult r =
      merovane::testing::run({"/bin/sh", "-c", command}, {}, "/dev/null", 600s);
  if (r.status != 0) throw std::runtime_error("failed: " + command + "\n" + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

/// A state of the developer's tree as a client pushes it.
struct State {
  std::string head, tree, commit;
};

ctl::WorkspaceApply apply_of(const std::string& pool, const State& s) {
  ctl::WorkspaceApply a;
  a.repo = pool;
  a.head_oid = s.head;
  a.tree_oid = s.tree;
  a.commit_oid = s.commit;
  a.client_ts_ms = wall_ms();
  return a;
}

/// The answer to an apply: applied, else why not.
std::string applied(WireClient& c) {
  while (auto m = c.recv(600s)) {
    if (std::holds_alternative<ctl::WorkspaceApplied>(*m)) return {};
    if (auto* r = std::get_if<ctl::WorkspaceRefused>(&*m)) return r->reason;
  }
  return "no answer";
}

/// Milliseconds from alice's submission of a `probe:true` job to its acceptance.
double probe_answer_ms(WireClient& alice, int n) {
  ctl::JobSubmit s = merovane::testing::job("alice" + std::to_string(n), {"/bin/true"});
  s.tool_requires = {"probe:true"};
  const auto start = Clock::now();
  if (!alice.send(s)) return -1;
  while (auto m = alice.recv(600s)) {
    if (std::holds_alternative<ctl::JobAccepted>(*m)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (auto* r = std::get_if<ctl::JobRejected>(&*m)) {
      std::fprintf(stderr, "alice refused: %s\n", r->reason.c_str());
      return -1;
    }
  }
  return -1;
}

void report(const char* setting, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty() || ms.front() < 0) {
    std::printf("%-34s failed\n", setting);
    return;
  }
  std::printf("%-34s min %8.1f ms  median %8.1f ms  max %8.1f ms  (n=%zu)\n", setting, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

/// The git runs under `daemon` now.
std::size_t gits_under(pid_t daemon) {
  std::size_t n = 0;
  for (const auto& p : merovane::testing::descendants_of(daemon).value_or(std::vector<merovane::testing::ProcStat>{})) {
    const fs::path comm = fs::path("/proc") / std::to_string(p.pid) / "comm";
    n += merovane::testing::slurp(comm) == "git\n" ? 1 : 0;
  }
  return n;
}

/// `samples` answers, `gap` apart; the most git runs seen under `daemon` at a submission.
std::vector<double> sample(WireClient& alice, int samples, int& n,
                           std::chrono::milliseconds gap = 250ms, pid_t daemon = 0,
                           std::size_t* most_gits = nullptr) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    if (most_gits) *most_gits = std::max(*most_gits, gits_under(daemon));
    ms.push_back(probe_answer_ms(alice, n++));
    std::this_thread::sleep_for(gap);
  }
  return ms;
}

/// The daemon's children whose command line is exactly `argv`.
std::vector<pid_t> children_running(pid_t daemon, const std::string& cmdline) {
  std::vector<pid_t> pids;
  for (const auto& p : merovane::testing::all_processes()) {
    if (p.ppid != daemon || p.state == 'Z') continue;
    if (merovane::testing::slurp(fs::path("/proc") / std::to_string(p.pid) / "cmdline") ==
        cmdline) {
      pids.push_back(p.pid);
    }
  }
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 12;
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path home = root / "h";
  int status = 0;
  {
    Daemon d(home, {{"MEROVANE_LOG", "off"}, {"MEROVANE_REQUIREMENT_CHECK_MS", "600000"}});
    if (!d.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", d.log().c_str());
      return 1;
    }
    auto gated = [&](const std::string& member, const std::string& client_id) {
      WireClient c = WireClient::through_gate(home, member);
      merovane::testing::greet_ready(c, merovane::testing::hello(client_id));
      return c;
    };
    try {
      WireClient alice = gated("alice", "alice@laptop");
      int n = 0;
      report("alone", sample(alice, samples, n));

      // The developer's tree in two states a tenth of its files apart.
      const fs::path dev = root / "dev";
      for (int i = 0; i < files; ++i) {
        const fs::path file = dev / ("d" + std::to_string(i / 200)) / ("f" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "file " << i << "\n";
      }
      const std::string git =
          "git -C " + dev.string() + " -c user.name=b -c user.email=b@x.invalid ";
      sh_out(git + "init -q && " + git + "add -A && " + git + "commit -q -m first");
      State a, b;
      a.head = b.head = sh_out(git + "rev-parse HEAD");
      a.tree = sh_out(git + "write-tree");
      a.commit = sh_out(git + "commit-tree " + a.tree + " -p " + a.head + " -m a");
      for (int i = 0; i < files; i += 10) {
        std::ofstream(dev / ("d" + std::to_string(i / 200)) / ("f" + std::to_string(i))) << "b\n";
      }
      sh_out(git + "add -A");
      b.tree = sh_out(git + "write-tree");
      b.commit = sh_out(git + "commit-tree " + b.tree + " -p " + b.head + " -m b");

      // Bob's 16 pools, each on a connection of his own, set up at state a.
      std::vector<WireClient> bobs;
      for (int p = 0; p < kPools; ++p) {
        bobs.push_back(gated("bob", "bob" + std::to_string(p) + "@desk"));
        ctl::WorkspaceInit init;
        init.repo = "s" + std::to_string(p);
        bobs.back().send(init);
        auto ready = bobs.back().find<ctl::WorkspaceReady>(600s);
        if (!ready) throw std::runtime_error("init unanswered");
        for (const State* s : {&a, &b}) {
          sh_out(git + "push -q -f " + ready->bare_path + " " + s->commit +
                 ":refs/merovane/incoming/" + s->commit);
        }
        bobs.back().send(apply_of(init.repo, a));
        if (std::string why = applied(bobs.back()); !why.empty()) {
          throw std::runtime_error("setup apply refused: " + why);
        }
      }
      std::atomic<bool> stop{false};
      std::atomic<int> applies{0};
      std::vector<std::thread> storm;
      for (int p = 0; p < kPools; ++p) {
        storm.emplace_back([&, p] {
          const std::string pool = "s" + std::to_string(p);
          for (bool to_b = true; !stop; to_b = !to_b) {
            bobs[p].send(apply_of(pool, to_b ? b : a));
            if (std::string why = applied(bobs[p]); !why.empty()) {
              std::fprintf(stderr, "storm apply refused: %s\n", why.c_str());
              return;
            }
            ++applies;
          }
        });
      }
      std::this_thread::sleep_for(2s);
      const auto storm_start = Clock::now();
      const int before = applies.load();
      std::size_t most_gits = 0;
      std::vector<double> storm_ms = sample(alice, samples, n, 1s, d.pid(), &most_gits);
      report("beside bob's 16-pool apply storm", storm_ms);
      const double storm_s = std::chrono::duration<double>(Clock::now() - storm_start).count();
      std::printf("%-34s %d full applies in %.1f s meanwhile, up to %zu git runs at a time\n", "",
                  applies.load() - before, storm_s, most_gits);
      stop = true;
      for (auto& t : storm) t.join();
      std::printf("%-34s %d full applies in all, each pool's last one waited for\n", "",
                  applies.load());

      // The owner: 20 client ids, two connections each, every one held in a probe.
      std::vector<WireClient> owners;
      for (int i = 0; i < 2 * kOwnerIds; ++i) {
        const std::string id = "owner" + std::to_string(i % kOwnerIds) + "@box";
        owners.push_back(
            merovane::testing::connect_ready(d, merovane::testing::Ready::kClaimable, id));
        ctl::JobSubmit s = merovane::testing::job("held" + std::to_string(i), {"/bin/true"});
        s.tool_requires = {"probe:sleep 900"};
        owners.back().send(s);
      }
      const std::string held = std::string("sleep\0" "900\0", 10);
      const auto deadline = Clock::now() + 60s;
      while (children_running(d.pid(), held).size() < 16 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      std::printf("%-34s %zu of the owner's probes running\n", "",
                  children_running(d.pid(), held).size());
      report("beside the owner's 40 held probes", sample(alice, samples, n));
      // Ends the held probes (the daemon's children this program asked for), turn after turn.
      std::vector<bool> done(owners.size(), false);
      const auto last = Clock::now() + 120s;
      for (std::size_t left = owners.size(); left > 0 && Clock::now() < last;) {
        for (pid_t pid : children_running(d.pid(), held)) ::kill(pid, SIGKILL);
        for (std::size_t i = 0; i < owners.size(); ++i) {
          if (done[i] || !owners[i].find<ctl::JobRejected>(5ms)) continue;
          done[i] = true;
          --left;
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
  }
  fs::remove_all(root);
  return status;
}
