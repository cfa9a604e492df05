#include "agent/verbs/doctor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/host/host_probe.h"
#include "agent/host/login_env.h"
#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "core/paths.h"
#include "core/text/decimal.h"
#include "core/text/escape.h"
#include "core/text/utf8.h"
#include "core/test_overrides.h"

namespace merovane::agent::verbs {
namespace {

constexpr std::string_view kWorkerUnit = "merovane-worker.service";

host::RunOptions bounded(bool capture) {
  host::RunOptions o;
  o.capture_stdout = capture;
  o.deadline = doctor_command_limit();
  // A shell's children go with it at the deadline.
  o.own_process_group = true;
  return o;
}

/// The trimmed output of a command that exited with 0 within the limit.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  auto r = host::run_program(argv, bounded(true));
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  return std::string(host::trim_ascii(core::text::utf8_lossy(r->out)));
}

/// What keeps `shell` from running a plain command as a login shell, in words; none when it runs
/// one.
std::optional<std::string> login_shell_fault(const std::string& shell) {
  auto r = host::run_program_or_why({shell, "-l", "-i", "-c", "true"}, bounded(false));
  if (!r && r.error() == host::RunFailure::timed_out) {
    return login_shell_silence(doctor_command_limit());
  }
  if (!r) return fmt::format("the login shell {} cannot be started", shell);
  if (!r->exited) return fmt::format("the login shell {} is ended by a signal", shell);
  if (r->status != 0) {
    return fmt::format("the login shell {} exits with status {} without running a command",
                       shell, r->status);
  }
  return std::nullopt;
}

/// Whether the user's login shell (SHELL, else the fallback) finds `program`; a shell that does
/// not answer within the limit fails the check with that cause rather than the program's remedy
/// (jobs too start from that shell's environment).
DoctorCheck login_shell_check(std::string name, const std::string& program, bool red,
                              std::string remedy) {
  std::string shell = host::fallback_shell();
  if (auto s = core::paths::env_utf8("SHELL")) shell = *s;
  std::string quoted = program;
  std::erase(quoted, '\'');
  auto r = host::run_program_or_why(
      {shell, "-l", "-i", "-c", fmt::format("command -v '{}' >/dev/null", quoted)}, bounded(false));
  if (!r && r.error() == host::RunFailure::timed_out) {
    return {std::move(name), false, red, login_shell_silence(doctor_command_limit()),
            std::string(kSlowLoginShellRemedy)};
  }
  if (r && r->exited && r->status == 0) return {std::move(name), true, red, "", std::move(remedy)};
  // Not found, or the shell runs nothing at all: only a shell that runs a plain command can say
  // the program is missing.
  if (std::optional<std::string> broken = login_shell_fault(shell)) {
    return {std::move(name), false, red, std::move(*broken), std::string(kBrokenLoginShellRemedy)};
  }
  return {std::move(name), false, red, "", std::move(remedy)};
}

bool has_passwordless_sudo() {
  auto r = host::run_program({"sudo", "-n", "true"}, bounded(true));
  return r && r->exited && r->status == 0;
}

std::string user_name() {
  if (auto u = core::paths::env_utf8("USER")) return *u;
  if (auto l = core::paths::env_utf8("LOGNAME")) return *l;
  return fmt::format("{}", ::getuid());
}

}  // namespace

std::chrono::milliseconds doctor_command_limit() {
  const auto ms = core::test_override_ms(core::test_env::kDoctorCommandMs, kDoctorCommandLimit);
  return ms.count() > 0 ? ms : kDoctorCommandLimit;
}

std::string login_shell_silence(std::chrono::milliseconds limit) {
  return fmt::format("the login shell did not answer within {:g} s",
                     static_cast<double>(limit.count()) / 1000.0);
}

DoctorCheck disk_free_check(std::uint64_t free_kib) {
  return DoctorCheck{"disk-free", free_kib >= kDoctorFreeFloorKib, true,
                     fmt::format("{} GB free", free_kib >> 20),
                     "free disk below the 20 GB admission watermark"};
}

std::string doctor_line(const DoctorCheck& c) {
  // A detail names what it found (a directory, say), which may hold anything its maker chose.
  const std::string detail = core::text::escape_controls(c.detail);
  if (c.ok) return fmt::format("  ok {} {}", c.name, detail);
  return fmt::format("{} {} {} -> {}", c.red ? "RED " : "warn", c.name, detail, c.remedy);
}

int doctor_status(const std::vector<DoctorCheck>& checks) {
  bool red = std::any_of(checks.begin(), checks.end(),
                         [](const DoctorCheck& c) { return !c.ok && c.red; });
  return red ? kExitRedCheck : kExitOk;
}

bool service_linger_probe() {
  auto enabled = capture({"systemctl", "--user", "is-enabled", std::string(kWorkerUnit)});
  const bool unit_enabled =
      enabled && (*enabled == "enabled" || *enabled == "static" || *enabled == "enabled-runtime");
  auto linger = capture({"loginctl", "show-user", user_name(), "-p", "Linger", "--value"});
  const bool lingers = linger && *linger == "yes";
  return !(unit_enabled && lingers);
}

int doctor_cmd() {
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) {
    fmt::print(stderr, "doctor: {}\n", core::text::escape_controls(paths.error().text()));
    return kExitUnavailable;
  }
  std::error_code ec;
  std::filesystem::create_directories(paths->work_dir(), ec);  // a failure shows at disk-free
  const std::uint64_t free_kib = host::free_kib(paths->state).value_or(0);

  std::vector<DoctorCheck> checks;
  checks.push_back(login_shell_check("git-present", "git", true, "install git (apt install git)"));
  checks.push_back(login_shell_check("cargo-present", "cargo", false,
                                     "install rustup (worker runs cargo jobs); harmless if this "
                                     "worker only runs non-rust classes"));
  checks.push_back(disk_free_check(free_kib));
  // Root can do everything sudo could, whether or not sudo is installed.
  checks.push_back({"no-passwordless-sudo", !has_passwordless_sudo() && ::geteuid() != 0, true, "",
                    "a worker must NOT hold passwordless sudo (every job could then act as root) - "
                    "and root always does: adopt a dedicated unprivileged user instead"});
  // An existing directory is not enough: the daemon must create its socket and lock in it.
  ec.clear();
  std::filesystem::create_directories(paths->run, ec);
  const bool run_ok = !ec && ::access(paths->run.c_str(), W_OK | X_OK) == 0;
  checks.push_back({"run-dir-writable", run_ok, true, paths->run.string(),
                    "the socket dir must be writable"});
  checks.push_back({"service-enabled", !service_linger_probe(), true,
                    "systemctl --user is-enabled + loginctl Linger",
                    fmt::format("the unit is disabled or the user is not lingering - run: "
                                "systemctl --user enable --now {} && loginctl enable-linger $USER "
                                "(without linger the user manager, and this worker with it, is "
                                "killed ~10 s after the last ssh session)",
                                kWorkerUnit)});
  for (const auto& c : checks) fmt::print("{}\n", doctor_line(c));
  return doctor_status(checks);
}

}  // namespace merovane::agent::verbs
