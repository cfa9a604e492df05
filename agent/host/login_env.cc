#include "agent/host/login_env.h"

#include <unistd.h>

#include <cstdlib>

#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "core/test_overrides.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {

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

std::optional<LoginEnv> capture_login_env(const std::string& fallback,
                                          std::chrono::milliseconds deadline) {
  std::string shell = fallback;
  if (const char* s = std::getenv("SHELL"); s != nullptr && core::text::is_valid_utf8(s)) shell = s;
  RunOptions opts;
  opts.deadline = deadline;
  opts.own_process_group = true;
  auto r = run_program({shell, "-l", "-i", "-c", "command env -0"}, opts);
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  LoginEnv env = parse_env_dump(r->out);
  if (env.empty()) return std::nullopt;
  return env;
}

std::string fallback_shell() { return ::access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

std::chrono::milliseconds login_shell_limit() {
  const auto ms = core::test_override_ms(core::test_env::kLoginShellMs, kLoginShellLimit);
  return ms.count() > 0 ? ms : kLoginShellLimit;
}

std::optional<LoginEnv> login_env() {
  const std::string shell = fallback_shell();
  const auto limit = login_shell_limit();
  if (auto env = capture_login_env(shell, limit)) return env;
  return capture_login_env(shell, limit);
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
