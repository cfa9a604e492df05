#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/members/members.h"
#include "core/roster/roster.h"
#include "core/sys/error.h"
#include "core/wall/gate_policy.h"
#include "core/wall/lease.h"

namespace merovane::agent::members {
namespace {

// The book and the lease of the home the relay would reach; nothing when there is no home.
core::wall::GateFacts gate_facts(const std::string& member) {
  core::wall::GateFacts facts;
  if (!core::roster::valid_member_name(member)) return facts;
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) return facts;
  facts.member_air_ids = core::roster::load_book_or_empty(paths->home).air_ids_of(member);
  facts.lease_principal = core::wall::lease_principal_in_force(*paths, core::wall::now_secs());
  return facts;
}

void exec_self(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string argv0 = exe.string();
  argv.push_back(argv0.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Not a child: the gate's own process becomes the relay or the verb, so sshd's session owns it.
  ::execv(exe.c_str(), argv.data());
}

}  // namespace

int gate_cmd(const std::string& member) {
  const std::optional<std::string> requested = core::paths::env_utf8("SSH_ORIGINAL_COMMAND");
  const std::string home = core::paths::env_utf8("HOME").value_or("");
  const core::wall::GateFacts facts = gate_facts(member);
  const core::wall::GateDecision decision =
      core::wall::gate_policy(member, requested, home, facts);
  if (decision.kind == core::wall::GateDecision::Kind::Refuse) {
    fmt::print(stderr, "merovaned gate: {}\n", decision.text);
    return kExitRefused;
  }
  // Whatever program the client named, this program runs: a `merovaned` elsewhere on the
  // machine, or first on PATH, is never started by a member's key.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    fmt::print(stderr, "merovaned gate: {}\n", ec.message());
    return kExitSoftware;
  }
  if (decision.kind == core::wall::GateDecision::Kind::Relay) {
    ::setenv("MEROVANE_GATE_MEMBER", member.c_str(), 1);
    exec_self(exe, {"relay-stdio"});
    fmt::print(stderr, "merovaned gate: the relay did not start: {}\n",
               core::sys::errno_text(errno));
    return kExitSoftware;
  }
  ::unsetenv("MEROVANE_GATE_MEMBER");
  exec_self(exe, decision.args);
  fmt::print(stderr, "merovaned gate: {} did not start: {}\n", exe.string(),
             core::sys::errno_text(errno));
  return kExitSoftware;
}

}  // namespace merovane::agent::members
