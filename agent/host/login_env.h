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

/// The login environment, or why the shell gave none ("exited with status 1", ...).
using CapturedEnv = tl::expected<LoginEnv, std::string>;

/// Runs SHELL (else `fallback_shell`) as a login, interactive shell printing its environment,
/// in a process group of its own that is killed after `deadline`, or as soon as `stop_fd` turns
/// readable (a profile's hung helper goes with the shell). Why it gave nothing on any failure
/// or an empty result.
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
