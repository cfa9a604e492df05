/*
 * Turns incidents into JSON lines of a ledger and back, and works out from those lines which
 * latches are open. An incident made by one of the builders at the end goes to append, which for
 * an until_cleared one first replays the ledger to drop recent repeats, then stores the line.
 * Readers go the other way: for_each_incident walks both ledger files, oldest first, and hands
 * each parsed line to a callback. No latch state is kept in memory between calls, so a builder
 * that opens a latch and the one that clears it are tied only by writing the same key.
 */
#include "core/state/incident.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/state/ledger_file.h"
#include "proto/json/record.h"
#include "proto/json_writer.h"

namespace merovane::core::incident {

namespace {

namespace json = proto::json;
using json::Need;

// Indexed by the enumerator's value, so the order must follow IncidentKind. These words are stored
// in the ledger: after a rename here, older lines with the former word no longer parse and are
// skipped.
constexpr std::array<std::string_view, 5> kKindNames = {"occupied", "unavailable", "needs_you",
                                                        "detached", "info"};
constexpr std::array<std::string_view, 5> kKindLabels = {"Occupied", "Unavailable", "NeedsYou",
                                                         "Detached", "Info"};
// Same order as Latch. The word "momentary" is also spelled out in the marker that
// for_each_incident searches for, so the two must change together.
constexpr std::array<std::string_view, 3> kLatchNames = {"momentary", "until_cleared",
                                                         "resolved"};

// parse_incident asks for fields by their position here, "latch" being 5 and "after" 18. A key
// inserted in the middle shifts every later index there.
constexpr std::array<std::string_view, 19> kIncidentKeys = {
    "schema", "ts",       "code",  "kind",    "key",    "latch", "worker",
    "repo",   "job_id",   "headline", "detail", "actions", "attended", "actor",
    "session", "pid",     "via",   "before",  "after"};

// The position of the match becomes the enumerator: "needs_you" stands at 2 and gives kNeedsYou.
// This holds only for enumerations that count from 0 without gaps.
template <class E, std::size_t N>
std::optional<E> from_names(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A text field naming one of an enumeration's values.
template <class E, std::size_t N>
E read_choice(json::RecordReader& r, std::size_t index,
              const std::array<std::string_view, N>& names) {
  std::string text = r.text(index, Need::kRequired);
  // The value returned on failure is a mere placeholder; parse_incident discards it when it checks
  // r.ok() at its end.
  if (!r.ok()) return E{};
  auto value = from_names<E>(names, text);
  if (!value) {
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
      expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    }
    r.fail(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
    return E{};
  }
  return *value;
}

std::filesystem::path ledger_path(const paths::Paths& paths) { return paths.incidents_jsonl(); }

// Every readable incident of the ".1" file, then of the current one, in line order.
// `skip_momentary` passes over lines holding the exact momentary marker without parsing them.
template <class Fn>
void for_each_incident(const paths::Paths& paths, bool skip_momentary, Fn&& fn) {
  const auto path = ledger_path(paths);
  // The rotated file holds the older lines and must come first: a resolved line in the current
  // file has to be replayed after the until_cleared line it closes.
  for (const auto& file : {ledger::rotated(path), path}) {
    const std::string text = ledger::read_whole(file, kIncidentLimit);
    for (std::string_view line : ledger::split_lines(text)) {
      // Matches the compact spacing incident_line writes. A headline quoting this text cannot
      // match, since JSON escapes the quotes inside a string.
      if (skip_momentary && line.find(R"("latch":"momentary")") != line.npos) continue;
      auto incident = parse_incident(line);
      // A line that does not parse, such as a torn one, is passed over and the rest still count.
      if (incident) fn(std::move(*incident));
    }
  }
}

// The base of every builder below. Each must set key, headline, latch and kind itself: a latch
// left at its default is momentary and would neither open nor clear anything.
Incident ready_made(std::string_view worker) {
  Incident i;
  i.schema = 1;
  i.ts = now_ts();
  i.code = proto::error::MachineCode::transient;
  i.attended = false;
  i.worker = std::string(worker);
  return i;
}

}  // namespace

std::string_view kind_name(IncidentKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_label(IncidentKind kind) {
  return kKindLabels[static_cast<std::size_t>(kind)];
}
std::optional<IncidentKind> kind_from_name(std::string_view name) {
  return from_names<IncidentKind>(kKindNames, name);
}
std::string_view latch_name(Latch latch) { return kLatchNames[static_cast<std::size_t>(latch)]; }
std::optional<Latch> latch_from_name(std::string_view name) {
  return from_names<Latch>(kLatchNames, name);
}

std::string incident_line(const Incident& i) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("schema").value(i.schema);
  w.key("ts").value(i.ts);
  w.key("code").value(proto::error::name(i.code));
  w.key("kind").value(kind_name(i.kind));
  w.key("key").value(i.key);
  w.key("latch").value(latch_name(i.latch));
  w.key("worker").value(i.worker);
  w.key("repo").value(i.repo);
  w.key("job_id").value(i.job_id);
  w.key("headline").value(i.headline);
  w.key("detail").value(i.detail);
  w.key("actions").begin_array();
  for (const auto& action : i.actions) w.value(action);
  w.end_array();
  w.key("attended").value(i.attended);
  w.key("actor").value(i.actor);
  w.key("session").value(i.session);
  w.key("pid").value(i.pid);
  w.key("via").value(i.via);
  w.key("before").value(i.before);
  w.key("after").value(i.after);
  w.end_object();
  std::string line = w.take();
  // JSON escapes newlines within strings, so this is the only raw one and the record stays a
  // single line for split_lines.
  line.push_back('\n');
  return line;
}

tl::expected<Incident, std::string> parse_incident(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return tl::unexpected(value.error());
  json::RecordReader r(*value, kIncidentKeys, json::UnknownKeys::kSkip, "struct Incident");
  Incident i;
  i.schema = r.u32(0, Need::kRequired);
  i.ts = r.u64(1, Need::kRequired);
  i.code = proto::error::from_name(r.text(2, Need::kRequired));
  i.kind = read_choice<IncidentKind>(r, 3, kKindNames);
  i.key = r.text(4, Need::kRequired);
  i.latch = read_choice<Latch>(r, 5, kLatchNames);
  i.worker = r.opt_text(6);
  i.repo = r.opt_text(7);
  i.job_id = r.opt_text(8);
  i.headline = r.text(9, Need::kRequired);
  i.detail = r.text(10, Need::kRequired);
  i.actions = r.text_list(11, Need::kDefault);
  i.attended = r.boolean(12, Need::kRequired);
  i.actor = r.opt_text(13);
  i.session = r.opt_text(14);
  // The bound makes the narrowing cast lossless.
  if (auto pid = r.opt_u64(15, UINT32_MAX)) i.pid = static_cast<std::uint32_t>(*pid);
  i.via = r.opt_text(16);
  i.before = r.opt_text(17);
  i.after = r.opt_text(18);
  // One check covers all the reads above, so no field may be relied on before it.
  if (!r.ok()) return tl::unexpected(r.error());
  return i;
}

void append(const paths::Paths& paths, const Incident& incident) {
  // Resolved and momentary incidents skip the comparison and are always passed on to the ledger.
  if (incident.latch == Latch::kUntilCleared) {
    for (const AgedLatch& open : open_latches_aged(paths)) {
      const Incident& last = open.latest;
      if (last.key != incident.key || last.headline != incident.headline ||
          last.detail != incident.detail || last.code != incident.code ||
          last.kind != incident.kind) {
        continue;
      }
      // Unsigned subtraction would wrap if the clock had stepped back; such a repeat counts as 0 s
      // apart and is dropped. With last.ts 1400, a repeat at 4999 is 3599 s apart and dropped,
      // while one at 5000 is written. Dropped repeats do not move last.ts, so a lasting trouble
      // still gets a line about once an hour.
      const std::uint64_t apart = incident.ts > last.ts ? incident.ts - last.ts : 0;
      if (apart < 3600) return;
    }
  }
  ledger::append_line(paths.home, ledger_path(paths), incident_line(incident), kIncidentLimit);
}

std::vector<Incident> read_since(const paths::Paths& paths, std::uint64_t since) {
  std::vector<Incident> out;
  for_each_incident(paths, false, [&](Incident i) {
    if (i.ts >= since) out.push_back(std::move(i));
  });
  return out;
}

// Replays the lines in order, one map entry per open key. Lines of one key at 100 and 4000,
// resolved at 5000 and opened again at 9000, leave first_ts 9000 and seen 1. Since append drops
// close repeats, seen counts stored lines, not reports.
std::vector<AgedLatch> open_latches_aged(const paths::Paths& paths) {
  std::map<std::string, AgedLatch> open;
  for_each_incident(paths, true, [&](Incident i) {
    switch (i.latch) {
      case Latch::kMomentary: break;  // written with other spacing than ours
      case Latch::kUntilCleared: {
        auto it = open.find(i.key);
        if (it != open.end()) {
          ++it->second.seen;
          it->second.latest = std::move(i);
        } else {
          // The key and ts are copied out before the incident is moved into the new entry.
          std::string key = i.key;
          const std::uint64_t first = i.ts;
          open.emplace(std::move(key), AgedLatch{std::move(i), first, 1});
        }
        break;
      }
      // Erasing a key that is not open does nothing, so a stray resolved line is harmless.
      case Latch::kResolved: open.erase(i.key); break;
    }
  });
  std::vector<AgedLatch> out;
  out.reserve(open.size());
  for (auto& [key, latch] : open) out.push_back(std::move(latch));
  // The map yields latches by key; the stable sort keeps that order among equal first_ts.
  std::stable_sort(out.begin(), out.end(), [](const AgedLatch& a, const AgedLatch& b) {
    return a.first_ts < b.first_ts;
  });
  return out;
}

std::vector<Incident> open_latches(const paths::Paths& paths) {
  std::vector<Incident> out;
  for (AgedLatch& latch : open_latches_aged(paths)) out.push_back(std::move(latch.latest));
  // Sorted anew because the newest line may order differently: a latch opened at 100 and repeated
  // at 5000 comes after one opened at 200 and never repeated.
  std::stable_sort(out.begin(), out.end(),
                   [](const Incident& a, const Incident& b) { return a.ts < b.ts; });
  return out;
}

Incident daemon_not_running(std::string_view worker, std::string_view link,
                            std::string_view manager) {
  Incident i = ready_made(worker);
  i.key = fmt::format("daemon:{}", worker);
  i.headline = fmt::format("{}: worker program not running", worker);
  // append compares the detail, so a changed link or manager text is stored at once, even within
  // the hour.
  i.detail = fmt::format("link: {}; service manager: {}", link, manager);
  // What starts the daemon on that machine: its packaged user unit, or the program itself where
  // no service manager runs. Updating is not the cure for a daemon that does not run.
  i.actions = {fmt::format("on {}: systemctl --user start merovane-worker.service", worker),
               fmt::format("on {}, without a service manager: merovaned serve", worker)};
  i.latch = Latch::kUntilCleared;
  i.kind = IncidentKind::kNeedsYou;
  return i;
}

Incident daemon_serving_again(std::string_view worker) {
  Incident i = ready_made(worker);
  i.key = fmt::format("daemon:{}", worker);
  i.headline = fmt::format("{} is serving again", worker);
  i.latch = Latch::kResolved;
  i.kind = IncidentKind::kInfo;
  return i;
}

Incident host_key_refused(std::string_view worker, std::string_view link,
                          std::string_view pin_file, std::string_view host) {
  Incident i = ready_made(worker);
  i.key = fmt::format("host-key:{}", worker);
  i.code = proto::error::MachineCode::trust_mismatch;
  i.headline = fmt::format("{}: ssh host key not pinned or changed", worker);
  // No repair and no action: only a person can tell the right machine's key from another's.
  i.detail = fmt::format(
      "link: {0}; the coordinator checks {1}'s host key under the name {1} in {2} - if the key "
      "was never pinned, confirm it on the machine itself and add the line of ssh-keyscan {3} "
      "there with {1} in place of the host name; if it changed, find out why before you replace "
      "the old line",
      link, worker, pin_file, host);
  i.latch = Latch::kUntilCleared;
  i.kind = IncidentKind::kNeedsYou;
  return i;
}

Incident host_key_accepted(std::string_view worker) {
  // Must stay the very key host_key_refused builds, or that latch never closes.
  Incident i = ready_made(worker);
  i.key = fmt::format("host-key:{}", worker);
  i.code = proto::error::MachineCode::trust_mismatch;
  i.headline = fmt::format("{}'s ssh host key is accepted again", worker);
  i.latch = Latch::kResolved;
  i.kind = IncidentKind::kInfo;
  return i;
}

Incident local_network_answers_again(std::string_view worker) {
  Incident i = ready_made(worker);
  // The key names no worker, so a single line clears the latch whichever worker came back; the
  // name appears only in the headline.
  i.key = "local-network:this-mac";
  i.headline = fmt::format("the local network answers again - {} is back", worker);
  i.latch = Latch::kResolved;
  i.kind = IncidentKind::kInfo;
  return i;
}

}  // namespace merovane::core::incident
