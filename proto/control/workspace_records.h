#pragma once
// The admission mode and the four small records that only control messages carry: the probes,
// cache rows and preparation steps of a workspace_apply and the probe answers of a
// workspace_applied. They are plain data; the daemon's workspace layer gives them meaning.
// Each record's field table drives its writer and both its reader forms (proto/msgpack/record.h).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/msgpack/record.h"

namespace merovane::proto::control {

/// A worker's admission state. The enumerator order is the wire index (0, 1, 2). Written as its
/// name; read from its name, or from a one-entry map whose key is the name (text, bytes or index
/// 0-2) and whose value is nil or an empty map.
enum class Admission : std::uint8_t { open, drain, paused };
inline constexpr std::array<std::string_view, 3> kAdmissionNames = {"open", "drain", "paused"};
constexpr std::span<const std::string_view> enum_names(Admission) { return kAdmissionNames; }

/// A command the worker runs after an apply; its answer comes back in a ParityAnswer.
struct ParityProbe {
  static constexpr std::string_view kWhat = "struct ParityProbe";
  std::string name;
  std::vector<std::string> probe;  ///< the command and its arguments
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("name", &ParityProbe::name), field("probe", &ParityProbe::probe)};
  }
  bool operator==(const ParityProbe&) const = default;
};

/// One environment row for a pool's warm caches.
struct CacheEnvRow {
  static constexpr std::string_view kWhat = "struct CacheEnvRow";
  std::string key;
  std::string value;
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("key", &CacheEnvRow::key), field("value", &CacheEnvRow::value)};
  }
  bool operator==(const CacheEnvRow&) const = default;
};

/// One step that prepares a pool's jobs.
struct PrepareStep {
  static constexpr std::string_view kWhat = "struct PrepareStep";
  std::string name;
  std::optional<std::string> cwd;
  std::vector<std::string> run;  ///< the command and its arguments
  std::vector<std::string> fingerprint;
  std::optional<std::string> tool;
  static constexpr auto fields() {
    using msgpack::field;
    // cwd may end a positional form and still be followed by the required run: a one-element
    // sequence then fails at run, position 2.
    constexpr auto may_end = msgpack::Presence::may_end_sequence;
    return std::tuple{field("name", &PrepareStep::name), field("cwd", &PrepareStep::cwd, may_end),
                      field("run", &PrepareStep::run),
                      field("fingerprint", &PrepareStep::fingerprint, may_end),
                      field("tool", &PrepareStep::tool, may_end)};
  }
  bool operator==(const PrepareStep&) const = default;
};

/// The worker's answer to one ParityProbe; none when the probe gave no answer.
struct ParityAnswer {
  static constexpr std::string_view kWhat = "struct ParityAnswer";
  std::string name;
  std::optional<std::string> answer;
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("name", &ParityAnswer::name),
                      field("answer", &ParityAnswer::answer, msgpack::Presence::may_end_sequence)};
  }
  bool operator==(const ParityAnswer&) const = default;
};

}  // namespace merovane::proto::control
