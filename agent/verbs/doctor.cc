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
#include "core/config/config.h"
#include "core/paths.h"
#include "core/sys/process.h"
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
  return o;
}

/// The trimmed output of a command that exited with 0 within the limit.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  auto r = host::run_program(argv, bounded(true));
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  return std::string(host::trim_ascii(core::text::utf8_lossy(r->out)));
}

/// What the tool checks learn of the login shell: the environment jobs would start from, or
/// why there is none in words, with its remedy.
struct LoginShellLook {
  std::optional<host::LoginEnv> env;
  std::string fault;
  std::string remedy;
};

/// The login shell run as the daemon's census runs it, once for both tool checks: a shell that
/// prints no environment leaves jobs without the user's, whatever it would answer to a question.
LoginShellLook look_at_login_shell() {
  const auto limit = doctor_command_limit();
  // A shell that times out once is not tried again: doctor answers within its limit.
  host::CapturedEnv captured =
      host::capture_login_env_either(host::fallback_shell(), limit, -1, false);
  if (captured) return {std::move(captured->env), "", ""};
  const host::CaptureFailure& f = captured.error();
  const std::string broken(kBrokenLoginShellRemedy);
  const bool ends_early = f.fault == host::CaptureFault::exit_status ||
                          f.fault == host::CaptureFault::no_environment ||
                          f.fault == host::CaptureFault::cut_short;
  // The same shell given the command without being a login one reads no start-up file: when it
  // answers, the shell is fine and its start-up files end it (another shell would not help).
  if (ends_early &&
      host::capture_login_env_or_why(host::fallback_shell(), limit, -1, host::ShellMode::plain)) {
    return {std::nullopt,
            fmt::format("the login shell {} ends before it runs a command, with -i and without: "
                        "its start-up files exit or exec another program first",
                        f.shell),
            std::string(kEndingStartupFilesRemedy)};
  }
  switch (f.fault) {
    case host::CaptureFault::timed_out:
      return {std::nullopt, login_shell_silence(limit), std::string(kSlowLoginShellRemedy)};
    case host::CaptureFault::not_started:
      return {std::nullopt, fmt::format("the login shell {} cannot be started", f.shell), broken};
    case host::CaptureFault::signalled:
      return {std::nullopt, fmt::format("the login shell {} is ended by a signal", f.shell),
              broken};
    case host::CaptureFault::exit_status:
      return {std::nullopt,
              fmt::format("the login shell {} exits with status {} without running a command",
                          f.shell, f.code),
              broken};
    case host::CaptureFault::no_environment:
      return {std::nullopt,
              fmt::format("the login shell {} exits without running a command: it printed no "
                          "environment",
                          f.shell),
              broken};
    case host::CaptureFault::cut_short:
      return {std::nullopt,
              fmt::format("the login shell {} printed only part of its environment", f.shell),
              broken};
    case host::CaptureFault::too_large:
      return {std::nullopt, fmt::format("the login shell {} gives an environment of {} bytes, "
                                        "more than jobs can be started with",
                                        f.shell, f.size),
              broken};
    case host::CaptureFault::stopped:
    case host::CaptureFault::not_waited:
      break;
  }
  return {std::nullopt, fmt::format("the login shell {} could not be waited for", f.shell), broken};
}

/// Whether a job would find `program` on the PATH of the login environment, as a job's start
/// looks it up (a shell whose environment cannot be read fails the check with that cause rather
/// than the program's remedy).
DoctorCheck login_shell_check(const LoginShellLook& look, std::string name,
                              const std::string& program, bool red, std::string remedy) {
  if (!look.env) return {std::move(name), false, red, look.fault, look.remedy};
  // The first PATH entry, as the census takes it; none: where a start looks without one.
  const std::string search = host::env_get(*look.env, "PATH")
                                 .value_or(core::sys::search_path_of(std::vector<std::string>{}));
  if (core::sys::find_program(program, search)) {
    return {std::move(name), true, red, "", std::move(remedy)};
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

DoctorCheck disk_free_check(std::uint64_t free_kib, std::uint64_t gc_floor_kib) {
  const std::string detail = fmt::format("{} GB free", free_kib >> 20);
  if (free_kib < kDoctorFreeFloorKib) {
    return DoctorCheck{"disk-free", false, true, detail,
                       "free disk below the 20 GB admission watermark"};
  }
  // What the daemon's gc warns of at its passes, said here too: the two read one floor.
  if (free_kib < gc_floor_kib) {
    return DoctorCheck{
        "disk-free", false, false, detail,
        fmt::format("below the {} GB gc floor ([gc] disk_floor_gb): the daemon's gc removes warm "
                    "caches at every pass and warns while it cannot free enough - make room, or "
                    "lower the floor",
                    gc_floor_kib >> 20)};
  }
  return DoctorCheck{"disk-free", true, true, detail, ""};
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

ServiceLook look_at_service() {
  ServiceLook look;
  // A unit that is not enabled is told by the word systemctl prints with its failing status.
  auto unit = host::run_program({"systemctl", "--user", "is-enabled", std::string(kWorkerUnit)},
                                bounded(true));
  if (unit && unit->exited) {
    std::string word(host::trim_ascii(core::text::utf8_lossy(unit->out)));
    if (!word.empty()) look.unit_state = std::move(word);
  }
  look.unit_enabled = unit && unit->exited && unit->status == 0 && look.unit_state &&
                      (*look.unit_state == "enabled" || *look.unit_state == "static" ||
                       *look.unit_state == "enabled-runtime");
  look.user = user_name();
  look.linger = capture({"loginctl", "show-user", look.user, "-p", "Linger", "--value"});
  look.lingers = look.linger && *look.linger == "yes";
  return look;
}

std::string service_detail(const ServiceLook& look) {
  // What the commands answered is theirs: shown, never trusted to be plain words.
  const std::string unit =
      look.unit_enabled ? fmt::format("{} is {}", kWorkerUnit, *look.unit_state)
      : look.unit_state ? fmt::format("{} is {}, not enabled", kWorkerUnit, *look.unit_state)
                        : fmt::format("systemctl --user gave no answer on {}", kWorkerUnit);
  const std::string linger = look.lingers ? fmt::format("user {} lingers", look.user)
                             : look.linger ? fmt::format("user {} does not linger", look.user)
                                           : fmt::format("loginctl gave no answer on user {}'s "
                                                         "linger",
                                                         look.user);
  return unit + "; " + linger;
}

bool service_linger_probe() {
  const ServiceLook look = look_at_service();
  return !(look.unit_enabled && look.lingers);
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
  const LoginShellLook login = look_at_login_shell();
  checks.push_back(
      login_shell_check(login, "git-present", "git", true, "install git (apt install git)"));
  checks.push_back(login_shell_check(login, "cargo-present", "cargo", false,
                                     "install rustup (worker runs cargo jobs); harmless if this "
                                     "worker only runs non-rust classes"));
  // The floor the daemon's gc reads, from the same file (its defaults when it cannot be read).
  core::config::GcSection gc;
  if (auto config = core::config::load(*paths)) gc = config->gc;
  const std::uint64_t gc_floor_kib =
      !gc.enabled ? 0
      : gc.disk_floor_gb > (UINT64_MAX >> 20) ? UINT64_MAX
                                              : gc.disk_floor_gb << 20;
  checks.push_back(disk_free_check(free_kib, gc_floor_kib));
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
  const ServiceLook service = look_at_service();
  checks.push_back({"service-enabled", service.unit_enabled && service.lingers, true,
                    service_detail(service),
                    fmt::format("run: systemctl --user enable --now {} && sudo loginctl "
                                "enable-linger \"$USER\" (without linger the user manager, and "
                                "this worker with it, is killed ~10 s after the last ssh session)",
                                kWorkerUnit)});
  for (const auto& c : checks) fmt::print("{}\n", doctor_line(c));
  return doctor_status(checks);
}

}  // namespace merovane::agent::verbs
