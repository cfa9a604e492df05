#include "menubar/ui_contract.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace merovane::menubar {

namespace {

using nlohmann::json;

/// The members of one object under their converted keys. A null value counts as missing.
class Members {
 public:
  explicit Members(const json& object) {
    for (auto it = object.begin(); it != object.end(); ++it) by_name_[convert_key(it.key())] = &*it;
  }
  const json* find(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

 private:
  std::map<std::string, const json*, std::less<>> by_name_;
};

bool read_value(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool read_value(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_value(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

template <class U>
  requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
bool read_value(const json& v, U& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > kMax) return false;
    out = static_cast<U>(n);
    return true;
  }
  if (v.is_number_integer()) {  // a signed reading is only taken for negative numbers
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax) return false;
    out = static_cast<U>(n);
    return true;
  }
  if (v.is_number_float()) {
    // A whole number written with a zero fraction is still that number.
    double d = v.get<double>();
    if (!(d >= 0) || std::floor(d) != d || d > static_cast<double>(kMax)) return false;
    if (d >= 18446744073709551616.0) return false;
    out = static_cast<U>(d);
    return true;
  }
  return false;
}

bool read_value(const json& v, SwitchView& out);
bool read_value(const json& v, FabricEntryView& out);
bool read_value(const json& v, RepoLoadView& out);
bool read_value(const json& v, NoteView& out);
bool read_value(const json& v, WorkerView& out);
bool read_value(const json& v, RunningView& out);
bool read_value(const json& v, RunView& out);
bool read_value(const json& v, LatchView& out);

template <class T>
bool read_value(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const json& element : v) {
    T item{};
    if (!read_value(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

/// Reads the fields of one record; the first failure sticks.
class Record {
 public:
  explicit Record(const json& v) : object_(v.is_object()), members_(object_ ? v : kEmpty) {}

  template <class T>
  Record& req(std::string_view name, T& out) {
    if (!ok_) return *this;
    const json* v = members_.find(name);
    ok_ = v != nullptr && read_value(*v, out);
    return *this;
  }
  template <class T>
  Record& opt(std::string_view name, std::optional<T>& out) {
    if (!ok_) return *this;
    const json* v = members_.find(name);
    if (v == nullptr) {
      out.reset();
      return *this;
    }
    T value{};
    ok_ = read_value(*v, value);
    if (ok_) out = std::move(value);
    return *this;
  }
  bool ok() const { return object_ && ok_; }

 private:
  static inline const json kEmpty = json::object();
  bool object_;
  bool ok_ = true;
  Members members_;
};

bool read_value(const json& v, SwitchView& out) {
  return Record(v).req("mode", out.mode).opt("reason", out.reason).opt("untilTs", out.until_ts).ok();
}

bool read_value(const json& v, FabricEntryView& out) {
  return Record(v)
      .req("name", out.name)
      .req("port", out.port)
      .req("state", out.state)
      .opt("lastOkMs", out.last_ok_ms)
      .opt("rttUs", out.rtt_us)
      .opt("reason", out.reason)
      .ok();
}

bool read_value(const json& v, RepoLoadView& out) {
  return Record(v)
      .req("ident", out.ident)
      .req("running", out.running)
      .req("queued", out.queued)
      .req("sinceMs", out.since_ms)
      .ok();
}

bool read_value(const json& v, NoteView& out) {
  return Record(v)
      .req("code", out.code)
      .req("severity", out.severity)
      .req("key", out.key)
      .req("headline", out.headline)
      .opt("detail", out.detail)
      .opt("count", out.count)
      .opt("actions", out.actions)
      .ok();
}

bool read_value(const json& v, WorkerView& out) {
  return Record(v)
      .req("id", out.id)
      .req("link", out.link)
      .req("enabled", out.enabled)
      .opt("claimable", out.claimable)
      .opt("jobsRunning", out.jobs_running)
      .opt("slots", out.slots)
      .req("reasons", out.reasons)
      .opt("veto", out.veto)
      .opt("lastHbAgeMs", out.last_hb_age_ms)
      .opt("fabric", out.fabric)
      .opt("backoffSecs", out.backoff_secs)
      .opt("leasedBy", out.leased_by)
      .opt("stickyFor", out.sticky_for)
      .opt("host", out.host)
      .opt("version", out.version)
      .opt("downReason", out.down_reason)
      .opt("downFault", out.down_fault)
      .opt("diskFreeKb", out.disk_free_kb)
      .opt("diskTotalKb", out.disk_total_kb)
      .opt("memFreeB", out.mem_free_b)
      .opt("memTotalB", out.mem_total_b)
      .opt("merovaneKb", out.merovane_kb)
      .opt("load1", out.load1)
      .opt("cpuCores", out.cpu_cores)
      .opt("os", out.os)
      .opt("repos", out.repos)
      .ok();
}

bool read_value(const json& v, RunningView& out) {
  return Record(v)
      .opt("repo", out.repo)
      .req("worker", out.worker)
      .req("jobId", out.job_id)
      .req("argv0", out.argv0)
      .req("startedAtMs", out.started_at_ms)
      .opt("state", out.state)
      .ok();
}

bool read_value(const json& v, RunView& out) {
  return Record(v)
      .req("ts", out.ts)
      .req("jobId", out.job_id)
      .opt("repo", out.repo)
      .opt("project", out.project)
      .opt("branch", out.branch)
      .req("argv0", out.argv0)
      .req("worker", out.worker)
      .req("wallMs", out.wall_ms)
      .opt("exit", out.exit)
      .req("receipt", out.receipt)
      .opt("goal", out.goal)
      .opt("reason", out.reason)
      .opt("detail", out.detail)
      .opt("notes", out.notes)
      .ok();
}

bool read_value(const json& v, LatchView& out) {
  return Record(v)
      .req("key", out.key)
      .req("code", out.code)
      .req("headline", out.headline)
      .req("detail", out.detail)
      .opt("actions", out.actions)
      .ok();
}

void combine(std::size_t& seed, const FabricEntryView& v);
void combine(std::size_t& seed, const RepoLoadView& v);
template <class T>
void combine(std::size_t& seed, const T& value);
template <class T>
void combine(std::size_t& seed, const std::optional<T>& value);
template <class T>
void combine(std::size_t& seed, const std::vector<T>& values);

template <class T>
void combine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void combine(std::size_t& seed, const std::optional<T>& value) {
  combine(seed, value.has_value());
  if (value) combine(seed, *value);
}

template <class T>
void combine(std::size_t& seed, const std::vector<T>& values) {
  combine(seed, values.size());
  for (const auto& v : values) combine(seed, v);
}

void combine(std::size_t& seed, const FabricEntryView& v) { combine(seed, hash_value(v)); }
void combine(std::size_t& seed, const RepoLoadView& v) { combine(seed, hash_value(v)); }

}  // namespace

std::string convert_key(std::string_view key) {
  // Untouched unless an underscore sits between two words (leading and trailing ones stay).
  std::size_t first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  std::size_t last = key.find_last_not_of('_');
  if (key.substr(first, last - first + 1).find('_') == std::string_view::npos) {
    return std::string(key);
  }
  std::string out(key.substr(0, first));
  std::string_view middle = key.substr(first, last - first + 1);
  bool first_word = true;
  std::size_t pos = 0;
  while (pos < middle.size()) {
    std::size_t end = middle.find('_', pos);
    if (end == std::string_view::npos) end = middle.size();
    std::string_view word = middle.substr(pos, end - pos);
    if (!word.empty()) {
      for (std::size_t i = 0; i < word.size(); ++i) {
        auto c = static_cast<unsigned char>(word[i]);
        out += static_cast<char>(i == 0 && !first_word ? std::toupper(c) : std::tolower(c));
      }
      first_word = false;
    }
    pos = end + 1;
  }
  out += key.substr(last + 1);
  return out;
}

std::optional<UiSnapshot> decode_ui_frame(std::string_view line) {
  json v = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  Members members(v);
  const json* tag = members.find("t");
  if (tag == nullptr || !tag->is_string() || tag->get_ref<const std::string&>() != "snapshot") {
    return std::nullopt;
  }
  UiSnapshot s;
  bool ok = Record(v)
                .req("schema", s.schema)
                .req("seq", s.seq)
                .req("tsMs", s.ts_ms)
                .req("switch", s.switch_view)
                .req("workers", s.workers)
                .opt("running", s.running)
                .req("recent", s.recent)
                .req("latches", s.latches)
                .opt("registryError", s.registry_error)
                .opt("mirrorBuild", s.mirror_build)
                .opt("fleetReach", s.fleet_reach)
                .opt("fleetFollowsApp", s.fleet_follows_app)
                .ok();
  if (!ok) return std::nullopt;
  return s;
}

std::string list_id(const WorkerView& v) { return v.id; }
std::string list_id(const FabricEntryView& v) { return v.name; }
std::string list_id(const RunningView& v) { return v.job_id; }
std::string list_id(const RunView& v) {
  return v.job_id + "|" + v.worker + "|" + std::to_string(v.ts);
}
std::string list_id(const LatchView& v) { return v.key; }
std::string list_id(const NoteView& v) { return v.key; }

std::size_t hash_value(const FabricEntryView& v) {
  std::size_t seed = 0;
  combine(seed, v.name);
  combine(seed, v.port);
  combine(seed, v.state);
  combine(seed, v.last_ok_ms);
  combine(seed, v.rtt_us);
  combine(seed, v.reason);
  return seed;
}

std::size_t hash_value(const RepoLoadView& v) {
  std::size_t seed = 0;
  combine(seed, v.ident);
  combine(seed, v.running);
  combine(seed, v.queued);
  combine(seed, v.since_ms);
  return seed;
}

std::size_t hash_value(const WorkerView& v) {
  std::size_t seed = 0;
  combine(seed, v.id);
  combine(seed, v.link);
  combine(seed, v.enabled);
  combine(seed, v.claimable);
  combine(seed, v.jobs_running);
  combine(seed, v.slots);
  combine(seed, v.reasons);
  combine(seed, v.veto);
  combine(seed, v.last_hb_age_ms);
  combine(seed, v.fabric);
  combine(seed, v.backoff_secs);
  combine(seed, v.leased_by);
  combine(seed, v.sticky_for);
  combine(seed, v.host);
  combine(seed, v.version);
  combine(seed, v.down_reason);
  combine(seed, v.down_fault);
  combine(seed, v.disk_free_kb);
  combine(seed, v.disk_total_kb);
  combine(seed, v.mem_free_b);
  combine(seed, v.mem_total_b);
  combine(seed, v.merovane_kb);
  combine(seed, v.load1);
  combine(seed, v.cpu_cores);
  combine(seed, v.os);
  combine(seed, v.repos);
  return seed;
}

}  // namespace merovane::menubar
