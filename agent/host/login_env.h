#pragma once

#include <chrono>
#include <cstdint>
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

/// Parses `env -0` output: NUL-separated "KEY=value" pieces, values byte for byte; pieces
/// without "=" or with a key that is not [A-Za-z0-9_]+ are skipped, and named in `unread`
/// (when given) unless they are exported shell functions ("BASH_FUNC_name%%=...").
LoginEnv parse_env_dump(std::string_view bytes, std::vector<std::string>* unread = nullptr);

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
  too_large,       ///< what it said of its environment passed `kLoginEnvCap` (`size`: how much)
};

/// How the login shell is run for a capture.
enum class ShellMode {
  interactive_login,  ///< "-l -i -c": what a person's terminal gives, .bashrc included
  login,              ///< "-l -c": for start-up files that end an interactive shell early
  plain,              ///< "-c": no start-up file at all (doctor's look at the shell itself)
};

/// The most the capture keeps of the environment a shell gives: far above what the kernel lets
/// a program be started with, so only a shell gone wrong reaches it. What the shell prints is
/// counted, never kept.
inline constexpr std::size_t kLoginEnvCap = std::size_t{8} << 20;

/// Why the shell gave no environment.
struct CaptureFailure {
  CaptureFault fault = CaptureFault::not_started;
  std::string shell;  ///< the shell that was run
  int code = 0;       ///< the signal or exit status, where the fault has one
  std::string why;    ///< in words: "/bin/zsh exited with status 1", ...
  ShellMode mode = ShellMode::interactive_login;  ///< how it was run
  std::uint64_t size = 0;  ///< too_large: the bytes it gave
};

/// What a capture gave.
struct LoginCapture {
  LoginEnv env;
  std::string shell;  ///< the shell that was run
  ShellMode mode = ShellMode::interactive_login;  ///< how it was run
  /// Why the interactive login shell gave none, when the one without -i gave this.
  std::optional<CaptureFailure> interactive_failure;
  /// Bytes the shell and its start-up files printed (a greeting, a notice, a title): never part
  /// of the environment, which comes on a descriptor of its own.
  std::uint64_t printed = 0;
  /// Entries of the environment that are no NAME=value, left out (as parse_env_dump names them).
  std::vector<std::string> unread;
};

/// The login environment, or why the shell gave none.
using CapturedEnv = tl::expected<LoginCapture, CaptureFailure>;

/// The command the login shell runs for a capture: the environment between a begin and an end
/// marker, each "NAME=<token>" as `env -0` prints it, all written to descriptor 3, where nothing
/// the start-up files print or trap (a title set before each command) can land. The token is
/// written in two quoted pieces, so that the command's own text never holds a marker.
std::string capture_command(std::string_view token);

/// A token no start-up file can know: 32 random hexadecimal digits.
std::string capture_token();

/// What the login shell wrote on the capture's descriptor, read as `capture_command(token)`
/// writes it.
struct MarkedOutput {
  bool begun = false;  ///< the begin marker was found
  bool ended = false;  ///< and the end marker after it
  LoginEnv env;        ///< the pieces between the markers (parse_env_dump)
  std::vector<std::string> unread;  ///< what parse_env_dump left out of them
};
MarkedOutput read_marked_output(std::string_view output, std::string_view token);

/// Runs SHELL (else `fallback_shell`) as a login shell (interactive, or not) giving its environment,
/// in a session of its own (no terminal: a shell there cannot be stopped by one, nor read one),
/// killed with its group after `deadline`, or as soon as `stop_fd` turns readable. Once the shell
/// has ended, its output up to the end marker is the environment, whatever still holds the pipe;
/// what the shell left running in its group is ended. Why it gave nothing on any failure or an
/// empty result.
CapturedEnv capture_login_env_or_why(const std::string& fallback_shell,
                                     std::chrono::milliseconds deadline = kLoginShellLimit,
                                     int stop_fd = -1,
                                     ShellMode mode = ShellMode::interactive_login);

/// The interactive login shell's environment, else the login shell's without -i (start-up files
/// that exec a terminal multiplexer, or exit, in interactive shells), each within `deadline`;
/// the second is not tried once `stop_fd` turned readable, nor after a first that ran out of
/// time when `after_timeout` is false. The failure is the last try's.
CapturedEnv capture_login_env_either(const std::string& fallback_shell,
                                     std::chrono::milliseconds deadline, int stop_fd,
                                     bool after_timeout);

/// The same without the why.
std::optional<LoginEnv> capture_login_env(const std::string& fallback_shell,
                                          std::chrono::milliseconds deadline = kLoginShellLimit);

/// "/bin/bash" when it exists, else "/bin/sh".
std::string fallback_shell();

/// capture_login_env_either with the host's fallback shell, each try within
/// `login_shell_limit`.
CapturedEnv login_env(int stop_fd = -1);

/// This process's own environment, read as a captured one is.
LoginEnv own_env();

/// The value of the first entry named `key`.
std::optional<std::string> env_get(const LoginEnv& env, std::string_view key);

}  // namespace merovane::agent::host
