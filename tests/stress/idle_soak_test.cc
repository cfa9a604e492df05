// Idle daemons left alone: none may die. Every background loop of an idle daemon still wakes once
// a second (the presence sampler publishes, heartbeats are not even involved), so races between
// a loop's own wake-ups show up here without any client.
//
// MEROVANE_SOAK_DAEMONS and MEROVANE_SOAK_S change the defaults (40 daemons for 120 s).
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

unsigned setting(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? static_cast<unsigned>(n) : fallback;
}

TEST(IdleSoak, NoIdleDaemonDies) {
  const unsigned count = setting("MEROVANE_SOAK_DAEMONS", 40);
  const unsigned seconds = setting("MEROVANE_SOAK_S", 120);
  std::vector<std::unique_ptr<TempDir>> homes;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (unsigned i = 0; i < count; ++i) {
    homes.push_back(std::make_unique<TempDir>());
    daemons.push_back(std::make_unique<Daemon>(homes.back()->path()));
  }
  for (auto& d : daemons) ASSERT_TRUE(d->wait_ready(std::chrono::seconds(60))) << d->log();

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<bool> dead(count, false);
  std::vector<int> status(count, 0);
  while (std::chrono::steady_clock::now() < end) {
    for (unsigned i = 0; i < count; ++i) {
      if (dead[i]) continue;
      int raw = 0;
      if (::waitpid(daemons[i]->pid(), &raw, WNOHANG) == daemons[i]->pid()) {
        dead[i] = true;
        status[i] = status_number(raw);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_FALSE(dead[i]) << "daemon " << i << " ended with status " << status[i] << "\n"
                          << daemons[i]->log();
    // A daemon that died was reaped above; its harness must not signal a recycled pid.
    if (dead[i]) daemons[i]->forget();
  }
}

}  // namespace
}  // namespace merovane::testing
