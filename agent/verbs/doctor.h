#pragma once
// `doctor`: whether this machine is fit to run fleet jobs, one named check per line, with the
// exact remedy for every failing one. It never talks to the daemon and changes nothing but the
// work and run directories it creates when they are missing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::verbs {

/// One check's outcome.
struct DoctorCheck {
  std::string name;
  bool ok = false;
  bool red = true;     ///< false: a failure is only a warning
  std::string detail;  ///< shown after the name; often empty
  std::string remedy;  ///< shown after " -> " when the check fails
};

/// How long each of doctor's commands may run before its check counts as failed: a login shell
/// that waits on a prompt, or a `systemctl` waiting on a bus, must not hold doctor for ever.
/// Tests shorten it with MEROVANE_DOCTOR_COMMAND_MS (milliseconds, a positive decimal).
inline constexpr std::chrono::milliseconds kDoctorCommandLimit{20000};

/// The limit after the test override.
std::chrono::milliseconds doctor_command_limit();

/// The detail of a tool check whose login shell did not answer within `limit`: "the login shell
/// did not answer within 20 s".
std::string login_shell_silence(std::chrono::milliseconds limit);

/// The remedy of a tool check whose login shell did not answer.
/// The remedy of a presence check whose login shell runs no command at all (a nologin, one that
/// exits at once, one missing): installing the program would not help.
inline constexpr std::string_view kBrokenLoginShellRemedy =
    "give this user a login shell that runs commands (chsh -s /bin/bash), or set SHELL to one: "
    "jobs start from its environment";
/// The remedy of a presence check whose login shell runs commands, but whose start-up files end
/// it before the command (an `exit`, an `exec` of a terminal multiplexer), with -i and without.
inline constexpr std::string_view kEndingStartupFilesRemedy =
    "let the start-up files of the login shell (SHELL) return when it is given a command - no "
    "exit, no exec of another program there: jobs start from its environment";
inline constexpr std::string_view kSlowLoginShellRemedy =
    "find what holds up the start-up files of the login shell (SHELL), or give this user a "
    "quicker one: jobs start from its environment";

/// The free space disk-free asks for, in KiB (20 GiB).
inline constexpr std::uint64_t kDoctorFreeFloorKib = 20971520;

/// disk-free from the free space of the state directory in KiB: RED below the admission
/// watermark; a warning below `gc_floor_kib` (the daemon's gc floor, 0 when its gc is off), where
/// the gc collects warm caches at every pass and warns when it cannot free enough.
DoctorCheck disk_free_check(std::uint64_t free_kib, std::uint64_t gc_floor_kib = 0);

/// "  ok {name} {detail}" for a passed check, "{RED |warn} {name} {detail} -> {remedy}" else.
std::string doctor_line(const DoctorCheck& check);

/// 1 when a red check failed, else 0.
int doctor_status(const std::vector<DoctorCheck>& checks);

/// What service-enabled learns: whether `merovane-worker.service` is enabled for the user and
/// whether the user lingers, each as its command answered.
struct ServiceLook {
  std::optional<std::string> unit_state;  ///< systemctl's answer; none: no answer
  bool unit_enabled = false;
  std::string user;
  std::optional<std::string> linger;  ///< loginctl's answer; none: no answer
  bool lingers = false;
};
ServiceLook look_at_service();

/// service-enabled's detail: what was found, in words ("merovane-worker.service is disabled;
/// user alice does not linger").
std::string service_detail(const ServiceLook& look);

/// True when service-enabled fails: `merovane-worker.service` is not enabled for the user, or
/// the user does not linger, or either question gets no answer.
bool service_linger_probe();

/// The verb: 0, 1, or 69 when the home cannot be resolved.
int doctor_cmd();

}  // namespace merovane::agent::verbs
