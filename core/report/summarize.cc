#include "core/report/summarize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace merovane::core::report {

namespace {

using incident::Incident;
using incident::RunRecord;
using ReceiptKind = proto::jobs::Receipt::Kind;

constexpr double kJustBelowHalf = 0.49999999999999994;
constexpr std::string_view kNone = "-";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

double percent(double part, double whole) { return part / whole * 100.0; }

double seconds_of_ms(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Counting by a text that lives as long as the counting (record fields, fixed names): hashing a
// view is cheaper than an ordered map of owned strings per run; the ordered map is built once.
class Tally {
 public:
  void add(std::string_view key) { ++counts_[key]; }
  CountMap to_map() const {
    CountMap out;
    for (const auto& [key, n] : counts_) out.emplace(std::string(key), n);
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint64_t> counts_;
};

std::string_view or_none(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : kNone;
}

// The project key, or none for a run with neither project nor repo, or an empty one.
const std::string* project_key_of(const RunRecord& run) {
  const std::optional<std::string>& key = run.project ? run.project : run.repo;
  if (!key || key->empty()) return nullptr;
  return &*key;
}

bool is_fleet_run(const RunRecord& run) {
  const ReceiptKind kind = run.receipt.kind();
  return kind != ReceiptKind::local && kind != ReceiptKind::bypass && !run.worker.empty() &&
         run.worker != kNone;
}

std::uint64_t arrival_of(const RunRecord& run) { return sub_floor(run.ts, run.wall_ms / 1000); }
std::uint64_t job_start_of(const RunRecord& run) {
  return sub_floor(run.ts, *run.child_ms / 1000);
}

// The fleet runs of one worker key, in fleet-run order.
struct WorkerGroup {
  std::string key;
  std::vector<const RunRecord*> runs;
};

struct Sets {
  std::vector<const RunRecord*> window;
  std::vector<const RunRecord*> fleet;
  std::vector<std::uint32_t> fleet_group;   // per fleet run: its index in `groups`
  std::vector<WorkerGroup> groups;          // in order of first appearance
  std::vector<std::uint32_t> group_order;   // indexes of `groups` in key order
  std::unordered_map<std::string, std::uint32_t> group_of_key;
};

Sets make_sets(std::span<const RunRecord> runs, std::uint64_t from, std::uint64_t to) {
  Sets s;
  // Worker texts repeat across runs: lower-case each distinct one once.
  std::unordered_map<std::string_view, std::uint32_t> group_of_worker;
  for (const RunRecord& run : runs) {
    if (run.ts < from || run.ts >= to) continue;
    s.window.push_back(&run);
    if (!is_fleet_run(run)) continue;
    auto found = group_of_worker.find(run.worker);
    std::uint32_t g = 0;
    if (found != group_of_worker.end()) {
      g = found->second;
    } else {
      std::string key = worker_key(run.worker);
      auto [it, fresh] = s.group_of_key.try_emplace(key, static_cast<std::uint32_t>(s.groups.size()));
      if (fresh) s.groups.push_back(WorkerGroup{std::move(key), {}});
      g = it->second;
      group_of_worker.emplace(run.worker, g);
    }
    s.fleet.push_back(&run);
    s.fleet_group.push_back(g);
    s.groups[g].runs.push_back(&run);
  }
  s.group_order.resize(s.groups.size());
  for (std::uint32_t i = 0; i < s.group_order.size(); ++i) s.group_order[i] = i;
  std::sort(s.group_order.begin(), s.group_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return s.groups[a].key < s.groups[b].key; });
  return s;
}

std::map<std::string, Headline> make_headline(const Sets& s, std::uint64_t from,
                                              std::uint64_t to) {
  struct Sums {
    double landed = 0, admitted = 0, child = 0;
  };
  std::vector<Sums> sums(s.groups.size());
  for (std::size_t i = 0; i < s.fleet.size(); ++i) {
    const RunRecord& run = *s.fleet[i];
    if (!run.child_ms) continue;
    const double j = seconds_of_ms(*run.child_ms);
    Sums& own = sums[s.fleet_group[i]];
    own.child += j;
    if (!run.placed_by || *run.placed_by != "auto") continue;
    own.landed += j;
    if (!run.admits) {
      for (Sums& each : sums) each.admitted += j;
      continue;
    }
    for (const std::string& name : *run.admits) {
      auto found = s.group_of_key.find(worker_key(name));
      if (found != s.group_of_key.end()) sums[found->second].admitted += j;
    }
  }
  std::map<std::string, Headline> out;
  for (std::uint32_t g : s.group_order) {
    const Sums& sum = sums[g];
    Headline h;
    if (sum.admitted > 0) h.share_pct = round_one_decimal(percent(sum.landed, sum.admitted));
    if (from < to) h.busy_pct = round_one_decimal(percent(sum.child, static_cast<double>(to - from)));
    h.idle = h.busy_pct < 10;
    h.landed_s = round_one_decimal(sum.landed);
    h.admitted_s = round_one_decimal(sum.admitted);
    h.child_s = round_one_decimal(sum.child);
    out.emplace(s.groups[g].key, h);
  }
  return out;
}

Receipts make_receipts(const Sets& s) {
  Tally by_receipt, local_by_reason, refused_by;
  Receipts out;
  for (const RunRecord* run : s.window) {
    by_receipt.add(run->receipt.name());
    if (run->receipt.kind() != ReceiptKind::local) continue;
    local_by_reason.add(or_none(run->reason));
    if (run->reason && *run->reason == "degraded") {
      ++out.degraded;
      refused_by.add(or_none(run->refused_by));
    }
  }
  out.by_receipt = by_receipt.to_map();
  out.local_by_reason = local_by_reason.to_map();
  out.refused_by = refused_by.to_map();
  if (!s.window.empty()) {
    out.degraded_pct = round_one_decimal(
        percent(static_cast<double>(out.degraded), static_cast<double>(s.window.size())));
  }
  out.degraded_over_limit = out.degraded_pct > 5;
  return out;
}

Placement make_placement(const Sets& s) {
  Tally by_placed;
  Placement out;
  for (const RunRecord* run : s.window) by_placed.add(or_none(run->placed_by));
  for (const RunRecord* run : s.fleet) {
    if (!run->admits) {
      ++out.admits_all;
    } else if (run->admits->size() == 1) {
      ++out.admits_one;
    }
  }
  out.by_placed = by_placed.to_map();
  return out;
}

bool has_phase(const RunRecord& run) {
  return run.connect_ms || run.sync_ms || run.queue_ms;
}

Phases make_phases_entry(const WorkerGroup& group) {
  Phases p;
  std::vector<std::uint64_t> connect, sync, queue, admit;
  std::uint64_t overhead = 0, named = 0;
  for (const RunRecord* run : group.runs) {
    if (!has_phase(*run)) continue;
    ++p.n;
    if (run->connect_ms) connect.push_back(*run->connect_ms);
    if (run->sync_ms) sync.push_back(*run->sync_ms);
    if (run->queue_ms) queue.push_back(*run->queue_ms);
    if (run->admit_ms) admit.push_back(*run->admit_ms);
    if (!run->child_ms) continue;
    if (run->wall_ms >= *run->child_ms) overhead = add_sat(overhead, run->wall_ms - *run->child_ms);
    std::uint64_t own = add_sat(add_sat(run->connect_ms.value_or(0), run->sync_ms.value_or(0)),
                                add_sat(run->queue_ms.value_or(0), run->admit_ms.value_or(0)));
    named = add_sat(named, own);
  }
  p.connect = quantiles(std::move(connect));
  p.sync = quantiles(std::move(sync));
  p.queue = quantiles(std::move(queue));
  p.admit = quantiles(std::move(admit));
  p.overhead_s = round_one_decimal(seconds_of_ms(overhead));
  p.unnamed_s = round_one_decimal(seconds_of_ms(sub_floor(overhead, named)));
  // Unlike every other percentage, this one is taken from the two stored (rounded) figures.
  if (p.overhead_s > 0) p.unnamed_pct = round_one_decimal(percent(p.unnamed_s, p.overhead_s));
  p.slow_sync = p.sync.p90_ms > 10000;
  p.unnamed_over_limit = p.unnamed_pct > 25;
  return p;
}

std::map<std::string, Concurrency> make_concurrency(const Sets& s) {
  std::unordered_map<std::string_view, std::vector<const RunRecord*>> by_project;
  for (const RunRecord* run : s.fleet) {
    if (const std::string* key = project_key_of(*run)) by_project[*key].push_back(run);
  }
  std::map<std::string, Concurrency> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offered, served;
  for (const auto& [key, runs] : by_project) {
    Concurrency c;
    std::uint64_t child = 0;
    offered.clear();
    served.clear();
    for (const RunRecord* run : runs) {
      offered.emplace_back(arrival_of(*run), run->ts);
      if (!run->child_ms) continue;
      child = add_sat(child, *run->child_ms);
      served.emplace_back(job_start_of(*run), run->ts);
    }
    c.child_s = round_one_decimal(seconds_of_ms(child));
    c.offered = overlap(offered);
    c.served = overlap(served);
    out.emplace(std::string(key), c);
  }
  return out;
}

// Runs of one worker and project whose job ran: their job starts and ends, each sorted, so the
// jobs running at a time t are (starts <= t) − (ends <= t), since every job starts no later than
// it ends. Binary searches replace a scan of the worker's runs for every arrival.
struct JobSpans {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;

  std::uint64_t running_at(std::uint64_t t) const {
    auto started = std::upper_bound(starts.begin(), starts.end(), t) - starts.begin();
    auto ended = std::upper_bound(ends.begin(), ends.end(), t) - ends.begin();
    return static_cast<std::uint64_t>(started - ended);
  }
};

std::optional<SameRepoBusy> make_busy_entry(const WorkerGroup& group) {
  std::unordered_map<std::string_view, JobSpans> spans;
  for (const RunRecord* run : group.runs) {
    const std::string* key = project_key_of(*run);
    if (key == nullptr || !run->child_ms) continue;
    JobSpans& js = spans[*key];
    js.starts.push_back(job_start_of(*run));
    js.ends.push_back(run->ts);
  }
  for (auto& [key, js] : spans) {
    std::sort(js.starts.begin(), js.starts.end());
    std::sort(js.ends.begin(), js.ends.end());
  }
  SameRepoBusy entry;
  double sync_total = 0;
  // In the group's run order: the float total must add the same values in the same order as a
  // scan of the runs would.
  for (const RunRecord* run : group.runs) {
    const std::string* key = project_key_of(*run);
    if (key == nullptr) continue;
    auto found = spans.find(*key);
    if (found == spans.end()) continue;
    const std::uint64_t t = arrival_of(*run);
    std::uint64_t others = found->second.running_at(t);
    if (run->child_ms && job_start_of(*run) <= t && t < run->ts) --others;
    if (others == 0) continue;
    ++entry.arrivals;
    const std::uint64_t sync = run->sync_ms.value_or(0);
    sync_total += seconds_of_ms(sync);
    entry.max_sync_ms = std::max(entry.max_sync_ms, sync);
  }
  if (entry.arrivals == 0) return std::nullopt;
  entry.sync_s = round_one_decimal(sync_total);
  return entry;
}

Incidents make_incidents(std::span<const Incident> incidents, std::uint64_t from,
                         std::uint64_t to) {
  Tally by_kind, by_code;
  Incidents out;
  std::vector<std::string> disk_full_workers;
  for (const Incident& i : incidents) {
    if (i.ts < from || i.ts >= to) continue;
    ++out.total;
    by_kind.add(incident::kind_name(i.kind));
    by_code.add(proto::error::name(i.code));
    if (i.code == proto::error::MachineCode::disk_full) {
      ++out.disk_full_by_worker[i.worker ? worker_key(*i.worker) : std::string(kNone)];
    }
  }
  out.by_kind = by_kind.to_map();
  out.by_code = by_code.to_map();
  return out;
}

Coverage make_coverage(const Sets& s) {
  struct Row {
    std::uint64_t population = 0;
    std::uint64_t present = 0;
    void count(bool is_present) {
      ++population;
      if (is_present) ++present;
    }
  };
  Row placed_by, child_ms, phase_ms, reason, refused_by;
  for (const RunRecord* run : s.window) {
    placed_by.count(run->placed_by.has_value());
    if (run->receipt.kind() != ReceiptKind::local) continue;
    reason.count(run->reason.has_value());
    if (run->reason && *run->reason == "degraded") refused_by.count(run->refused_by.has_value());
  }
  for (const RunRecord* run : s.fleet) {
    phase_ms.count(has_phase(*run));
    if (run->receipt.kind() == ReceiptKind::ok) child_ms.count(run->child_ms.has_value());
  }
  Coverage out;
  const std::array<std::pair<std::string_view, const Row*>, 5> rows = {{{"placed_by", &placed_by},
                                                                         {"child_ms", &child_ms},
                                                                         {"phase_ms", &phase_ms},
                                                                         {"reason", &reason},
                                                                         {"refused_by", &refused_by}}};
  for (const auto& [name, row] : rows) {
    if (row->population == 0) continue;
    out.missing_pct.emplace(
        std::string(name),
        round_one_decimal(percent(static_cast<double>(row->population - row->present),
                                  static_cast<double>(row->population))));
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBlame = {{
      {"headline", "placed_by"},
      {"headline", "child_ms"},
      {"receipts", "reason"},
      {"receipts", "refused_by"},
      {"phases", "phase_ms"},
      {"concurrency", "child_ms"},
      {"same_repo_busy", "child_ms"},
  }};
  for (const auto& [section, field] : kBlame) {
    auto found = out.missing_pct.find(std::string(field));
    const double missing = found == out.missing_pct.end() ? 0 : found->second;
    if (missing > 10) out.unreliable.try_emplace(std::string(section), field);
  }
  return out;
}

}  // namespace

double round_one_decimal(double x) {
  const double t = x * 10;
  return std::trunc(t + (t >= 0 ? kJustBelowHalf : -kJustBelowHalf)) / 10;
}

double round_half_away(double x) {
  return std::trunc(x + (x >= 0 ? kJustBelowHalf : -kJustBelowHalf));
}

std::string worker_key(std::string_view worker) {
  std::string key(worker);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Quantiles quantiles(std::vector<std::uint64_t> values) {
  Quantiles q;
  if (values.empty()) return q;
  std::sort(values.begin(), values.end());
  q.n = values.size();
  const double last = static_cast<double>(q.n - 1);
  q.p50_ms = values[static_cast<std::size_t>(round_half_away(0.5 * last))];
  q.p90_ms = values[static_cast<std::size_t>(round_half_away(0.9 * last))];
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) sum = add_sat(sum, v);
  q.sum_s = round_one_decimal(seconds_of_ms(sum));
  return q;
}

Overlap overlap(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals) {
  Overlap out;
  if (intervals.empty()) return out;
  std::vector<std::pair<std::uint64_t, int>> events;
  events.reserve(intervals.size() * 2);
  for (const auto& [start, end] : intervals) {
    events.emplace_back(start, +1);
    events.emplace_back(std::max(end, start), -1);
  }
  std::sort(events.begin(), events.end());
  std::int32_t level = events.front().second;
  std::uint64_t max = level > 0 ? static_cast<std::uint64_t>(level) : 0;
  std::uint64_t two = 0, three = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const std::uint64_t span = events[i].first - events[i - 1].first;
    if (level >= 2) two = add_sat(two, span);
    if (level >= 3) three = add_sat(three, span);
    level += events[i].second;
    if (level > 0) max = std::max(max, static_cast<std::uint64_t>(level));
  }
  out.max = max;
  out.at_least_2_min = round_one_decimal(static_cast<double>(two) / 60.0);
  out.at_least_3_min = round_one_decimal(static_cast<double>(three) / 60.0);
  return out;
}

Report summarize(std::span<const RunRecord> runs, std::span<const Incident> incidents,
                 std::uint64_t from, std::uint64_t to, std::uint64_t made_ts) {
  const Sets sets = make_sets(runs, from, to);
  Report r;
  r.headline = make_headline(sets, from, to);
  r.receipts = make_receipts(sets);
  r.placement = make_placement(sets);
  for (std::uint32_t g : sets.group_order) {
    r.phases.emplace(sets.groups[g].key, make_phases_entry(sets.groups[g]));
  }
  r.concurrency = make_concurrency(sets);
  for (std::uint32_t g : sets.group_order) {
    if (auto entry = make_busy_entry(sets.groups[g])) r.same_repo_busy.emplace(sets.groups[g].key, *entry);
  }
  r.incidents = make_incidents(incidents, from, to);
  r.coverage = make_coverage(sets);
  r.schema = 1;
  r.window = Window{from, to};
  r.made_ts = made_ts;
  r.runs = sets.window.size();
  return r;
}

Report from_ledgers(const paths::Paths& paths, std::uint64_t from, std::uint64_t to,
                    std::uint64_t made_ts) {
  std::vector<RunRecord> runs = incident::read_runs_since(paths, from);
  std::vector<Incident> incidents = incident::read_since(paths, from);
  return summarize(runs, incidents, from, to, made_ts);
}

}  // namespace merovane::core::report
