#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// Runs SHELL (else `fallback_shell`) as a login, interactive shell printing its environment,
/// in a process group of its own that is killed after `deadline` (a profile's hung helper goes
/// with the shell). Nothing on any failure or an empty result.
std::optional<LoginEnv> capture_login_env(const std::string& fallback_shell,
                                          std::chrono::milliseconds deadline = kLoginShellLimit);

/// "/bin/bash" when it exists, else "/bin/sh".
std::string fallback_shell();

/// The capture with the host's fallback shell, tried twice, each within `login_shell_limit`.
std::optional<LoginEnv> login_env();

/// This process's own environment, read as a captured one is.
LoginEnv own_env();

/// The value of the first entry named `key`.
std::optional<std::string> env_get(const LoginEnv& env, std::string_view key);

}  // namespace merovane::agent::host
