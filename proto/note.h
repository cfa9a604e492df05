#pragma once
// Coded notes about a job or a run, and the receipt: the one-word verdict on how a run was served.
// Notes travel in MessagePack (job_accepted, job_exit) and in JSON (run ledger, UI frames);
// receipts only in JSON.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/error_code.h"
#include "proto/json/value.h"
#include "proto/msgpack/record.h"

namespace merovane::proto::jobs {

enum class NoteSeverity : std::uint8_t { info, warn };
inline constexpr std::array<std::string_view, 2> kNoteSeverityNames = {"info", "warn"};
constexpr std::span<const std::string_view> enum_names(NoteSeverity) { return kNoteSeverityNames; }

struct Note {
  error::MachineCode code = error::MachineCode::unrecognised;
  NoteSeverity severity = NoteSeverity::info;
  std::string key;
  std::string headline;
  std::string detail;
  /// A note read without a count counts as one occurrence; a written 0 stays 0.
  std::uint32_t count = 1;
  std::vector<std::string> actions;

  static constexpr std::string_view kWhat = "struct Note";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("code", &Note::code),
                      field("severity", &Note::severity),
                      field("key", &Note::key),
                      field("headline", &Note::headline),
                      field("detail", &Note::detail, Presence::may_end_sequence),
                      field("count", &Note::count, Presence::may_end_sequence),
                      field("actions", &Note::actions, Presence::may_end_sequence)};
  }
  bool operator==(const Note&) const = default;
};

/// Reads a note, or a list of notes, from JSON by the same rules as from MessagePack (keys are
/// strings there; the positional form is a JSON array).
tl::expected<Note, std::string> note_from_json(const json::Value& value);
tl::expected<std::vector<Note>, std::string> notes_from_json(const json::Value& value);

/// How a run was served: one of nine names, or any other text kept as it came.
class Receipt {
 public:
  enum class Kind : std::uint8_t {
    ok,
    infra,
    detached,
    local,
    refused,
    killed,
    tool_missing,  // "tool-missing"
    bypass,
    pending,
    other,
  };

  Receipt() = default;
  explicit Receipt(Kind kind) : kind_(kind) {}
  /// The receipt a name gives, compared byte for byte; any other text (the empty one included) is
  /// kept as `other`. Never fails.
  static Receipt from_name(std::string_view name);

  Kind kind() const { return kind_; }
  /// The name, or the kept text: a receipt read and written again keeps its text.
  std::string_view name() const;
  bool operator==(const Receipt&) const = default;

 private:
  Kind kind_ = Kind::ok;
  std::string other_;
};

void json_write(JsonWriter& w, const Receipt& receipt);
/// The value must be a JSON string ("invalid type: ..., expected a string" otherwise).
tl::expected<Receipt, std::string> receipt_from_json(const json::Value& value);

}  // namespace merovane::proto::jobs
