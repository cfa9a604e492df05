// The app's reading of a frame line. Its rules differ from every other reader of this library
// (keys in either case style, unknown keys and nulls tolerated, whole numbers written with a zero
// fraction taken), so it walks the records' field lists itself instead of going through the
// MessagePack value readers.

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "proto/ui.h"

namespace merovane::proto::ui {

namespace {

using nlohmann::json;

/// The members of one object under their converted keys. A null value counts as missing.
class ConvertedMembers {
 public:
  explicit ConvertedMembers(const json& object) {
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

template <class T>
bool read_received(const json& v, T& out);

/// One field of a record: an optional one is absent when its key is missing or null; any other
/// must be there.
template <class T>
bool read_member(const ConvertedMembers& members, std::string_view name, T& out) {
  const json* v = members.find(convert_key(name));
  if constexpr (msgpack::kIsOptional<T>) {
    if (v == nullptr) {
      out.reset();
      return true;
    }
    typename T::value_type value{};
    if (!read_received(*v, value)) return false;
    out = std::move(value);
    return true;
  } else {
    return v != nullptr && read_received(*v, out);
  }
}

template <class U>
bool read_unsigned(const json& v, U& out) {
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

template <class T>
bool read_received(const json& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return read_unsigned(v, out);
  } else if constexpr (msgpack::kIsVector<T>) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const json& element : v) {
      typename T::value_type item{};
      if (!read_received(element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  } else {
    static_assert(msgpack::Record<T>, "no reading of this type in a frame line");
    if (!v.is_object()) return false;
    ConvertedMembers members(v);
    // The first field that fails loses the record; the ones after it are not read.
    return std::apply(
        [&](const auto&... f) { return (read_member(members, f.name, out.*(f.member)) && ...); },
        T::fields());
  }
}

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

std::optional<BasicUiFrame<Received>> read_ui_frame(std::string_view line) {
  json v = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  const json* tag = ConvertedMembers(v).find("t");
  if (tag == nullptr || !tag->is_string() || tag->get_ref<const std::string&>() != "snapshot") {
    return std::nullopt;
  }
  // The snapshot's fields are the tag's siblings; the tag itself is a key the record skips.
  BasicUiFrame<Received> frame;
  if (!read_received(v, frame)) return std::nullopt;
  return frame;
}

}  // namespace merovane::proto::ui
