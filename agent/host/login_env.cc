#include "agent/host/login_env.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "core/sys/child_run.h"
#include "core/test_overrides.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {

bool stop_requested(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

LoginEnv parse_env_dump(std::string_view bytes) {
  LoginEnv env;
  while (true) {
    auto nul = bytes.find('\0');
    std::string piece = core::text::utf8_lossy(bytes.substr(0, nul));
    auto eq = piece.find('=');
    if (eq != std::string::npos && eq > 0) {
      bool key_ok = true;
      for (size_t i = 0; i < eq; ++i) {
        char c = piece[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        key_ok = key_ok && ok;
      }
      if (key_ok) env.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return env;
}

CapturedEnv capture_login_env_or_why(const std::string& fallback,
                                     std::chrono::milliseconds deadline, int stop_fd) {
  std::string shell = fallback;
  if (const char* s = std::getenv("SHELL"); s != nullptr && core::text::is_valid_utf8(s)) shell = s;
  core::sys::ChildRunOptions run;
  run.launch.argv = {shell, "-l", "-i", "-c", "command env -0"};
  run.launch.in = core::sys::Stdio::null();
  run.launch.out = core::sys::Stdio::pipe();
  run.launch.err = core::sys::Stdio::null();
  run.launch.group = core::sys::ProcessGroup::new_group;
  run.deadline = std::chrono::steady_clock::now() + deadline;
  run.stop_fd = stop_fd;
  // Its environment is whole only at the end of its output; the deadline bounds that wait too.
  run.end = core::sys::RunEnd::at_output_end;
  auto ran = core::sys::run_to_end(std::move(run));
  if (!ran) return tl::unexpected(fmt::format("{} could not be started", shell));
  if (ran->stopped) return tl::unexpected(std::string("the daemon stopped before it answered"));
  if (ran->timed_out) {
    // The environment comes last: a shell that printed it had ended its work, and what kept the
    // output open is a process it left behind.
    if (!parse_env_dump(ran->out.kept).empty()) {
      return tl::unexpected(fmt::format(
          "{} printed its environment, but a process it started held its output open past {:g} s",
          shell, static_cast<double>(deadline.count()) / 1000.0));
    }
    return tl::unexpected(fmt::format("{} did not answer within {:g} s", shell,
                                      static_cast<double>(deadline.count()) / 1000.0));
  }
  if (!ran->wait_status) return tl::unexpected(fmt::format("{} could not be waited for", shell));
  const int status = *ran->wait_status;
  if (WIFSIGNALED(status)) {
    return tl::unexpected(fmt::format("{} was ended by signal {}", shell, WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return tl::unexpected(fmt::format("{} exited with status {}", shell, WEXITSTATUS(status)));
  }
  LoginEnv env = parse_env_dump(ran->out.kept);
  if (env.empty()) {
    return tl::unexpected(fmt::format("{} printed no environment that could be read", shell));
  }
  return env;
}

std::optional<LoginEnv> capture_login_env(const std::string& fallback,
                                          std::chrono::milliseconds deadline) {
  auto env = capture_login_env_or_why(fallback, deadline);
  if (!env) return std::nullopt;
  return std::move(*env);
}

std::string fallback_shell() { return ::access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::chrono::milliseconds login_shell_limit() {
  const auto ms = core::test_override_ms(core::test_env::kLoginShellMs, kLoginShellLimit);
  return ms.count() > 0 ? ms : kLoginShellLimit;
}

CapturedEnv login_env(int stop_fd) {
  const std::string shell = fallback_shell();
  const auto limit = login_shell_limit();
  CapturedEnv env = capture_login_env_or_why(shell, limit, stop_fd);
  if (env || stop_requested(stop_fd)) return env;
  return capture_login_env_or_why(shell, limit, stop_fd);
}

LoginEnv own_env() {
  std::string dump;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    dump.append(*e);
    dump.push_back('\0');
  }
  return parse_env_dump(dump);
}

std::optional<std::string> env_get(const LoginEnv& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace merovane::agent::host
