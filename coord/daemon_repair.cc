/*
 * Asks a worker's service manager to bring its daemon back, using one shell script per platform
 * run through ssh. The attempt first rules out rows it cannot dial, then pins the dial's alias on
 * the blocking pool, builds the ssh command line and runs it as a child under a time limit. The
 * captured output is made valid UTF-8 and parsed into an outcome, whose texts are cleaned before
 * they are logged and returned. An empty result means that no verdict could be asked for or waited
 * for, while an outcome with `ok` false means the script's answer was not a success.
 */
#include "coord/daemon_repair.h"

#include <algorithm>

#include <vector>

#include "coord/log_targets.h"
#include "coord/live_map.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/text/replace.h"
#include "core/text/utf8.h"
#include "core/wire/dial.h"
#include "core/wire/ssh_process.h"
#include "core/wire/started_masters.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kRepairTarget = log_targets::kRepair;

// Each script prints exactly one verdict line and exits 0 after it, so a non-zero exit means
// ssh (or the remote shell) failed, not the service manager. The worker's unit may come from the
// package (in the system's user-unit folder) as well as from the user's own folder: the service
// manager itself is asked whether it knows the unit, after a reload so a new file is seen.
constexpr std::string_view kSystemdScript =
    "if [ -z \"${XDG_RUNTIME_DIR:-}\" ]; then XDG_RUNTIME_DIR=\"/run/user/$(id -u)\"; "
    "export XDG_RUNTIME_DIR; fi; "
    "U='@UNIT@'; "
    "if systemctl --user is-active --quiet \"$U\"; then "
    "echo 'verdict=running rc=0 said=already running'; exit 0; fi; "
    "systemctl --user daemon-reload >/dev/null 2>&1; "
    "if systemctl --user cat \"$U\" >/dev/null 2>&1 || "
    "[ -f \"$HOME/.config/systemd/user/$U\" ]; then "
    "systemctl --user enable \"$U\" >/dev/null 2>&1; "
    "out=$(systemctl --user restart \"$U\" 2>&1); rc=$?; "
    "echo \"verdict=restart rc=$rc said=$(printf '%s\\n' \"$out\" | head -n 1)\"; exit 0; fi; "
    "echo 'verdict=absent rc=1 said=no service and no unit file'; exit 0";

// A job that launchd knows but that is not running is kickstarted; one it does not know is
// bootstrapped from its plist. The disabled state has to be read before `launchctl enable`, which
// clears it, and is kept as a prefix of the said text. `rc=$?` directly follows the assignment, so
// it holds launchctl's status and not that of the later `head`.
constexpr std::string_view kLaunchdScript =
    "uid=$(id -u); L=\"gui/$uid/@LABEL@\"; "
    "P=\"$HOME/Library/LaunchAgents/@LABEL@.plist\"; "
    "if out=$(launchctl print \"$L\" 2>/dev/null); then "
    "case \"$out\" in *'state = running'*) "
    "echo 'verdict=running rc=0 said=already running'; exit 0;; esac; "
    "out=$(launchctl kickstart -k \"$L\" 2>&1); rc=$?; "
    "echo \"verdict=kickstart rc=$rc said=$(printf '%s\\n' \"$out\" | head -n 1)\"; exit 0; fi; "
    "if [ -f \"$P\" ]; then prefix=''; "
    "if launchctl print-disabled \"gui/$uid\" 2>/dev/null | "
    "grep -F -q '\"@LABEL@\" => disabled'; then "
    "prefix='was disabled at the machine (launchctl enable lifts it); '; fi; "
    "launchctl enable \"$L\" >/dev/null 2>&1; "
    "out=$(launchctl bootstrap \"gui/$uid\" \"$P\" 2>&1); rc=$?; "
    "echo \"verdict=bootstrap rc=$rc said=$prefix$(printf '%s\\n' \"$out\" | head -n 1)\"; "
    "exit 0; fi; "
    "echo 'verdict=absent rc=1 said=no service and no unit file'; exit 0";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_verdict(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx), so the cut never splits a
  // character: with n = 1, a two-byte "é" is kept whole and i ends at 2.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// "rc=" followed by a decimal unsigned 32-bit number, an optional "+" first, equal to 0.
bool rc_is_zero(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A bare "rc=" or "rc=+" carries no number and must not pass for zero.
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so `value` is at most 32 bits wide before the next multiplication
    // and the 64-bit sum cannot wrap round to 0.
    if (value > 0xFFFFFFFFull) return false;
  }
  return value == 0;
}

// Runs of whitespace give no empty words. The words are views into `s` and are valid only as long
// as its text is.
std::vector<std::string_view> verdict_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Owns copies of the dial and the paths, so the job on the blocking pool does not refer to the
// caller's variables.
struct PinCall {
  core::wire::Dial dial;
  core::paths::Paths paths;
  void operator()() const { dial.ensure_alias_pin(paths); }
};

}  // namespace

RepairOutcome parse_repair_verdict(std::string_view output, bool exit_ok) {
  constexpr std::string_view kVerdict = "verdict=";
  std::optional<std::string_view> line;
  // Walks the output line by line, since a login shell may print text of its own before the
  // verdict. The last line needs no newline: `end` then becomes the size, and the next start lies
  // past it and ends the loop.
  for (std::size_t start = 0; start <= output.size();) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view l = output.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.substr(0, kVerdict.size()) == kVerdict) {
      line = l;
      break;
    }
    start = end + 1;
  }
  if (!line) return RepairOutcome{"no-verdict", std::string(first_chars(trim_verdict(output), 200)), false};

  const std::string_view rest = line->substr(kVerdict.size());
  const auto ws = verdict_words(rest);
  RepairOutcome out;
  if (!ws.empty()) out.verdict = std::string(ws.front());
  bool rc_zero = false;
  // The first "rc=" word decides, so a later one inside the said text is not read. For
  // "verdict=restart rc=5 said=Unit failed" the words are "restart", "rc=5", "said=Unit" and
  // "failed", and `rc_zero` stays false.
  for (auto w : ws) {
    if (w.substr(0, 3) == "rc=") {
      rc_zero = rc_is_zero(w.substr(3));
      break;
    }
  }
  // Taken from the line and not from the words, because the message has spaces of its own and runs
  // to the line's end.
  if (auto at = rest.find("said="); at != std::string_view::npos) {
    out.said = std::string(trim_verdict(rest.substr(at + 5)));
  }
  // A verdict of "running" needs no rc, but neither route counts when the command itself did not
  // exit with 0.
  out.ok = exit_ok && (rc_zero || out.verdict == "running");
  return out;
}

std::string repair_script(core::config::Platform platform) {
  if (platform == core::config::Platform::Linux) {
    return core::text::replace_all(std::string(kSystemdScript), "@UNIT@", "merovane-worker.service");
  }
  // Every platform other than Linux gets the launchd script.
  return core::text::replace_all(std::string(kLaunchdScript), "@LABEL@", "com.tarmund.merovane.worker");
}

std::string repair_remote_command(core::config::Platform platform) {
  return "sh -c " + core::wire::shell_quote(repair_script(platform));
}

std::chrono::milliseconds repair_limit_for(std::chrono::milliseconds limit,
                                           std::optional<std::chrono::steady_clock::duration> reach) {
  if (!reach) return limit;
  // Rounded up, so converting to milliseconds never shortens the limit. With a limit of 20 s, a
  // reach of 3 s leaves 20 s, and a reach of 6 s gives 24 s.
  return std::max(limit, std::chrono::ceil<std::chrono::milliseconds>(*reach * 4));
}

asio::awaitable<std::optional<RepairOutcome>> try_repair_daemon(core::paths::Paths paths,
                                                                core::config::WorkerEntry row,
                                                                std::chrono::milliseconds limit) {
  if (row.transport != "ssh") co_return std::nullopt;
  auto dial = core::wire::Dial::to_worker(row);
  if (!dial) co_return std::nullopt;
  if (auto why = dial->refusal()) {
    MV_WARN(kRepairTarget, "daemon repair attempt failed", {{"worker", row.id}, {"error", *why}});
    co_return std::nullopt;
  }
  PinCall pin{*dial, paths};
  // Awaited to its end before ssh is started, and run on the pool so that the event loop is not
  // held up.
  co_await core::sync::run_blocking(std::move(pin));
  std::vector<std::string> argv = dial->ssh_command(dial->master_opts(paths));
  // Noted before the child runs, so the record is there even if the attempt then fails or times
  // out.
  if (!core::wire::ride_only()) core::wire::note_started_master(*dial, paths);
  argv.push_back(repair_remote_command(row.platform));

  auto ran = co_await core::wire::run_child(std::move(argv), core::wire::ChildCapture::Stdout,
                                            limit);
  if (!ran) {
    MV_WARN(kRepairTarget, "daemon repair attempt failed",
            {{"worker", row.id}, {"error", ran.error().text()}});
    co_return std::nullopt;
  }
  if (ran->timed_out) {
    MV_WARN(kRepairTarget, "daemon repair attempt timed out", {{"worker", row.id}});
    co_return std::nullopt;
  }
  // A child that left no exit code counts as failed, whatever it printed.
  const bool exit_ok = ran->exit_code && *ran->exit_code == 0;
  // Parsing needs valid UTF-8 for its cut by characters. `ok` is settled here from the raw words,
  // so the cleaning below cannot change the decision.
  RepairOutcome outcome = parse_repair_verdict(core::text::utf8_lossy(ran->output), exit_ok);
  // The worker wrote both: they go into the log and, once the budget is spent, into an incident
  // that every UI frame carries.
  outcome.verdict = shown_text(outcome.verdict);
  outcome.said = shown_text(outcome.said);
  if (outcome.ok) {
    MV_INFO(kRepairTarget, "daemon repair done",
            {{"worker", row.id}, {"verdict", outcome.verdict}, {"said", outcome.said}});
  } else {
    MV_WARN(kRepairTarget, "daemon repair refused",
            {{"worker", row.id}, {"verdict", outcome.verdict}, {"said", outcome.said}});
  }
  co_return outcome;
}

}  // namespace merovane::coord
