/*
 * Gets the environment a login shell would give by running that shell and reading what it writes
 * on a separate descriptor. A capture makes a fresh token, builds the command around it, runs the
 * shell to its end or deadline, judges the outcome, then cuts the text between the two markers and
 * splits it into entries. The same token must reach both the command and the reader, or no marker
 * is found. Failures travel back as values that carry a fault and a sentence. The process's own
 * environment goes through the same parser, so both follow the same key rules.
 */
#include "agent/host/login_env.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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
  // The zero timeout makes this a look, not a wait. A hang-up or error on the descriptor counts as
  // a stop too, since poll reports those unasked; a failed poll does not.
  return ::poll(&p, 1, 0) > 0;
}

namespace {

bool env_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

/// An exported bash function: no variable, and no news.
bool exported_function(std::string_view key) {
  return key.starts_with("BASH_FUNC_") && key.ends_with("%%");
}

/// How an entry left out is named: its key (or its start) as text.
std::string entry_name(std::string_view piece) {
  constexpr std::size_t kShown = 40;
  std::string_view key = piece.substr(0, piece.find('='));
  // A piece such as "=x" has nothing before its "=", so the piece itself is shown in place of a
  // key.
  if (key.empty()) key = piece;
  std::string shown = core::text::utf8_lossy(key.substr(0, kShown));
  if (key.size() > kShown) shown += "...";
  return shown;
}

}  // namespace

LoginEnv parse_env_dump(std::string_view bytes, std::vector<std::string>* unread) {
  LoginEnv env;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    // Only the first "=" splits: "A=b=c" gives key A and value "b=c".
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (eq != std::string_view::npos && env_key(key)) {
      env.emplace_back(std::string(key), std::string(piece.substr(eq + 1)));
    } else if (unread != nullptr && !piece.empty() && !exported_function(key)) {
      unread->push_back(entry_name(piece));
    }
    // The last piece may lack its NUL and is still read. Without this break, npos + 1 would wrap
    // to 0, nothing would be removed and the loop would never end.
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
  // The closing NUL makes the token match only as a whole value, and leaves the text after a begin
  // marker starting at an entry.
  m.push_back('\0');
  return m;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

CaptureFailure failure(CaptureFault fault, const std::string& shell, std::string why,
                       int code = 0) {
  // The mode set here is provisional: capture_login_env_or_why overwrites it with the one it ran.
  // The size stays 0 except for too_large.
  return CaptureFailure{fault, shell, code, std::move(why), ShellMode::interactive_login, 0};
}

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{:g} MiB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

std::string capture_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from what
    // it has.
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
      // XOR keeps the random bytes that did arrive. The eight bytes of the mixed value are used
      // twice: bytes 3 and 11 both take shift 24.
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
    // With token "abcd" the begin marker's value is written 'ab''cd', which the shell joins to
    // abcd. -i empties the environment, so env prints the marker alone, and `command` passes over
    // a shell function named env. The token goes in unescaped and so must hold no quote.
    return fmt::format("command env -0 -i {}='{}''{}' >&3", name, head, tail);
  };
  return fmt::format("{}; command env -0 >&3; {}", mark(kBeginName), mark(kEndName));
}

MarkedOutput read_marked_output(std::string_view output, std::string_view token) {
  MarkedOutput read;
  const std::string begin = marker(kBeginName, token);
  const std::size_t at = output.find(begin);
  if (at == std::string_view::npos) return read;
  read.begun = true;
  std::string_view rest = output.substr(at + begin.size());
  const std::size_t end = rest.find(marker(kEndName, token));
  if (end != std::string_view::npos) {
    read.ended = true;
    rest = rest.substr(0, end);
  }
  // Without an end marker everything after the begin marker is parsed all the same; `ended` stays
  // false and what_it_gave refuses the result.
  read.env = parse_env_dump(rest, &read.unread);
  return read;
}

namespace {

/// The environment a capture's run gave, or why it gave none.
CapturedEnv what_it_gave(const core::sys::SysResult<core::sys::ChildOutcome>& ran,
                         const std::string& shell, std::string_view token,
                         std::chrono::milliseconds deadline) {
  if (!ran) {
    return tl::unexpected(
        failure(CaptureFault::not_started, shell, fmt::format("{} could not be started", shell)));
  }
  // A stop and a timeout are looked at before the wait status, because a shell killed for either
  // would otherwise be reported as ended by a signal.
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
  // Checked before the markers are read: output cut at the cap has most likely lost its end marker
  // and would pass for cut_short.
  if (ran->side.dropped > 0) {
    const std::uint64_t size = ran->side.kept.size() + ran->side.dropped;
    CaptureFailure f = failure(CaptureFault::too_large, shell,
                               fmt::format("{} gave an environment of {} bytes, past the {} the "
                                           "daemon reads",
                                           shell, size, mib_text(kLoginEnvCap)));
    f.size = size;
    return tl::unexpected(std::move(f));
  }
  MarkedOutput read = read_marked_output(ran->side.kept, token);
  if (read.begun && !read.ended) {
    return tl::unexpected(failure(CaptureFault::cut_short, shell,
                                  fmt::format("{} printed only part of its environment", shell)));
  }
  // Output without a begin marker ends here too, since its environment was never filled.
  if (read.env.empty()) {
    return tl::unexpected(failure(
        CaptureFault::no_environment, shell,
        fmt::format("{} printed no environment that could be read", shell)));
  }
  LoginCapture capture;
  capture.env = std::move(read.env);
  capture.shell = shell;
  // With out_cap at 0 the count comes from the dropped bytes.
  capture.printed = ran->out.kept.size() + ran->out.dropped;
  capture.unread = std::move(read.unread);
  return capture;
}

}  // namespace

CapturedEnv capture_login_env_or_why(const std::string& fallback,
                                     std::chrono::milliseconds deadline, int stop_fd,
                                     ShellMode mode) {
  std::string shell = fallback;
  // A SHELL that is not valid UTF-8 gives way to the fallback; the name also goes into the failure
  // texts.
  if (const char* s = std::getenv("SHELL"); s != nullptr && core::text::is_valid_utf8(s)) shell = s;
  const std::string token = capture_token();
  core::sys::ChildRunOptions run;
  run.launch.argv = {shell};
  if (mode != ShellMode::plain) run.launch.argv.emplace_back("-l");
  if (mode == ShellMode::interactive_login) run.launch.argv.emplace_back("-i");
  run.launch.argv.emplace_back("-c");
  run.launch.argv.push_back(capture_command(token));
  // A start-up file that reads its input meets end of file at once instead of waiting for the
  // deadline.
  run.launch.in = core::sys::Stdio::null();
  // What the shell prints is counted and dropped: a profile may print without end.
  run.launch.out = core::sys::Stdio::pipe();
  run.out_cap = 0;
  run.launch.err = core::sys::Stdio::null();
  run.collect_side = true;
  run.side_cap = kLoginEnvCap;
  // No terminal: an interactive shell in a terminal's session but not in its foreground stops
  // itself (or is stopped when it touches it), whoever started the daemon there.
  run.launch.group = core::sys::ProcessGroup::new_session;
  run.deadline = std::chrono::steady_clock::now() + deadline;
  run.stop_fd = stop_fd;
  // Everything the shell printed is in the pipe once it has ended: a helper its start-up files
  // left behind may hold the pipe open, and is ended instead of waited for.
  run.end = core::sys::RunEnd::at_exit;
  run.end_group_at_exit = true;
  CapturedEnv got = what_it_gave(core::sys::run_to_end(std::move(run)), shell, token, deadline);
  if (got) {
    got->mode = mode;
  } else {
    got.error().mode = mode;
  }
  return got;
}

CapturedEnv capture_login_env_either(const std::string& fallback,
                                     std::chrono::milliseconds deadline, int stop_fd,
                                     bool after_timeout) {
  CapturedEnv interactive = capture_login_env_or_why(fallback, deadline, stop_fd);
  // The stop is asked for again here because it may come just after the first shell failed for a
  // reason of its own.
  if (interactive || stop_requested(stop_fd) ||
      interactive.error().fault == CaptureFault::stopped ||
      (!after_timeout && interactive.error().fault == CaptureFault::timed_out)) {
    return interactive;
  }
  CapturedEnv plain = capture_login_env_or_why(fallback, deadline, stop_fd, ShellMode::login);
  // The first failure is kept only beside a success; when both tries fail, the caller sees the
  // second alone.
  if (plain) plain->interactive_failure = interactive.error();
  return plain;
}

std::optional<LoginEnv> capture_login_env(const std::string& fallback,
                                          std::chrono::milliseconds deadline) {
  // One interactive try, with no stop descriptor and no second run without -i.
  auto captured = capture_login_env_or_why(fallback, deadline);
  if (!captured) return std::nullopt;
  return std::move(captured->env);
}

std::string fallback_shell() { return ::access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::chrono::milliseconds login_shell_limit() {
  const auto ms = core::test_override_ms(core::test_env::kLoginShellMs, kLoginShellLimit);
  // An override of 0 or less would put the deadline in the past before the shell could answer.
  return ms.count() > 0 ? ms : kLoginShellLimit;
}

CapturedEnv login_env(int stop_fd) {
  // A first try that times out is still followed by the second, so with the default limit this can
  // block for about 40 seconds.
  return capture_login_env_either(fallback_shell(), login_shell_limit(), stop_fd, true);
}

LoginEnv own_env() {
  std::string dump;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    dump.append(*e);
    dump.push_back('\0');
  }
  // Entries the parser cannot read are dropped without being named, as no `unread` list is passed.
  return parse_env_dump(dump);
}

std::optional<std::string> env_get(const LoginEnv& env, std::string_view key) {
  for (const auto& [k, v] : env) {
    // With A=1 before A=2 this gives "1"; a key with an empty value gives an empty string, not
    // none.
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace merovane::agent::host
