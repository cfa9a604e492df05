/*
 * Lifts one member's own pauses from the saved switch state and reports what still refuses work.
 * The name is checked first, then the state is loaded, filtered and saved under the switch lock;
 * the audit line and the printed result follow once the lock is released.
 */
#include "agent/verbs/member_resume.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/serve/admission.h"
#include "agent/serve/audit_log.h"
#include "agent/verbs/verb_lock.h"
#include "core/roster/roster.h"
#include "core/state/switch_state.h"
#include "core/text/escape.h"

namespace merovane::agent::verbs {

int member_resume_cmd(const core::paths::Paths& paths, const std::string& member) {
  namespace st = core::state;
  if (!core::roster::valid_member_name(member)) {
    fmt::print(stderr,
               "merovaned resume: '{}' is not a member name (lowercase letters, digits, . _ -; 1 "
               "to 32 characters, starting with a letter or digit)\n",
               core::text::escape_controls(member));
    return kExitUsage;
  }
  const std::string holder = fmt::format("member {}", member);
  st::SwitchState s;
  std::uint64_t now = 0;
  bool lifted = false;
  {
    // Held from the read to the rename, as by every writer of the switch.
    auto lock = verb_lock(st::switch_lock_path(paths));
    if (!lock) {
      fmt::print(stderr, "merovaned: {}\n", lock.error().text());
      return kExitSoftware;
    }
    s = st::load(paths).state;
    now = st::now_ts();
    std::vector<st::Hold> holds = st::holds_in_force(s, now);
    // Compares the requester each holder text maps to, not the text itself, so differently written
    // holders of the same member match alike; the other holds stay in the list.
    lifted = std::erase_if(holds, [&](const st::Hold& h) {
               return serve::holder_of(h.holder) == core::sync::Requester::of_member(member);
             }) > 0;
    // With nothing erased the state is not saved, so a repeated resume leaves the switch and the
    // audit log untouched.
    if (lifted) {
      st::store_holds(s, std::move(holds), holder, now);
      if (auto saved = st::save_switch_state(paths, s); !saved) {
        fmt::print(stderr, "merovaned: {}\n", saved.error().text());
        return kExitSoftware;
      }
    }
  }
  if (lifted) {
    // A failure to create the folder is ignored: the pause is already lifted on disk, and the exit
    // status stays 0.
    std::error_code ec;
    std::filesystem::create_directories(paths.state, ec);
    serve::AuditLog log{paths.state / core::paths::kAuditLog,
                        fmt::format("{}:{}", ::getuid(), ::getpid()), std::nullopt, member};
    serve::append_audit_line(log, "admission-open", holder, "-", "resume at the gate");
  }
  const std::string done = lifted ? "your own pause is lifted"
                                  : "you hold no pause on this machine - nothing to lift";
  // Judged on the copy worked on under the lock, at the same `now` that picked the holds.
  if (const std::optional<std::string> still = serve::veto_text(s, now)) {
    fmt::print("merovaned: {}; this machine still refuses new merovane work: {}\n", done,
               *still);
  } else {
    fmt::print("merovaned: {} - the switch refuses no work now\n", done);
  }
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace merovane::agent::verbs
