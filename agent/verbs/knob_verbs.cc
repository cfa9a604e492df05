/*
 * Reads and changes single settings in config.toml from the command line. A verb resolves the home
 * and, with no argument, prints what the loaded configuration says; with one, a strict parser
 * turns the text into a Knob, or the verb ends with a usage error before anything is written.
 * edit_config then makes the whole change under the config lock, from reading the file to
 * replacing it. capacity and gc load the file again afterwards and print from that, while presence
 * names the old policy that edit_config saw under the lock.
 */
#include "agent/verbs/knob_verbs.h"

#include <array>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/host/host_probe.h"
#include "agent/verbs/verb_lock.h"
#include "core/config/config.h"
#include "core/config/config_writer.h"
#include "core/config/file_text.h"
#include "core/fs/file_lock.h"
#include "core/paths.h"
#include "core/sys/error.h"

namespace merovane::agent::verbs {
namespace {

namespace config = core::config;

constexpr std::int64_t kMaxSlots = 16;
// One pair of bounds serves the three numeric gc keys, both ends included.
constexpr std::int64_t kMinGb = 25;
constexpr std::int64_t kMaxGb = 5000;
// The words are matched exactly and written to the file as they stand. presence_cmd spells the
// same list out in its error text, so the two must change together.
constexpr std::array<std::string_view, 4> kPolicies = {"auto", "share", "strict", "ignore"};
/// The numeric keys of [gc], each with the short name earlier builds took as an argument.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGcKeys{{
    {"disk_floor_gb", "floor"}, {"disk_target_gb", "target"}, {"self_cap_gb", "self_cap"}}};

/// The gc state as `gc` prints it, bare and after a change: the keys of config.toml's [gc].
void print_gc_state(const config::GcSection& gc) {
  fmt::print("enabled={} disk_floor_gb={} disk_target_gb={} self_cap_gb={}\n", gc.enabled,
             gc.disk_floor_gb, gc.disk_target_gb, gc.self_cap_gb);
}

/// The starting text of an edit when there is no config.toml yet.
constexpr std::string_view kStartingText = "schema = 1\n";

std::string os_text(int code) {
  return fmt::format("{} (os error {})", core::sys::errno_text(code), code);
}

/// Splits "name=value" at its first "=": the value must not be empty.
std::optional<std::pair<std::string_view, std::string_view>> split_assignment(
    std::string_view arg) {
  // Only the first "=" splits, so "slots=4=5" yields the value "4=5", which the number parser then
  // refuses. The returned views point into the argument and live no longer than it does.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq + 1 == arg.size()) return std::nullopt;
  return std::pair{arg.substr(0, eq), arg.substr(eq + 1)};
}

// Both bounds are allowed values. Text that is no number and a number out of range give the same
// empty result, so callers report them with one message.
std::optional<std::int64_t> number_in(std::string_view text, std::int64_t lo, std::int64_t hi) {
  auto n = parse_knob_number(text);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

/// What an edit under the config lock ended in.
struct Edited {
  int status = kExitOk;
  /// The configuration as it was read under the lock, just before the edit.
  config::ConfigFile before;
};

/// Sets `knob` in config.toml: under the config lock, reads the file (none: the starting text),
/// refuses one the reader refuses, splices the knob in and replaces the file whole. Every
/// failure leaves the file as it was.
Edited edit_config(const core::paths::Paths& paths, std::string_view verb, const Knob& knob) {
  // The status starts as a failure and turns to success only after the file has been replaced, so
  // each early return below reports failure without setting it again.
  Edited out;
  out.status = kExitSoftware;
  const auto path = paths.config_toml();
  // Held until the function returns, so the read, the edit and the replacement count as one step
  // for others taking this lock. Released earlier, two verbs could start from the same old text
  // and the later write would drop the earlier change.
  auto lock = verb_lock(config::config_lock_path(paths));
  if (!lock) {
    fmt::print(stderr, "merovaned {}: cannot write {}: {}\n", verb, path.string(),
               lock.error().text());
    return out;
  }
  auto text = config::read_config_text(path);
  if (!text) {
    fmt::print(stderr, "merovaned {}: config unreadable, fix it first: {}\n", verb,
               text.error().text());
    return out;
  }
  // Two levels: the outer result says whether reading worked, the inner one whether there was a
  // file. With no file there is nothing to parse, and `before` keeps its default values.
  if (*text) {
    auto parsed = config::parse_config(**text, path.string());
    if (!parsed) {
      fmt::print(stderr, "merovaned {}: config unreadable, fix it first: {}\n", verb,
                 parsed.error().text());
      return out;
    }
    out.before = std::move(*parsed);
  }
  // A view into `text`, which must therefore outlive the set_knob call. The edit works on the
  // file's own text, not on the parsed configuration.
  const std::string_view base = *text ? std::string_view(**text) : kStartingText;
  auto edited = config::set_knob(base, knob.section, knob.key, knob.value);
  if (!edited) {
    switch (edited.error().kind) {
      case config::KnobEditError::Kind::kNotATable:
        fmt::print(stderr, "merovaned {}: [{}] is not a table in {}\n", verb, knob.section,
                   path.string());
        break;
      case config::KnobEditError::Kind::kNotAValue:
        fmt::print(stderr, "merovaned {}: {}: [{}] {} is a table, not a value\n", verb,
                   path.string(), knob.section, knob.key);
        break;
      case config::KnobEditError::Kind::kUnparsable:
        fmt::print(stderr, "merovaned {}: {}: {}\n", verb, path.string(), edited.error().message);
        break;
    }
    return out;
  }
  if (auto written = config::replace_config_text(path, *edited); !written) {
    fmt::print(stderr, "merovaned {}: cannot write {}: {}\n", verb, path.string(),
               os_text(written.error().code));
    return out;
  }
  out.status = kExitOk;
  return out;
}

/// The home, or the failure printed with the verb's prefix.
std::optional<core::paths::Paths> home_for(std::string_view verb) {
  // The message is already printed when this returns nothing, so callers just return their exit
  // status.
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) {
    fmt::print(stderr, "merovaned {}: {}\n", verb, paths.error().text());
    return std::nullopt;
  }
  return *paths;
}

// An unknown core count becomes 0, and that 0 is also what `capacity` prints after "cores=".
std::uint64_t cores() { return host::core_count().value_or(0); }

}  // namespace

// Works below zero and flips the sign at the end: "+12" goes 0, -1, -12 and returns 12, while
// "-12" returns the -12 as it is. Leading zeros are accepted, so "007" is 7.
std::optional<std::int64_t> parse_knob_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches both empty text and a lone sign. A second sign, as in "+-5", fails the digit test
  // below.
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the most negative value fits too.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step is checked, so a number with too many digits is refused instead of wrapping round.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // The lowest value has no positive counterpart in 64 bits: "-9223372036854775808" has returned
  // above, but the same digits without the minus are refused here, where negating would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// "slots=4" and "slots=+4" both give 4; "slots=0", "slots=17" and "Slots=4" give nothing.
std::optional<Knob> parse_capacity_arg(std::string_view arg) {
  auto parts = split_assignment(arg);
  if (!parts || parts->first != "slots") return std::nullopt;
  auto n = number_in(parts->second, 1, kMaxSlots);
  if (!n) return std::nullopt;
  return Knob{"capacity", "slots", config::KnobValue{*n}};
}

std::optional<Knob> parse_gc_arg(std::string_view arg) {
  // The switch words carry no "=", so they must be tried before the split, which would refuse
  // them.
  if (arg == "on" || arg == "off") return Knob{"gc", "enabled", config::KnobValue{arg == "on"}};
  auto parts = split_assignment(arg);
  if (!parts) return std::nullopt;
  // A knob is named as config.toml and the printed state name it; the short names of earlier
  // builds still work, so scripts written for them keep working.
  std::optional<std::string_view> key;
  for (const auto& [name, short_name] : kGcKeys) {
    // Either spelling stores the full name, so "floor=100" is written as disk_floor_gb = 100 and
    // the short name never reaches the file.
    if (parts->first == name || parts->first == short_name) key = name;
  }
  if (!key) return std::nullopt;
  auto n = number_in(parts->second, kMinGb, kMaxGb);
  if (!n) return std::nullopt;
  return Knob{"gc", std::string(*key), config::KnobValue{*n}};
}

std::optional<Knob> parse_presence_arg(std::string_view arg) {
  for (std::string_view p : kPolicies) {
    if (arg == p) return Knob{"presence", "policy", config::KnobValue{std::string(p)}};
  }
  return std::nullopt;
}

// The file is loaded before the argument is looked at, so an unreadable configuration ends in 70
// even when the argument is wrong too.
int capacity_cmd(const std::optional<std::string>& arg) {
  auto paths = home_for("capacity");
  if (!paths) return kExitSoftware;
  auto cfg = config::load(*paths);
  if (!cfg) {
    fmt::print(stderr, "merovaned capacity: config unreadable, fix it first: {}\n",
               cfg.error().text());
    return kExitSoftware;
  }
  const std::uint64_t n_cores = cores();
  if (!arg) {
    // The source is "config" when the file sets a slot count, and "cores" when the figure is
    // derived from the core count.
    fmt::print("slots={} cores={} source={}\n", cfg->capacity.effective_slots(n_cores), n_cores,
               cfg->capacity.slots ? "config" : "cores");
    return kExitOk;
  }
  auto knob = parse_capacity_arg(*arg);
  if (!knob) {
    // A bare number in range is the value meant: name the form that sets it.
    const std::string meant =
        number_in(*arg, 1, kMaxSlots) ? fmt::format(" - did you mean slots={}?", *arg) : "";
    fmt::print(stderr, "merovaned capacity: expected slots=N with N from 1 to {}, got '{}'{}\n",
               kMaxSlots, *arg, meant);
    return kExitUsage;
  }
  if (int status = edit_config(*paths, "capacity", *knob).status; status != kExitOk) {
    return status;
  }
  // Loaded afresh, because `cfg` still holds the values from before the edit. Failure here means
  // the change is already in the file, which the message says.
  auto again = config::load(*paths);
  if (!again) {
    fmt::print(stderr, "merovaned capacity: written but unreadable back: {}\n",
               again.error().text());
    return kExitSoftware;
  }
  fmt::print("slots={} cores={} source=config restart_required=true\n",
             again->capacity.effective_slots(n_cores), n_cores);
  return kExitOk;
}

int presence_cmd(const std::optional<std::string>& arg) {
  auto paths = home_for("presence");
  if (!paths) return kExitSoftware;
  if (!arg) {
    auto cfg = config::load(*paths);
    if (!cfg) {
      fmt::print(stderr, "merovaned presence: {}\n", cfg.error().text());
      return kExitSoftware;
    }
    fmt::print("{}\n", config::policy_name(cfg->presence.policy));
    return kExitOk;
  }
  // Checked before the file is loaded, so an unknown policy gives 64 even when config.toml is
  // unreadable, the other way round from capacity and gc.
  auto knob = parse_presence_arg(*arg);
  if (!knob) {
    fmt::print(stderr, "merovaned presence: unknown policy '{}' (auto|share|strict|ignore)\n",
               *arg);
    return kExitUsage;
  }
  auto cfg = config::load(*paths);
  if (!cfg) {
    fmt::print(stderr, "merovaned presence: config unreadable, fix it first: {}\n",
               cfg.error().text());
    return kExitSoftware;
  }
  Edited edited = edit_config(*paths, "presence", *knob);
  if (edited.status != kExitOk) return edited.status;
  // The old policy comes from the read made under the lock, not from `cfg`: another verb may have
  // changed the file between that load and taking the lock.
  fmt::print("presence policy = {} (was {})\n", *arg,
             config::policy_name(edited.before.presence.policy));
  return kExitOk;
}

int gc_cmd(const std::optional<std::string>& arg) {
  auto paths = home_for("gc");
  if (!paths) return kExitSoftware;
  auto cfg = config::load(*paths);
  if (!cfg) {
    fmt::print(stderr, "merovaned gc: config unreadable, fix it first: {}\n", cfg.error().text());
    return kExitSoftware;
  }
  if (!arg) {
    print_gc_state(cfg->gc);
    return kExitOk;
  }
  auto knob = parse_gc_arg(*arg);
  if (!knob) {
    fmt::print(stderr,
               "merovaned gc: expected on, off, disk_floor_gb=N, disk_target_gb=N or "
               "self_cap_gb=N with N from {} to {} (GB), got '{}'\n",
               kMinGb, kMaxGb, *arg);
    return kExitUsage;
  }
  if (int status = edit_config(*paths, "gc", *knob).status; status != kExitOk) return status;
  // The state is printed from the file as it now stands, so the line also shows the gc keys this
  // call did not touch.
  auto again = config::load(*paths);
  if (!again) {
    fmt::print(stderr, "merovaned gc: written but unreadable back: {}\n", again.error().text());
    return kExitSoftware;
  }
  print_gc_state(again->gc);
  return kExitOk;
}

}  // namespace merovane::agent::verbs
