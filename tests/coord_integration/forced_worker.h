#pragma once
// The built coordinator against one worker "w1" behind a real sshd that runs a script of the
// test's in place of every command the coordinator sends (ForceCommand).

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/config/workers.h"
#include "core/wire/dial.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord::testing {

/// The sshd of worker "w1" with `script` as its every command (written to `dir`/command, with
/// the worker's home in `dir`/home), the coordinator's home `home` keyed and pinned for it and
/// its roster naming it. The coordinator leaves its ssh master to the next one of the same
/// home; none comes, so it is closed when this goes.
class ForcedCommandWorker {
 public:
  ForcedCommandWorker(const std::filesystem::path& home, const std::filesystem::path& dir,
                      const std::string& script)
      : home_(home), sshd_(options(dir, script)) {
    if (!sshd_.ok()) return;
    sshd_.install_client(home, "w1");
    merovane::testing::write_text(
        home / "workers.toml",
        fmt::format("schema = 1\n\n[[worker]]\nid = \"w1\"\ntransport = \"ssh\"\n"
                    "host = \"127.0.0.1\"\nport = {}\nremote_merovaned = \"{}\"\n"
                    "platform = \"linux\"\n",
                    sshd_.port(), MEROVANED_PATH));
  }
  ~ForcedCommandWorker() {
    if (!sshd_.ok()) return;
    if (auto d = dial()) d->close_master(layout());
  }
  bool ok() const { return sshd_.ok(); }
  /// The coordinator's dial of "w1".
  std::optional<core::wire::Dial> dial() const {
    core::config::WorkerEntry row;
    row.id = "w1";
    row.transport = "ssh";
    row.host = "127.0.0.1";
    row.port = static_cast<std::uint16_t>(sshd_.port());
    return core::wire::Dial::to_worker(row);
  }
  /// The coordinator's home layout, whose run directory holds the ssh master's socket.
  core::paths::Paths layout() const { return merovane::testing::home_layout(home_, home_ / "run"); }
  std::string error() const { return sshd_.error(); }

 private:
  static merovane::testing::SshdOptions options(const std::filesystem::path& dir,
                                                const std::string& script) {
    std::filesystem::create_directories(dir);
    merovane::testing::write_text(dir / "command", script);
    std::filesystem::permissions(dir / "command", std::filesystem::perms::owner_all);
    merovane::testing::SshdOptions so;
    so.session_env = {"MEROVANE_HOME=" + (dir / "home").string(), "NO_COLOR=1"};
    so.extra_config = {"ForceCommand " + (dir / "command").string()};
    return so;
  }

  std::filesystem::path home_;
  merovane::testing::SshdFixture sshd_;
};

/// Starts `merovane-coordinator serve` on `home` with fast test timing, its output in
/// `logs`/coord.out and coord.err; its pid.
inline pid_t start_coordinator(const std::filesystem::path& home,
                               const std::filesystem::path& logs) {
  merovane::testing::StartOptions o;
  o.env = merovane::testing::make_env({{"MEROVANE_HOME", home.string()},
                                       {"MEROVANE_COORD_TEST_TIMING", "fast"},
                                       {"MEROVANE_SSH_RIDE_ONLY", std::nullopt},
                                       {"NO_COLOR", "1"}});
  o.stdout_path = logs / "coord.out";
  o.stderr_path = logs / "coord.err";
  return merovane::testing::start_process({COORDINATOR_PATH, "serve"}, o);
}

}  // namespace merovane::coord::testing
