#include "coord/link_duties.h"
#include "coord/stopping.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "coord/log_targets.h"
#include "coord/roster_rows.h"
#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/state/incident.h"
#include "core/sync/blocking.h"
#include "core/wire/dial.h"
#include "core/wire/ssh_process.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kDutiesTarget = log_targets::kDuties;
constexpr std::string_view kReexecFile = "mirror.reexec";

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

/// The marker holds one decimal number; a file larger than this holds something else.
constexpr std::size_t kReexecMarkerMaxBytes = 4096;

// An unsigned decimal number, or 0 for anything else (as a restart at time 0). The marker is
// this program's own, replaced by a rename: a link, a FIFO, a directory or a huge file in its
// place is not followed, waited on or read, and counts as no restart.
std::uint64_t read_marker(const std::filesystem::path& file) {
  auto text = core::fs::read_home_file(file, {.max_bytes = kReexecMarkerMaxBytes});
  if (!text) return 0;
  const std::string_view t = trim_ws(*text);
  if (t.empty() || t.size() > 20) return 0;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != value) return 0;
    value = next;
  }
  return value;
}

void flush_and_exit() { exit_now(0); }

struct RouteCall {
  std::filesystem::path file;
  std::optional<std::string> operator()() const {
    // The system's table, or what a test put in its place: read without waiting on a FIFO and
    // only up to the reader's cap (a table too large for it counts as unreadable).
    auto text = core::fs::read_untrusted_file(file);
    if (!text) return std::nullopt;
    return default_gateway(*text);
  }
};

struct OffLanCall {
  core::paths::Paths paths;
  const LiveMap* map;
  std::string worker;
  bool operator()() const { return another_worker_live_off_lan(paths, *map, worker); }
};

struct ReexecCall {
  core::paths::Paths paths;
  std::string worker;
  DutySettings settings;
  void operator()() const { reexec_for_lan_blindness(paths, worker, settings); }
};

struct IncidentCall {
  core::paths::Paths paths;
  core::incident::Incident incident;
  void operator()() const { core::incident::append(paths, incident); }
};

}  // namespace

std::optional<std::string> default_gateway(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000" || gw.size() != 8) continue;
    std::uint32_t value = 0;
    try {
      std::size_t used = 0;
      value = static_cast<std::uint32_t>(std::stoul(gw, &used, 16));
      if (used != gw.size()) continue;
    } catch (...) {
      continue;
    }
    if (value == 0) continue;
    // The kernel writes the address in host order, which is little-endian here.
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF);
  }
  return std::nullopt;
}

asio::awaitable<LanAnswer> lan_answers_this_process(DutySettings settings) {
  RouteCall route{settings.route_table};
  std::optional<std::string> gateway = co_await core::sync::run_blocking(std::move(route));
  if (!gateway) co_return LanAnswer::unknown;
  // Linux ping: -W is the reply timeout (its -t is the TTL).
  std::vector<std::string> argv{settings.ping_program, "-c", "1", "-W", "2", "-q", *gateway};
  auto ran = co_await core::wire::run_child(std::move(argv), core::wire::ChildCapture::None,
                                            settings.ping_limit);
  if (!ran) co_return LanAnswer::unknown;
  if (!ran->timed_out && ran->exit_code && *ran->exit_code == 0) co_return LanAnswer::yes;
  co_return LanAnswer::no;
}

bool another_worker_live_off_lan(const core::paths::Paths& paths, const LiveMap& map,
                                 const std::string& worker) {
  auto rows = core::config::load_workers(paths);
  if (!rows) return false;
  const auto live = map.copy();
  for (const auto& row : dedupe_rows(std::move(*rows)).rows) {
    if (row.id == worker || !row.host || core::wire::is_lan_host(*row.host)) continue;
    auto it = live.find(row.id);
    if (it != live.end() && !it->second.down) return true;
  }
  return false;
}

core::incident::Incident local_network_refused(std::string_view worker, std::uint64_t ts) {
  core::incident::Incident i;
  i.schema = 1;
  i.ts = ts;
  i.code = proto::error::MachineCode::transient;
  i.kind = core::incident::IncidentKind::kNeedsYou;
  i.key = "local-network:this-mac";
  i.latch = core::incident::Latch::kUntilCleared;
  i.worker = std::string(worker);
  i.headline = "this Mac is not allowed to reach its local network";
  i.detail =
      "every machine on the local network refuses with no route while one over the internet "
      "answers, and a fresh mirror process did not help - the switch is off: System Settings > "
      "Privacy & Security > Local Network > Merovane";
  i.attended = false;
  return i;
}

void reexec_for_lan_blindness(const core::paths::Paths& paths, const std::string& worker,
                              const DutySettings& settings) {
  const std::uint64_t now = settings.now ? settings.now() : core::state::now_ts();
  const auto marker = paths.run / kReexecFile;
  const std::uint64_t last = read_marker(marker);
  const std::uint64_t age = now > last ? now - last : 0;
  if (age >= settings.reexec_window_s) {
    // A marker that did not reach the disk would make every fresh process restart again at
    // once: only a written marker allows the exit.
    if (auto wrote = core::fs::write_file_atomic(marker, std::to_string(now), 0644); wrote) {
      MV_WARN(kDutiesTarget,
              "every local-network dial is refused while the internet answers - this process is "
              "the one refused; starting over so a fresh one is asked",
              {{"worker", worker}});
      if (settings.exit_process) {
        settings.exit_process();
      } else {
        flush_and_exit();
      }
      return;
    } else {
      MV_WARN(kDutiesTarget, "mirror.reexec could not be written; staying up",
              {{"worker", worker}, {"error", wrote.error().text()}});
    }
  }
  core::incident::append(paths, local_network_refused(worker, now));
}

CoordDuties::CoordDuties(std::shared_ptr<const LinkContext> ctx, DutySettings settings)
    : ctx_(std::move(ctx)), settings_(std::move(settings)) {}

asio::awaitable<void> CoordDuties::check_local_network(const LinkEndReport& report) {
  if (!settings_.local_network_privacy) co_return;
  // The cheap conditions first: the roster is read only for an end that already looks blind.
  if (!report.row.host || !core::wire::is_lan_host(*report.row.host)) co_return;
  if (!core::wire::reads_as_no_route(report.end.text)) co_return;
  if (report.attempts < 3) co_return;
  OffLanCall off{ctx_->paths, ctx_->map, report.row.id};
  if (!co_await core::sync::run_blocking(std::move(off))) co_return;

  const LanAnswer answer = co_await lan_answers_this_process(settings_);
  if (answer == LanAnswer::yes) {
    MV_INFO(kDutiesTarget,
            "the local network answers this process - the machine is away, not refused",
            {{"worker", report.row.id}, {"attempts", static_cast<std::uint64_t>(report.attempts)}});
    co_return;
  }
  ReexecCall call{ctx_->paths, report.row.id, settings_};
  co_await core::sync::run_blocking(std::move(call));
}

asio::awaitable<void> CoordDuties::repair_daemon(const LinkEndReport& report) {
  std::optional<RepairOutcome> outcome =
      co_await try_repair_daemon(ctx_->paths, report.row,
                                 repair_limit_for(settings_.repair_limit, report.reach));
  if (!report.budget_spent) co_return;
  const std::string manager =
      outcome ? outcome->verdict + " (" + outcome->said + ")" : std::string("no answer");
  IncidentCall call{ctx_->paths, core::incident::daemon_not_running(
                                     report.row.id, shown_text(report.end.text), manager)};
  co_await core::sync::run_blocking(std::move(call));
  MV_WARN(kDutiesTarget, "daemon repair: budget spent, a person is needed",
          {{"worker", report.row.id},
           {"attempts", static_cast<std::uint64_t>(report.repair_attempts)}});
}

asio::awaitable<void> CoordDuties::report_host_key(const LinkEndReport& report) {
  // The host as ssh-keyscan takes it: no user name, and the port when it is not ssh's own.
  std::string host = report.row.host.value_or(report.row.id);
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (report.row.port && *report.row.port != 22) {
    host = fmt::format("-p {} {}", *report.row.port, host);
  }
  const std::string pin_file = (ctx_->paths.home / "known_hosts").string();
  IncidentCall call{ctx_->paths,
                    core::incident::host_key_refused(report.row.id, shown_text(report.end.text),
                                                     pin_file, host)};
  co_await core::sync::run_blocking(std::move(call));
  MV_WARN(kDutiesTarget, "ssh refused the worker's host key - no repair, a person is needed",
          {{"worker", report.row.id}, {"link", shown_text(report.end.text)}});
}

}  // namespace merovane::coord
