/*
 * Reads a JSON value as a record with a fixed list of keys. The constructor gives each key a slot,
 * filled by position from an array or by name from an object, and the typed getters then convert
 * slots by index. Failures are collected in the reader instead of being returned: the getters give
 * an empty or zero result after one, so a caller can read every field and check for an error once
 * at the end.
 */
#include "proto/json/record.h"

#include <fmt/format.h>

namespace merovane::proto::json {

namespace {

// Names the range in error texts: 65535 gives "u16", while 1000 gives "an integer up to 1000".
std::string width_name(std::uint64_t max) {
  switch (max) {
    case std::numeric_limits<std::uint8_t>::max(): return "u8";
    case std::numeric_limits<std::uint16_t>::max(): return "u16";
    case std::numeric_limits<std::uint32_t>::max(): return "u32";
    case std::numeric_limits<std::uint64_t>::max(): return "u64";
    default: return fmt::format("an integer up to {}", max);
  }
}

std::string key_list(std::span<const std::string_view> keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

}  // namespace

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

// A negative integer or one above `max` is an invalid value, and anything else is an invalid type.
// With `max` 255 and `expected` "u8", 256 gives "invalid value: integer `256`, expected u8".
tl::expected<std::uint64_t, std::string> to_unsigned(const Value& value, std::uint64_t max,
                                                     std::string_view expected) {
  switch (value.kind) {
    case Value::Kind::kUnsigned:
      if (value.unsigned_number > max) {
        return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                          value.unsigned_number, expected));
      }
      return value.unsigned_number;
    case Value::Kind::kNegative:
      return tl::unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                        value.negative_number, expected));
    default: return tl::unexpected(invalid_type(value, expected));
  }
}

tl::expected<std::string, std::string> to_text(const Value& value) {
  if (value.kind != Value::Kind::kString) return tl::unexpected(invalid_type(value, "a string"));
  return value.text;
}

tl::expected<std::vector<std::string>, std::string> to_text_list(const Value& value) {
  if (value.kind != Value::Kind::kArray) return tl::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto text = to_text(item);
    // One item that is not a string fails the whole list; no partial list is returned.
    if (!text) return tl::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// The slots and `value_` point into `value` and copy nothing, so `value` must outlive the reader.
RecordReader::RecordReader(const Value& value, std::span<const std::string_view> keys,
                           UnknownKeys unknown, std::string_view what)
    : value_(&value), keys_(keys), fields_(keys.size(), nullptr) {
  if (value.kind == Value::Kind::kArray) {
    if (value.items.size() > keys.size()) {
      fail(fmt::format("invalid length {}, expected {} with {} elements", value.items.size(), what,
                       keys.size()));
      return;
    }
    // A short array leaves the last slots null: with three keys and two items, only the third key
    // counts as missing.
    for (std::size_t i = 0; i < value.items.size(); ++i) fields_[i] = &value.items[i];
    return;
  }
  if (value.kind != Value::Kind::kObject) {
    fail(invalid_type(value, what));
    return;
  }
  for (std::size_t m = 0; m < value.members.size(); ++m) {
    const Member& member = value.members[m];
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != member.key) ++index;
    if (index == keys.size()) {
      if (unknown == UnknownKeys::kRefuse) {
        fail(fmt::format("unknown field `{}`, expected one of {}", member.key, key_list(keys)));
        return;
      }
      // Only the member's index is kept; the copy is made when `unknown()` is called.
      unknown_.push_back(m);
      continue;
    }
    // A filled slot means the key came before, even if its value was a JSON null, since the slot
    // then holds the address of that value.
    if (fields_[index] != nullptr) {
      fail(fmt::format("duplicate field `{}`", member.key));
      return;
    }
    fields_[index] = &member.value;
  }
}

void RecordReader::fail(std::string reason) {
  // The first reason wins; later ones are dropped.
  if (error_.empty()) error_ = std::move(reason);
}

const Value* RecordReader::require(std::size_t index) {
  if (!ok()) return nullptr;
  // Only an absent key is missing. A JSON null passes here and is refused by the getter's type
  // check instead.
  if (fields_[index] == nullptr) fail(fmt::format("missing field `{}`", keys_[index]));
  return fields_[index];
}

// Zero is returned for a failure as well as for an absent optional field, so the number means
// something only while the reader has no error.
std::uint64_t RecordReader::u64(std::size_t index, Need need, std::uint64_t max) {
  const Value* v = need == Need::kRequired ? require(index) : get(index);
  if (!ok() || v == nullptr) return 0;
  auto number = to_unsigned(*v, max, width_name(max));
  if (!number) {
    fail(number.error());
    return 0;
  }
  return *number;
}

std::optional<std::uint64_t> RecordReader::opt_u64(std::size_t index, std::uint64_t max) {
  const Value* v = get(index);
  // An absent key and a JSON null both read as no value; any other value must convert or the
  // reader fails.
  if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
  auto number = to_unsigned(*v, max, width_name(max));
  if (!number) {
    fail(number.error());
    return std::nullopt;
  }
  return *number;
}

std::string RecordReader::text(std::size_t index, Need need) {
  const Value* v = need == Need::kRequired ? require(index) : get(index);
  if (!ok() || v == nullptr) return {};
  auto text = to_text(*v);
  if (!text) {
    fail(text.error());
    return {};
  }
  return std::move(*text);
}

std::optional<std::string> RecordReader::opt_text(std::size_t index) {
  const Value* v = get(index);
  if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
  auto text = to_text(*v);
  if (!text) {
    fail(text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

bool RecordReader::boolean(std::size_t index, Need need) {
  const Value* v = need == Need::kRequired ? require(index) : get(index);
  if (!ok() || v == nullptr) return false;
  // There is no conversion: the number 1 or the string "true" is refused.
  if (v->kind != Value::Kind::kBool) {
    fail(invalid_type(*v, "a boolean"));
    return false;
  }
  return v->flag;
}

std::vector<std::string> RecordReader::text_list(std::size_t index, Need need) {
  const Value* v = need == Need::kRequired ? require(index) : get(index);
  if (!ok() || v == nullptr) return {};
  auto list = to_text_list(*v);
  if (!list) {
    fail(list.error());
    return {};
  }
  return std::move(*list);
}

std::optional<std::vector<std::string>> RecordReader::opt_text_list(std::size_t index) {
  const Value* v = get(index);
  if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
  // The value is known to be present here, so `kDefault` changes nothing. A bad item yields an
  // empty list, not `nullopt`, and only the recorded error tells it from a real empty list.
  return text_list(index, Need::kDefault);
}

// Copies the members in the order they had in the object. The result is empty when the record came
// from an array, as only the object path collects indexes.
std::vector<Member> RecordReader::unknown() const {
  std::vector<Member> out;
  out.reserve(unknown_.size());
  for (std::size_t m : unknown_) out.push_back(value_->members[m]);
  return out;
}

}  // namespace merovane::proto::json
