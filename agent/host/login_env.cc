#include "agent/host/login_env.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

namespace {

constexpr std::string_view kBeginName = "MEROVANE_CENSUS_BEGIN";
constexpr std::string_view kEndName = "MEROVANE_CENSUS_END";

std::string marker(std::string_view name, std::string_view token) {
  std::string m(name);
  m.push_back('=');
  m.append(token);
  m.push_back('\0');
  return m;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

CaptureFailure failure(CaptureFault fault, const std::string& shell, std::string why,
                       int code = 0) {
  return CaptureFailure{fault, shell, code, std::move(why)};
}

}  // namespace

std::string capture_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No randomness to be had: the token still differs from start to start.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t mixed = static_cast<std::uint64_t>(now) ^
                                (static_cast<std::uint64_t>(::getpid()) << 40);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(mixed >> ((i % 8) * 8)) ^ bytes[i];
    }
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string capture_command(std::string_view token) {
  const std::string_view head = token.substr(0, token.size() / 2);
  const std::string_view tail = token.substr(token.size() / 2);
  const auto mark = [&](std::string_view name) {
    return fmt::format("command env -0 -i {}='{}''{}'", name, head, tail);
  };
  return fmt::format("{}; command env -0; {}", mark(kBeginName), mark(kEndName));
}

MarkedOutput read_marked_output(std::string_view output, std::string_view token) {
  MarkedOutput read;
  const std::string begin = marker(kBeginName, token);
  const std::size_t at = output.find(begin);
  if (at == std::string_view::npos) return read;
  read.begun = true;
  read.printed_before = at;
  std::string_view rest = output.substr(at + begin.size());
  const std::size_t end = rest.find(marker(kEndName, token));
  // What a start-up hook printed between the environment and the end marker ends up in a piece
  // of its own that is no variable, and is skipped.
  if (end != std::string_view::npos) {
    read.ended = true;
    rest = rest.substr(0, end);
  }
  read.env = parse_env_dump(rest);
  return read;
}

CapturedEnv capture_login_env_or_why(const std::string& fallback,
                                     std::chrono::milliseconds deadline, int stop_fd) {
  std::string shell = fallback;
  if (const char* s = std::getenv("SHELL"); s != nullptr && core::text::is_valid_utf8(s)) shell = s;
  const std::string token = capture_token();
  core::sys::ChildRunOptions run;
  run.launch.argv = {shell, "-l", "-i", "-c", capture_command(token)};
  run.launch.in = core::sys::Stdio::null();
  run.launch.out = core::sys::Stdio::pipe();
  run.launch.err = core::sys::Stdio::null();
  // No terminal: an interactive shell in a terminal's session but not in its foreground stops
  // itself (or is stopped when it touches it), whoever started the daemon there.
  run.launch.group = core::sys::ProcessGroup::new_session;
  run.deadline = std::chrono::steady_clock::now() + deadline;
  run.stop_fd = stop_fd;
  // Everything the shell printed is in the pipe once it has ended: a helper its start-up files
  // left behind may hold the pipe open, and is ended instead of waited for.
  run.end = core::sys::RunEnd::at_exit;
  run.end_group_at_exit = true;
  auto ran = core::sys::run_to_end(std::move(run));
  if (!ran) {
    return tl::unexpected(
        failure(CaptureFault::not_started, shell, fmt::format("{} could not be started", shell)));
  }
  if (ran->stopped) {
    return tl::unexpected(failure(CaptureFault::stopped, shell,
                                  "the daemon stopped before it answered"));
  }
  if (ran->timed_out) {
    return tl::unexpected(failure(
        CaptureFault::timed_out, shell,
        fmt::format("{} did not answer within {} s", shell, seconds_text(deadline))));
  }
  if (!ran->wait_status) {
    return tl::unexpected(failure(CaptureFault::not_waited, shell,
                                  fmt::format("{} could not be waited for", shell)));
  }
  const int status = *ran->wait_status;
  if (WIFSIGNALED(status)) {
    return tl::unexpected(failure(CaptureFault::signalled, shell,
                                  fmt::format("{} was ended by signal {}", shell, WTERMSIG(status)),
                                  WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return tl::unexpected(
        failure(CaptureFault::exit_status, shell,
                fmt::format("{} exited with status {}", shell, WEXITSTATUS(status)),
                WEXITSTATUS(status)));
  }
  MarkedOutput read = read_marked_output(ran->out.kept, token);
  if (read.begun && !read.ended) {
    return tl::unexpected(failure(CaptureFault::cut_short, shell,
                                  fmt::format("{} printed only part of its environment", shell)));
  }
  if (read.env.empty()) {
    return tl::unexpected(failure(
        CaptureFault::no_environment, shell,
        fmt::format("{} printed no environment that could be read", shell)));
  }
  return LoginCapture{std::move(read.env), shell, read.printed_before};
}

std::optional<LoginEnv> capture_login_env(const std::string& fallback,
                                          std::chrono::milliseconds deadline) {
  auto captured = capture_login_env_or_why(fallback, deadline);
  if (!captured) return std::nullopt;
  return std::move(captured->env);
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
