#pragma once
// The small values job messages carry besides the rows: how a job ended, its terminal size, the
// signal that cancels it, how its standard input is set up, and the members of a roster.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/msgpack/record.h"

namespace merovane::proto::jobs {

/// How a job's process ended. An exited process has `code` and no `signal`; a signalled one has
/// `signal`, no `code`, and `core_dumped` from its status; without a wait status both are absent.
struct ExitStatus {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool core_dumped = false;

  static constexpr std::string_view kWhat = "struct ExitStatus";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("code", &ExitStatus::code, Presence::may_be_missing),
                      field("signal", &ExitStatus::signal, Presence::may_be_missing),
                      field("core_dumped", &ExitStatus::core_dumped)};
  }
  bool operator==(const ExitStatus&) const = default;
};

/// A pseudo-terminal's size in character cells.
struct PtySize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static constexpr std::string_view kWhat = "struct PtySize";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("cols", &PtySize::cols), field("rows", &PtySize::rows)};
  }
  bool operator==(const PtySize&) const = default;
};

/// The signal a cancel sends to the job's process group. Wire names "int", "term", "kill".
enum class CancelSignal : std::uint8_t { interrupt, term, kill };
inline constexpr std::array<std::string_view, 3> kCancelSignalNames = {"int", "term", "kill"};
constexpr std::span<const std::string_view> enum_names(CancelSignal) { return kCancelSignalNames; }
/// SIGINT, SIGTERM or SIGKILL.
int signal_number(CancelSignal signal);

/// How a job's standard input is set up: closed, or a pipe the client feeds.
enum class StdinMode : std::uint8_t { closed, piped };
inline constexpr std::array<std::string_view, 2> kStdinModeNames = {"closed", "piped"};
constexpr std::span<const std::string_view> enum_names(StdinMode) { return kStdinModeNames; }

/// One member of a worker's members book.
struct RosterEntry {
  std::string name;
  std::vector<std::string> air_ids;

  static constexpr std::string_view kWhat = "struct RosterEntry";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("name", &RosterEntry::name),
                      field("air_ids", &RosterEntry::air_ids, Presence::may_end_sequence)};
  }
  bool operator==(const RosterEntry&) const = default;
};

}  // namespace merovane::proto::jobs
