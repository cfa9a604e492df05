/*
 * Writes a fleet report as JSON, alone or inside a line with its day, and reads such a line back.
 * Writing walks the report in one pass, in declaration order. For reading, the text is parsed into
 * a Value tree, and each record has a reader built on a list of its keys, with nested records read
 * through get_sub and map_of. Errors are kept in the record's reader instead of being returned at
 * once, so the code runs on through the fields and done turns the outcome into a value or an
 * error.
 */
#include "core/report/report_json.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "proto/json/record.h"
#include "proto/json/value.h"
#include "proto/json_writer.h"

namespace merovane::core::report {

namespace {

namespace json = proto::json;
using json::Need;
using json::RecordReader;
using json::Value;
using proto::JsonWriter;

// ---- writing ----

void put_counts(JsonWriter& w, const CountMap& counts) {
  // The map iterates in byte order of its keys, so equal counts give equal text. An empty map is
  // still written, as an empty object, because the reader requires the field.
  w.begin_object();
  for (const auto& [key, count] : counts) w.key(key).value(count);
  w.end_object();
}

void put_quantiles(JsonWriter& w, const Quantiles& q) {
  w.begin_object();
  w.key("n").value(q.n);
  w.key("p50_ms").value(q.p50_ms);
  w.key("p90_ms").value(q.p90_ms);
  w.key("sum_s").value(q.sum_s);
  w.end_object();
}

void put_overlap(JsonWriter& w, const Overlap& o) {
  w.begin_object();
  w.key("max").value(o.max);
  w.key("at_least_2_min").value(o.at_least_2_min);
  w.key("at_least_3_min").value(o.at_least_3_min);
  w.end_object();
}

// A key written here must be spelled as in the matching key list below: the reader skips unknown
// keys and fails on a missing required one, so a rename on one side makes new lines unreadable.
void put_report(JsonWriter& w, const Report& r) {
  w.begin_object();
  w.key("schema").value(r.schema);
  w.key("window").begin_object();
  w.key("from_ts").value(r.window.from_ts);
  w.key("to_ts").value(r.window.to_ts);
  w.end_object();
  w.key("made_ts").value(r.made_ts);
  w.key("runs").value(r.runs);

  w.key("headline").begin_object();
  for (const auto& [worker, h] : r.headline) {
    w.key(worker).begin_object();
    w.key("landed_s").value(h.landed_s);
    w.key("admitted_s").value(h.admitted_s);
    // An absent share is handed over as an empty optional rather than as 0, since 0 would mean
    // that nothing of what was admitted landed.
    w.key("share_pct").value(h.share_pct);
    w.key("child_s").value(h.child_s);
    w.key("busy_pct").value(h.busy_pct);
    w.key("idle").value(h.idle);
    w.end_object();
  }
  w.end_object();

  w.key("receipts").begin_object();
  w.key("by_receipt");
  put_counts(w, r.receipts.by_receipt);
  w.key("local_by_reason");
  put_counts(w, r.receipts.local_by_reason);
  w.key("degraded").value(r.receipts.degraded);
  w.key("degraded_pct").value(r.receipts.degraded_pct);
  w.key("degraded_over_limit").value(r.receipts.degraded_over_limit);
  w.key("refused_by");
  put_counts(w, r.receipts.refused_by);
  w.end_object();

  w.key("placement").begin_object();
  w.key("by_placed");
  put_counts(w, r.placement.by_placed);
  w.key("admits_one").value(r.placement.admits_one);
  w.key("admits_all").value(r.placement.admits_all);
  w.end_object();

  w.key("phases").begin_object();
  for (const auto& [worker, p] : r.phases) {
    w.key(worker).begin_object();
    w.key("n").value(p.n);
    const std::array<std::pair<std::string_view, const Quantiles*>, 4> stats = {
        {{"connect", &p.connect}, {"sync", &p.sync}, {"queue", &p.queue}, {"admit", &p.admit}}};
    for (const auto& [name, q] : stats) {
      // The reader treats these four as optional and fills in a default Quantiles, so leaving one
      // out when its n is 0 loses only zeros. A worker whose n is 3 but whose queue.n is 0 gets no
      // queue key at all.
      if (q->n == 0) continue;
      w.key(name);
      put_quantiles(w, *q);
    }
    w.key("overhead_s").value(p.overhead_s);
    w.key("unnamed_s").value(p.unnamed_s);
    w.key("unnamed_pct").value(p.unnamed_pct);
    w.key("slow_sync").value(p.slow_sync);
    w.key("unnamed_over_limit").value(p.unnamed_over_limit);
    w.end_object();
  }
  w.end_object();

  w.key("concurrency").begin_object();
  for (const auto& [project, c] : r.concurrency) {
    w.key(project).begin_object();
    w.key("child_s").value(c.child_s);
    w.key("offered");
    put_overlap(w, c.offered);
    w.key("served");
    put_overlap(w, c.served);
    w.end_object();
  }
  w.end_object();

  w.key("same_repo_busy").begin_object();
  for (const auto& [worker, s] : r.same_repo_busy) {
    w.key(worker).begin_object();
    w.key("arrivals").value(s.arrivals);
    w.key("sync_s").value(s.sync_s);
    w.key("max_sync_ms").value(s.max_sync_ms);
    w.end_object();
  }
  w.end_object();

  w.key("incidents").begin_object();
  w.key("total").value(r.incidents.total);
  w.key("by_kind");
  put_counts(w, r.incidents.by_kind);
  w.key("by_code");
  put_counts(w, r.incidents.by_code);
  w.key("disk_full_by_worker");
  put_counts(w, r.incidents.disk_full_by_worker);
  w.end_object();

  w.key("coverage").begin_object();
  w.key("missing_pct").begin_object();
  for (const auto& [field, pct] : r.coverage.missing_pct) w.key(field).value(pct);
  w.end_object();
  w.key("unreliable").begin_object();
  for (const auto& [section, field] : r.coverage.unreliable) w.key(section).value(field);
  w.end_object();
  w.end_object();

  w.end_object();
}

// ---- reading ----

template <class T>
using Read = tl::expected<T, std::string>;

// A record reader that also refuses an array form of the wrong length: the record rules want all
// values or none, where the general reader lets trailing ones default.
struct Rec {
  RecordReader r;
  Rec(const Value& v, std::span<const std::string_view> keys, std::string_view what)
      : r(v, keys, json::UnknownKeys::kSkip, what) {
    // For example, the window [10] has one item for two keys and fails with "invalid length 1,
    // expected struct Window with 2 elements". An object is not measured here; its missing keys
    // are caught field by field.
    if (v.is_array() && v.items.size() != keys.size()) {
      r.fail(fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), what,
                         keys.size()));
    }
  }
};

// A whole number is accepted where a double is wanted, so a sum_s written as 3 reads as 3.0.
// Integers beyond 2^53 may lose their low digits in the conversion.
Read<double> float_of(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kUnsigned: return static_cast<double>(v.unsigned_number);
    case Value::Kind::kNegative: return static_cast<double>(v.negative_number);
    case Value::Kind::kFloat: {
      double d = 0;
      const char* end = v.text.data() + v.text.size();
      auto [ptr, ec] = std::from_chars(v.text.data(), end, d);
      // Out of range still reads as the nearest value (an infinity or zero), as any number may.
      if (ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
        return tl::unexpected(fmt::format("invalid number `{}`", v.text));
      }
      // from_chars leaves d untouched when the number is out of range, so strtod supplies the
      // value: 1e999 becomes infinity and 1e-999 becomes zero or next to it.
      if (ec == std::errc::result_out_of_range) d = std::strtod(v.text.c_str(), nullptr);
      return d;
    }
    default: return tl::unexpected(json::invalid_type(v, "f64"));
  }
}

// A failure is recorded in the reader and 0 returned as a filler, which done later discards with
// the rest of the record. The ok test comes before the value is used, so after an earlier failure
// no conversion error is added from here.
double get_f64(RecordReader& r, std::size_t index) {
  const Value* v = r.require(index);
  if (!r.ok() || v == nullptr) return 0;
  auto d = float_of(*v);
  if (!d) {
    r.fail(d.error());
    return 0;
  }
  return *d;
}

// A field holding a nested record or map, read by `read`.
template <class T, class F>
T get_sub(RecordReader& r, std::size_t index, F read, bool optional = false) {
  // With optional set, an absent key gives a default T and no error; otherwise the field is asked
  // for with require. An error inside the nested record is passed to this reader, and so climbs
  // level by level to the caller of read_daily_line.
  const Value* v = optional ? r.get(index) : r.require(index);
  if (!r.ok() || v == nullptr) return T{};
  Read<T> out = read(*v);
  if (!out) {
    r.fail(out.error());
    return T{};
  }
  return std::move(*out);
}

// The first bad item fails the whole map, and no part of it is returned. Should a key occur twice
// among the members, the later one wins: 1 and then 2 under the same key gives 2. Null and arrays
// are refused.
template <class T, class F>
Read<std::map<std::string, T>> map_of(const Value& v, F read_value) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& member : v.members) {
    Read<T> item = read_value(member.value);
    if (!item) return tl::unexpected(item.error());
    out.insert_or_assign(member.key, std::move(*item));
  }
  return out;
}

Read<std::uint64_t> count_of(const Value& v) {
  return json::to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
Read<CountMap> counts_of(const Value& v) { return map_of<std::uint64_t>(v, count_of); }

// The common exit of the record readers: after a failure some fields hold fillers, so the value
// may leave only while the reader is still ok. A reader that returned its record directly would
// turn a bad line into zeros.
template <class T>
Read<T> done(const Rec& rec, T value) {
  if (!rec.r.ok()) return tl::unexpected(rec.r.error());
  return value;
}

// A key's position in such a list is the index its reader passes, and also its place in the array
// form, so from_ts 10 with to_ts 20 and the array [10, 20] read alike. Moving or inserting a key
// means changing the indexes below as well.
constexpr std::array<std::string_view, 2> kWindowKeys = {"from_ts", "to_ts"};
Read<Window> read_window(const Value& v) {
  Rec rec(v, kWindowKeys, "struct Window");
  Window w;
  w.from_ts = rec.r.u64(0, Need::kRequired);
  w.to_ts = rec.r.u64(1, Need::kRequired);
  return done(rec, w);
}

constexpr std::array<std::string_view, 6> kHeadlineKeys = {
    "landed_s", "admitted_s", "share_pct", "child_s", "busy_pct", "idle"};
Read<Headline> read_headline(const Value& v) {
  Rec rec(v, kHeadlineKeys, "struct Headline");
  Headline h;
  h.landed_s = get_f64(rec.r, 0);
  h.admitted_s = get_f64(rec.r, 1);
  // Absent and null both mean no share, which stays distinct from 0. That is why the key is
  // fetched with get, and why float_of is called directly: get_f64 would insist on a value.
  if (const Value* share = rec.r.get(2); rec.r.ok() && share != nullptr && !share->is_null()) {
    auto d = float_of(*share);
    if (d) {
      h.share_pct = *d;
    } else {
      rec.r.fail(d.error());
    }
  }
  h.child_s = get_f64(rec.r, 3);
  h.busy_pct = get_f64(rec.r, 4);
  h.idle = rec.r.boolean(5, Need::kRequired);
  return done(rec, h);
}

constexpr std::array<std::string_view, 6> kReceiptsKeys = {
    "by_receipt", "local_by_reason", "degraded", "degraded_pct", "degraded_over_limit",
    "refused_by"};
Read<Receipts> read_receipts(const Value& v) {
  Rec rec(v, kReceiptsKeys, "struct Receipts");
  Receipts out;
  out.by_receipt = get_sub<CountMap>(rec.r, 0, counts_of);
  out.local_by_reason = get_sub<CountMap>(rec.r, 1, counts_of);
  out.degraded = rec.r.u64(2, Need::kRequired);
  out.degraded_pct = get_f64(rec.r, 3);
  out.degraded_over_limit = rec.r.boolean(4, Need::kRequired);
  out.refused_by = get_sub<CountMap>(rec.r, 5, counts_of);
  return done(rec, std::move(out));
}

constexpr std::array<std::string_view, 3> kPlacementKeys = {"by_placed", "admits_one",
                                                            "admits_all"};
Read<Placement> read_placement(const Value& v) {
  Rec rec(v, kPlacementKeys, "struct Placement");
  Placement out;
  out.by_placed = get_sub<CountMap>(rec.r, 0, counts_of);
  out.admits_one = rec.r.u64(1, Need::kRequired);
  out.admits_all = rec.r.u64(2, Need::kRequired);
  return done(rec, std::move(out));
}

constexpr std::array<std::string_view, 4> kQuantilesKeys = {"n", "p50_ms", "p90_ms", "sum_s"};
Read<Quantiles> read_quantiles(const Value& v) {
  Rec rec(v, kQuantilesKeys, "struct Quantiles");
  Quantiles q;
  q.n = rec.r.u64(0, Need::kRequired);
  q.p50_ms = rec.r.u64(1, Need::kRequired);
  q.p90_ms = rec.r.u64(2, Need::kRequired);
  q.sum_s = get_f64(rec.r, 3);
  return done(rec, q);
}

// The four statistics can be missing from the object form, but the array form still needs all ten
// elements, since Rec compares lengths without regard to what is optional.
constexpr std::array<std::string_view, 10> kPhasesKeys = {
    "n",          "connect",   "sync",        "queue",     "admit",
    "overhead_s", "unnamed_s", "unnamed_pct", "slow_sync", "unnamed_over_limit"};
Read<Phases> read_phases(const Value& v) {
  Rec rec(v, kPhasesKeys, "struct Phases");
  Phases p;
  p.n = rec.r.u64(0, Need::kRequired);
  p.connect = get_sub<Quantiles>(rec.r, 1, read_quantiles, true);
  p.sync = get_sub<Quantiles>(rec.r, 2, read_quantiles, true);
  p.queue = get_sub<Quantiles>(rec.r, 3, read_quantiles, true);
  p.admit = get_sub<Quantiles>(rec.r, 4, read_quantiles, true);
  p.overhead_s = get_f64(rec.r, 5);
  p.unnamed_s = get_f64(rec.r, 6);
  p.unnamed_pct = get_f64(rec.r, 7);
  p.slow_sync = rec.r.boolean(8, Need::kRequired);
  p.unnamed_over_limit = rec.r.boolean(9, Need::kRequired);
  return done(rec, p);
}

constexpr std::array<std::string_view, 3> kOverlapKeys = {"max", "at_least_2_min",
                                                          "at_least_3_min"};
Read<Overlap> read_overlap(const Value& v) {
  Rec rec(v, kOverlapKeys, "struct Overlap");
  Overlap o;
  o.max = rec.r.u64(0, Need::kRequired);
  o.at_least_2_min = get_f64(rec.r, 1);
  o.at_least_3_min = get_f64(rec.r, 2);
  return done(rec, o);
}

constexpr std::array<std::string_view, 3> kConcurrencyKeys = {"child_s", "offered", "served"};
Read<Concurrency> read_concurrency(const Value& v) {
  Rec rec(v, kConcurrencyKeys, "struct Concurrency");
  Concurrency c;
  c.child_s = get_f64(rec.r, 0);
  // Offered and served have the same shape and share one reader; only the index tells them apart,
  // so a mix-up here would raise no error.
  c.offered = get_sub<Overlap>(rec.r, 1, read_overlap);
  c.served = get_sub<Overlap>(rec.r, 2, read_overlap);
  return done(rec, c);
}

constexpr std::array<std::string_view, 3> kBusyKeys = {"arrivals", "sync_s", "max_sync_ms"};
Read<SameRepoBusy> read_busy(const Value& v) {
  Rec rec(v, kBusyKeys, "struct SameRepoBusy");
  SameRepoBusy s;
  s.arrivals = rec.r.u64(0, Need::kRequired);
  s.sync_s = get_f64(rec.r, 1);
  s.max_sync_ms = rec.r.u64(2, Need::kRequired);
  return done(rec, s);
}

constexpr std::array<std::string_view, 4> kIncidentsKeys = {"total", "by_kind", "by_code",
                                                            "disk_full_by_worker"};
Read<Incidents> read_incidents(const Value& v) {
  Rec rec(v, kIncidentsKeys, "struct Incidents");
  Incidents out;
  // The total is taken as stored and not compared with the sums of the maps beside it.
  out.total = rec.r.u64(0, Need::kRequired);
  out.by_kind = get_sub<CountMap>(rec.r, 1, counts_of);
  out.by_code = get_sub<CountMap>(rec.r, 2, counts_of);
  out.disk_full_by_worker = get_sub<CountMap>(rec.r, 3, counts_of);
  return done(rec, std::move(out));
}

constexpr std::array<std::string_view, 2> kCoverageKeys = {"missing_pct", "unreliable"};
Read<Coverage> read_coverage(const Value& v) {
  Rec rec(v, kCoverageKeys, "struct Coverage");
  Coverage out;
  // get_sub calls its reader with one argument, so a lambda is needed to supply map_of's second
  // one, the reader of a single item.
  out.missing_pct =
      get_sub<std::map<std::string, double>>(rec.r, 0, [](const Value& m) {
        return map_of<double>(m, float_of);
      });
  out.unreliable =
      get_sub<std::map<std::string, std::string>>(rec.r, 1, [](const Value& m) {
        return map_of<std::string>(m, json::to_text);
      });
  return done(rec, std::move(out));
}

// The order is that of put_report, and the number in each read below is the place in this list
// counted from 0: same_repo_busy is the tenth, hence index 9.
constexpr std::array<std::string_view, 12> kReportKeys = {
    "schema",   "window", "made_ts",        "runs",      "headline",  "receipts",
    "placement", "phases", "concurrency", "same_repo_busy", "incidents", "coverage"};
Read<Report> read_report(const Value& v) {
  Rec rec(v, kReportKeys, "struct Report");
  Report out;
  out.schema = rec.r.u32(0, Need::kRequired);
  out.window = get_sub<Window>(rec.r, 1, read_window);
  out.made_ts = rec.r.u64(2, Need::kRequired);
  out.runs = rec.r.u64(3, Need::kRequired);
  // Worker and project names are data, not fixed keys of a record, so these sections go through
  // map_of, which accepts any name.
  out.headline = get_sub<std::map<std::string, Headline>>(
      rec.r, 4, [](const Value& m) { return map_of<Headline>(m, read_headline); });
  out.receipts = get_sub<Receipts>(rec.r, 5, read_receipts);
  out.placement = get_sub<Placement>(rec.r, 6, read_placement);
  out.phases = get_sub<std::map<std::string, Phases>>(
      rec.r, 7, [](const Value& m) { return map_of<Phases>(m, read_phases); });
  out.concurrency = get_sub<std::map<std::string, Concurrency>>(
      rec.r, 8, [](const Value& m) { return map_of<Concurrency>(m, read_concurrency); });
  out.same_repo_busy = get_sub<std::map<std::string, SameRepoBusy>>(
      rec.r, 9, [](const Value& m) { return map_of<SameRepoBusy>(m, read_busy); });
  out.incidents = get_sub<Incidents>(rec.r, 10, read_incidents);
  out.coverage = get_sub<Coverage>(rec.r, 11, read_coverage);
  return done(rec, std::move(out));
}

constexpr std::array<std::string_view, 2> kDailyKeys = {"day", "report"};

}  // namespace

std::string report_json(const Report& report) {
  JsonWriter w;
  put_report(w, report);
  return w.take();
}

// The day is passed on as given, without a check of its form, and this function adds no line break
// after the object.
std::string daily_line(std::string_view day, const Report& report) {
  JsonWriter w;
  w.begin_object();
  w.key("day").value(day);
  w.key("report");
  put_report(w, report);
  w.end_object();
  return w.take();
}

// Fails in two stages with one kind of error, a text: first if the line does not parse as JSON,
// then if a field at any depth is missing or wrong. The parsed value stays alive until the end
// because the records are read out of it in place.
tl::expected<DailyLine, std::string> read_daily_line(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return tl::unexpected(value.error());
  Rec rec(*value, kDailyKeys, "struct DailyLine");
  DailyLine out;
  out.day = rec.r.text(0, Need::kRequired);
  out.report = get_sub<Report>(rec.r, 1, read_report);
  return done(rec, std::move(out));
}

}  // namespace merovane::core::report
