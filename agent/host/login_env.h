#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::agent::host {

/// The login shell's environment, in its output order; duplicate keys stay.
using LoginEnv = std::vector<std::pair<std::string, std::string>>;

/// Parses `env -0` output: NUL-separated "KEY=value" pieces; pieces without "=" or with a key
/// that is not [A-Za-z0-9_]+ (exported shell functions) are skipped.
LoginEnv parse_env_dump(std::string_view bytes);

/// How long one capture of the login shell's environment may take by default.
inline constexpr std::chrono::milliseconds kLoginShellLimit{20000};

/// `kLoginShellLimit`, or the test override MEROVANE_LOGIN_SHELL_MS when it is positive.
std::chrono::milliseconds login_shell_limit();

/// True once `fd`, a stop signal's descriptor (-1: none), has turned readable.
bool stop_requested(int fd);

/// How a capture of the login environment failed.
enum class CaptureFault {
  not_started,     ///< the shell could not be started
  timed_out,       ///< it had not ended by the deadline
  stopped,         ///< the daemon stopped before it answered
  not_waited,      ///< its end could not be waited for
  signalled,       ///< a signal ended it (`code`: the signal)
  exit_status,     ///< it exited with a status other than 0 (`code`)
  no_environment,  ///< it exited with 0 without printing an environment that could be read
  cut_short,       ///< its environment began but did not end
};

/// Why the shell gave no environment.
struct CaptureFailure {
  CaptureFault fault = CaptureFault::not_started;
  std::string shell;  ///< the shell that was run
  int code = 0;       ///< the signal or exit status, where the fault has one
  std::string why;    ///< in words: "/bin/zsh exited with status 1", ...
};

/// What a capture gave.
struct LoginCapture {
  LoginEnv env;
  std::string shell;  ///< the shell that was run
  /// Bytes the shell's start-up files printed before the environment (a greeting, a notice):
  /// left out of it.
  std::size_t printed_before = 0;
};

/// The login environment, or why the shell gave none.
using CapturedEnv = tl::expected<LoginCapture, CaptureFailure>;

/// The command the login shell runs for a capture: the environment between a begin and an end
/// marker, each "NAME=<token>" as `env -0` prints it. The token is written in two quoted pieces,
/// so that the command's own text (a start-up file may print the commands it runs) never holds
/// a marker.
std::string capture_command(std::string_view token);

/// A token no start-up file can know: 32 random hexadecimal digits.
std::string capture_token();

/// What the login shell printed, read as `capture_command(token)` prints it.
struct MarkedOutput {
  bool begun = false;  ///< the begin marker was found
  bool ended = false;  ///< and the end marker after it
  std::size_t printed_before = 0;  ///< bytes before the begin marker
  LoginEnv env;        ///< the pieces between the markers (parse_env_dump)
};
MarkedOutput read_marked_output(std::string_view output, std::string_view token);

/// Runs SHELL (else `fallback_shell`) as a login, interactive shell printing its environment,
/// in a session of its own (no terminal: a shell there cannot be stopped by one, nor read one),
/// killed with its group after `deadline`, or as soon as `stop_fd` turns readable. Once the shell
/// has ended, its output up to the end marker is the environment, whatever still holds the pipe;
/// what the shell left running in its group is ended. Why it gave nothing on any failure or an
/// empty result.
CapturedEnv capture_login_env_or_why(const std::string& fallback_shell,
                                     std::chrono::milliseconds deadline = kLoginShellLimit,
                                     int stop_fd = -1);

/// The same without the why.
std::optional<LoginEnv> capture_login_env(const std::string& fallback_shell,
                                          std::chrono::milliseconds deadline = kLoginShellLimit);

/// "/bin/bash" when it exists, else "/bin/sh".
std::string fallback_shell();

/// The capture with the host's fallback shell, tried twice, each within `login_shell_limit`;
/// not tried again once `stop_fd` turned readable.
CapturedEnv login_env(int stop_fd = -1);

/// This process's own environment, read as a captured one is.
LoginEnv own_env();

/// The value of the first entry named `key`.
std::optional<std::string> env_get(const LoginEnv& env, std::string_view key);

}  // namespace merovane::agent::host
