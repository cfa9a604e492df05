#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/value.h"

namespace merovane::proto::json {

/// What a record reader does with an object key it does not declare.
enum class UnknownKeys {
  kRefuse,  ///< the record is unreadable: "unknown field `x`, expected one of `a`, `b`"
  kSkip,    ///< skipped; the members stay available through RecordReader::unknown()
};

/// Whether a field may be left out.
enum class Need {
  kRequired,  ///< absent: "missing field `x`"
  kDefault,   ///< absent: the field's empty value (0, "", false, an empty list)
};

/// Reads one record given either as a JSON object (keys in any order, each at most once) or as
/// an array of its values in key order, where values left off at the end count as absent.
///
/// The typed getters take a field by its index in the key list. The first failure is kept and
/// every later getter returns an empty value, so a reader calls all its getters and checks ok()
/// once at the end.
class RecordReader {
 public:
  /// `what` names the record in errors ("struct Breaker"); `keys` must outlive the reader.
  RecordReader(const Value& value, std::span<const std::string_view> keys, UnknownKeys unknown,
               std::string_view what);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  /// Records a failure unless one is kept already.
  void fail(std::string reason);

  /// The field's value; nullptr when it is absent.
  const Value* get(std::size_t index) const { return fields_[index]; }
  /// The field's value, or nullptr after recording "missing field" when it is absent.
  const Value* require(std::size_t index);

  std::uint64_t u64(std::size_t index, Need need,
                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::uint32_t u32(std::size_t index, Need need) {
    return static_cast<std::uint32_t>(u64(index, need, std::numeric_limits<std::uint32_t>::max()));
  }
  /// Absent or null: none.
  std::optional<std::uint64_t> opt_u64(
      std::size_t index, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::string text(std::size_t index, Need need);
  /// Absent or null: none.
  std::optional<std::string> opt_text(std::size_t index);
  bool boolean(std::size_t index, Need need);
  std::vector<std::string> text_list(std::size_t index, Need need);
  /// Absent or null: none.
  std::optional<std::vector<std::string>> opt_text_list(std::size_t index);

  /// Members of the object form whose keys the record does not declare, in file order (always
  /// empty under UnknownKeys::kRefuse and for the array form).
  std::vector<Member> unknown() const;

 private:
  const Value* value_;
  std::span<const std::string_view> keys_;
  std::vector<const Value*> fields_;
  std::vector<std::size_t> unknown_;  // indexes into value_->members
  std::string error_;
};

/// The number if `value` is an integer written without sign, fraction or exponent and at most
/// `max`; otherwise a reading error naming `expected` ("u32").
tl::expected<std::uint64_t, std::string> to_unsigned(const Value& value, std::uint64_t max,
                                                     std::string_view expected);
/// The text if `value` is a string.
tl::expected<std::string, std::string> to_text(const Value& value);
/// A list of texts if `value` is an array of strings.
tl::expected<std::vector<std::string>, std::string> to_text_list(const Value& value);

/// "invalid type: <found>, expected <expected>"
std::string invalid_type(const Value& found, std::string_view expected);

}  // namespace merovane::proto::json
