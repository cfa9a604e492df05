#include "core/report/summarize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Ascending sort of u64 keys in linear time: a least-significant-byte radix sort that skips the
// bytes all keys share (times within days share their high bytes). The report sorts millions of
// times and timestamps; a comparison sort's extra log factor made it grow faster than the ledger.
void radix_sort(std::vector<std::uint64_t>& keys) {
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (std::uint64_t k : keys) {
    for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
  }
  std::vector<std::uint64_t> scratch(keys.size());
  for (int b = 0; b < 8; ++b) {
    auto& count = counts[b];
    if (count[(keys.front() >> (8 * b)) & 0xff] == keys.size()) continue;  // one value: no-op pass
    std::size_t offset = 0;
    for (std::size_t& c : count) offset += std::exchange(c, offset);
    for (std::uint64_t k : keys) scratch[count[(k >> (8 * b)) & 0xff]++] = k;
    keys.swap(scratch);
  }
}

// Counting by a text that lives as long as the counting (record fields, fixed names): hashing a
// view is cheaper than an ordered map of owned strings per run, and most runs repeat the key of
// the run before; the ordered map is built once at the end.
class Tally {
 public:
  void add(std::string_view key) {
    if (last_ == nullptr || last_key_ != key) {
      last_ = &counts_[key];
      last_key_ = key;
    }
    ++*last_;
  }
  CountMap to_map() const {
    CountMap out;
    for (const auto& [key, n] : counts_) out.emplace(std::string(key), n);
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint64_t> counts_;
  std::string_view last_key_;
  std::uint64_t* last_ = nullptr;  // values of an unordered_map stay put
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

bool has_phase(const RunRecord& run) { return run.connect_ms || run.sync_ms || run.queue_ms; }

constexpr std::uint32_t kNoProject = std::numeric_limits<std::uint32_t>::max();

// What the per-worker sections read of one fleet run, copied out of the record: the records are
// large and a worker's runs lie far apart among them, so walking them per worker cost a cache and
// TLB miss per run, more than the report's own work on big ledgers. 64 bytes.
struct Slim {
  enum : std::uint8_t { kChild = 1, kSync = 2, kConnect = 4, kQueue = 8, kAdmit = 16 };
  std::uint64_t ts = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t child = 0;  // each of these five is 0 when its bit is clear
  std::uint64_t sync = 0;
  std::uint64_t connect = 0;
  std::uint64_t queue = 0;
  std::uint64_t admit = 0;
  std::uint32_t project = kNoProject;  // index into the project table
  std::uint8_t has = 0;

  static Slim of(const RunRecord& run, std::uint32_t project) {
    Slim s;
    s.ts = run.ts;
    s.wall_ms = run.wall_ms;
    s.project = project;
    auto take = [&s](const std::optional<std::uint64_t>& field, std::uint64_t& into,
                     std::uint8_t bit) {
      if (!field) return;
      into = *field;
      s.has |= bit;
    };
    take(run.child_ms, s.child, kChild);
    take(run.sync_ms, s.sync, kSync);
    take(run.connect_ms, s.connect, kConnect);
    take(run.queue_ms, s.queue, kQueue);
    take(run.admit_ms, s.admit, kAdmit);
    return s;
  }
  bool has_child() const { return (has & kChild) != 0; }
  bool has_phase() const { return (has & (kSync | kConnect | kQueue)) != 0; }
  std::uint64_t arrival() const { return sub_floor(ts, wall_ms / 1000); }
  std::uint64_t job_start() const { return sub_floor(ts, child / 1000); }
};
static_assert(sizeof(Slim) == 64);

// The fleet runs of one worker key, in fleet-run order.
struct WorkerGroup {
  std::string key;
  std::uint64_t count = 0;
  std::vector<Slim> runs;
};

// A fleet run found by the first pass: the record, its worker group and its project.
struct FleetRef {
  std::uint32_t index = 0;
  std::uint32_t group = 0;
  std::uint32_t project = kNoProject;
};

// The fleet runs of one project key, in fleet-run order: their intervals and job time.
struct ProjectGroup {
  std::string_view key;
  std::uint64_t runs = 0;
  std::uint64_t jobs = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offered;  // (arrival, end)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> served;   // (job start, end)
  std::uint64_t child_ms = 0;
};

// A fleet run's part in the headline, in fleet-run order.
struct HeadItem {
  std::uint32_t group = 0;
  double job_s = 0;
  bool automatic = false;
  const std::vector<std::string>* admits = nullptr;
};

// Coverage counters: runs in a row's population and how many of them had the field.
struct CoverRow {
  std::uint64_t population = 0;
  std::uint64_t present = 0;
  void count(bool is_present) {
    ++population;
    if (is_present) ++present;
  }
};

// Everything one pass over the records gathers.
struct Pass {
  std::uint64_t window_runs = 0;
  Tally by_receipt, local_by_reason, refused_by, by_placed;
  std::uint64_t degraded = 0;
  std::uint64_t admits_one = 0, admits_all = 0;
  CoverRow placed_by, child_ms, phase_ms, reason, refused;
  std::vector<WorkerGroup> groups;         // in order of first appearance
  std::vector<std::uint32_t> group_order;  // indexes of `groups` in key order
  std::unordered_map<std::string, std::uint32_t> group_of_key;
  std::vector<ProjectGroup> projects;      // in order of first appearance
  std::vector<HeadItem> head;
};

Pass gather(std::span<const RunRecord> runs, std::uint64_t from, std::uint64_t to) {
  Pass p;
  // Worker and project texts repeat across runs: each distinct one is looked at once.
  std::unordered_map<std::string_view, std::uint32_t> group_of_worker;
  std::unordered_map<std::string_view, std::uint32_t> project_of_key;
  std::vector<FleetRef> fleet;
  // Pages of a reservation are only paid for as they are filled.
  fleet.reserve(runs.size());
  p.head.reserve(runs.size());
  for (const RunRecord& run : runs) {
    if (run.ts < from || run.ts >= to) continue;
    ++p.window_runs;

    // receipts, placement and coverage over the window runs
    p.by_receipt.add(run.receipt.name());
    p.by_placed.add(or_none(run.placed_by));
    p.placed_by.count(run.placed_by.has_value());
    if (run.receipt.kind() == ReceiptKind::local) {
      p.local_by_reason.add(or_none(run.reason));
      p.reason.count(run.reason.has_value());
      if (run.reason && *run.reason == "degraded") {
        ++p.degraded;
        p.refused_by.add(or_none(run.refused_by));
        p.refused.count(run.refused_by.has_value());
      }
    }
    if (!is_fleet_run(run)) continue;

    // the fleet runs
    if (!run.admits) {
      ++p.admits_all;
    } else if (run.admits->size() == 1) {
      ++p.admits_one;
    }
    p.phase_ms.count(has_phase(run));
    if (run.receipt.kind() == ReceiptKind::ok) p.child_ms.count(run.child_ms.has_value());

    auto found = group_of_worker.find(run.worker);
    std::uint32_t g = 0;
    if (found != group_of_worker.end()) {
      g = found->second;
    } else {
      std::string key = worker_key(run.worker);
      auto [it, fresh] =
          p.group_of_key.try_emplace(key, static_cast<std::uint32_t>(p.groups.size()));
      if (fresh) p.groups.push_back(WorkerGroup{std::move(key), 0, {}});
      g = it->second;
      group_of_worker.emplace(run.worker, g);
    }
    ++p.groups[g].count;
    if (run.child_ms) {
      p.head.push_back(HeadItem{g, seconds_of_ms(*run.child_ms),
                                run.placed_by && *run.placed_by == "auto",
                                run.admits ? &*run.admits : nullptr});
    }
    std::uint32_t project = kNoProject;
    if (const std::string* key = project_key_of(run)) {
      auto [it, fresh] =
          project_of_key.try_emplace(*key, static_cast<std::uint32_t>(p.projects.size()));
      if (fresh) p.projects.push_back(ProjectGroup{*key, 0, 0, {}, {}, 0});
      project = it->second;
      ++p.projects[project].runs;
      if (run.child_ms) ++p.projects[project].jobs;
    }
    fleet.push_back(FleetRef{static_cast<std::uint32_t>(&run - runs.data()), g, project});
  }

  // Second pass, over the fleet runs only, into storage of the exact size: growing vectors of this
  // size cost more in copies and fresh pages than the report's work.
  for (WorkerGroup& group : p.groups) group.runs.reserve(group.count);
  for (ProjectGroup& project : p.projects) {
    project.offered.reserve(project.runs);
    project.served.reserve(project.jobs);
  }
  for (const FleetRef& ref : fleet) {
    const RunRecord& run = runs[ref.index];
    const Slim slim = Slim::of(run, ref.project);
    p.groups[ref.group].runs.push_back(slim);
    if (ref.project == kNoProject) continue;
    ProjectGroup& project = p.projects[ref.project];
    project.offered.emplace_back(slim.arrival(), slim.ts);
    if (!slim.has_child()) continue;
    project.child_ms = add_sat(project.child_ms, slim.child);
    project.served.emplace_back(slim.job_start(), slim.ts);
  }
  p.group_order.resize(p.groups.size());
  for (std::uint32_t i = 0; i < p.group_order.size(); ++i) p.group_order[i] = i;
  std::sort(p.group_order.begin(), p.group_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return p.groups[a].key < p.groups[b].key; });
  return p;
}

std::map<std::string, Headline> make_headline(const Pass& p, std::uint64_t from,
                                              std::uint64_t to) {
  struct Sums {
    double landed = 0, admitted = 0, child = 0;
  };
  // Every entry exists before the first run adds to it: an automatically placed run without an
  // admission list adds to workers whose first run comes later.
  std::vector<Sums> sums(p.groups.size());
  for (const HeadItem& item : p.head) {
    const double j = item.job_s;
    Sums& own = sums[item.group];
    own.child += j;
    if (!item.automatic) continue;
    own.landed += j;
    if (item.admits == nullptr) {
      for (Sums& each : sums) each.admitted += j;
      continue;
    }
    for (const std::string& name : *item.admits) {
      auto found = p.group_of_key.find(worker_key(name));
      if (found != p.group_of_key.end()) sums[found->second].admitted += j;
    }
  }
  std::map<std::string, Headline> out;
  for (std::uint32_t g : p.group_order) {
    const Sums& sum = sums[g];
    Headline h;
    if (sum.admitted > 0) h.share_pct = round_one_decimal(percent(sum.landed, sum.admitted));
    if (from < to) h.busy_pct = round_one_decimal(percent(sum.child, static_cast<double>(to - from)));
    h.idle = h.busy_pct < 10;
    h.landed_s = round_one_decimal(sum.landed);
    h.admitted_s = round_one_decimal(sum.admitted);
    h.child_s = round_one_decimal(sum.child);
    out.emplace(p.groups[g].key, h);
  }
  return out;
}

Receipts make_receipts(const Pass& p) {
  Receipts out;
  out.by_receipt = p.by_receipt.to_map();
  out.local_by_reason = p.local_by_reason.to_map();
  out.degraded = p.degraded;
  out.refused_by = p.refused_by.to_map();
  if (p.window_runs > 0) {
    out.degraded_pct = round_one_decimal(
        percent(static_cast<double>(out.degraded), static_cast<double>(p.window_runs)));
  }
  out.degraded_over_limit = out.degraded_pct > 5;
  return out;
}

Placement make_placement(const Pass& p) {
  Placement out;
  out.by_placed = p.by_placed.to_map();
  out.admits_one = p.admits_one;
  out.admits_all = p.admits_all;
  return out;
}

Phases make_phases_entry(const WorkerGroup& group) {
  Phases p;
  std::vector<std::uint64_t> connect, sync, queue, admit;
  std::uint64_t overhead = 0, named = 0;
  for (const Slim& run : group.runs) {
    if (!run.has_phase()) continue;
    ++p.n;
    if (run.has & Slim::kConnect) connect.push_back(run.connect);
    if (run.has & Slim::kSync) sync.push_back(run.sync);
    if (run.has & Slim::kQueue) queue.push_back(run.queue);
    if (run.has & Slim::kAdmit) admit.push_back(run.admit);
    if (!run.has_child()) continue;
    if (run.wall_ms >= run.child) overhead = add_sat(overhead, run.wall_ms - run.child);
    // Absent phases are 0 in the slim copy.
    named = add_sat(named, add_sat(add_sat(run.connect, run.sync), add_sat(run.queue, run.admit)));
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

std::map<std::string, Concurrency> make_concurrency(const Pass& p) {
  std::map<std::string, Concurrency> out;
  for (const ProjectGroup& project : p.projects) {
    Concurrency c;
    c.child_s = round_one_decimal(seconds_of_ms(project.child_ms));
    c.offered = overlap(project.offered);
    c.served = overlap(project.served);
    out.emplace(std::string(project.key), c);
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
  std::unordered_map<std::uint32_t, JobSpans> spans;
  for (const Slim& run : group.runs) {
    if (run.project == kNoProject || !run.has_child()) continue;
    JobSpans& js = spans[run.project];
    js.starts.push_back(run.job_start());
    js.ends.push_back(run.ts);
  }
  if (spans.empty()) return std::nullopt;
  for (auto& [project, js] : spans) {
    radix_sort(js.starts);
    radix_sort(js.ends);
  }
  SameRepoBusy entry;
  double sync_total = 0;
  // In the group's run order: the float total must add the same values in the same order as a
  // scan of the runs would.
  const JobSpans* last = nullptr;
  std::uint32_t last_project = kNoProject;
  for (const Slim& run : group.runs) {
    if (run.project == kNoProject) continue;
    if (run.project != last_project) {
      auto found = spans.find(run.project);
      last = found == spans.end() ? nullptr : &found->second;
      last_project = run.project;
    }
    if (last == nullptr) continue;
    const std::uint64_t t = run.arrival();
    std::uint64_t others = last->running_at(t);
    if (run.has_child() && run.job_start() <= t && t < run.ts) --others;
    if (others == 0) continue;
    ++entry.arrivals;
    const std::uint64_t sync = run.sync;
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

Coverage make_coverage(const Pass& p) {
  Coverage out;
  const std::array<std::pair<std::string_view, const CoverRow*>, 5> rows = {{
      {"placed_by", &p.placed_by},
      {"child_ms", &p.child_ms},
      {"phase_ms", &p.phase_ms},
      {"reason", &p.reason},
      {"refused_by", &p.refused},
  }};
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
  q.n = values.size();
  const double last = static_cast<double>(q.n - 1);
  const auto i50 = static_cast<std::size_t>(round_half_away(0.5 * last));
  const auto i90 = static_cast<std::size_t>(round_half_away(0.9 * last));
  // The values a full sort would put at the two indexes, found by selection in linear time.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i90), values.end());
  q.p90_ms = values[i90];
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i50),
                   values.begin() + static_cast<std::ptrdiff_t>(i90));
  q.p50_ms = values[i50];
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) sum = add_sat(sum, v);
  q.sum_s = round_one_decimal(seconds_of_ms(sum));
  return q;
}

Overlap overlap(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals) {
  Overlap out;
  if (intervals.empty()) return out;
  // Events as (time, change) pairs in ascending order, −1 before +1 at one time. Below 2^63 a
  // time and its change fit one key, time·2 + (change is +1), sorted in linear time.
  std::vector<std::pair<std::uint64_t, int>> events;
  events.reserve(intervals.size() * 2);
  bool fits = true;
  for (const auto& [start, end] : intervals) {
    fits = fits && std::max(start, end) < (std::uint64_t{1} << 63);
    events.emplace_back(start, +1);
    events.emplace_back(std::max(end, start), -1);
  }
  if (fits) {
    std::vector<std::uint64_t> keys;
    keys.reserve(events.size());
    for (const auto& [time, change] : events) keys.push_back(time << 1 | (change > 0 ? 1 : 0));
    radix_sort(keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      events[i] = {keys[i] >> 1, (keys[i] & 1) != 0 ? +1 : -1};
    }
  } else {
    std::sort(events.begin(), events.end());
  }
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
  const Pass pass = gather(runs, from, to);
  Report r;
  r.headline = make_headline(pass, from, to);
  r.receipts = make_receipts(pass);
  r.placement = make_placement(pass);
  for (std::uint32_t g : pass.group_order) {
    r.phases.emplace(pass.groups[g].key, make_phases_entry(pass.groups[g]));
  }
  r.concurrency = make_concurrency(pass);
  for (std::uint32_t g : pass.group_order) {
    if (auto entry = make_busy_entry(pass.groups[g])) {
      r.same_repo_busy.emplace(pass.groups[g].key, *entry);
    }
  }
  r.incidents = make_incidents(incidents, from, to);
  r.coverage = make_coverage(pass);
  r.schema = 1;
  r.window = Window{from, to};
  r.made_ts = made_ts;
  r.runs = pass.window_runs;
  return r;
}

Report from_ledgers(const paths::Paths& paths, std::uint64_t from, std::uint64_t to,
                    std::uint64_t made_ts) {
  std::vector<RunRecord> runs = incident::read_runs_since(paths, from);
  std::vector<Incident> incidents = incident::read_since(paths, from);
  return summarize(runs, incidents, from, to, made_ts);
}

}  // namespace merovane::core::report
