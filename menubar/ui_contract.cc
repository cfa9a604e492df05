/*
 * Gives a frame's records their list identities and builds hashes from their own field lists.
 * hash_value() hands a record to hash_fields(), which feeds each member named by R::fields() to
 * combine(); that unpacks optionals and vectors and returns to hash_value() for nested records.
 */
#include "menubar/ui_contract.h"

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace merovane::menubar {

namespace {

// Declared first, so that every overload sees every other.
template <class T>
void combine(std::size_t& seed, const T& value);
template <class T>
void combine(std::size_t& seed, const std::optional<T>& value);
template <class T>
void combine(std::size_t& seed, const std::vector<T>& values);

template <class T>
void combine_one(std::size_t& seed, const T& value) {
  // The shifts stir the earlier seed into each step, so the order of values influences the result.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void combine(std::size_t& seed, const std::optional<T>& value) {
  combine_one(seed, value.has_value());
  if (value) combine(seed, *value);
}

template <class T>
void combine(std::size_t& seed, const std::vector<T>& values) {
  // The size goes in first, so neighbouring lists do not blur: [a], [b, c] and [a, b], [c] feed
  // different sequences.
  combine_one(seed, values.size());
  for (const auto& v : values) combine(seed, v);
}

template <class T>
void combine(std::size_t& seed, const T& value) {
  // A nested record needs a hash_value overload; any other type needs std::hash.
  if constexpr (proto::msgpack::Record<T>) {
    combine_one(seed, hash_value(value));
  } else {
    combine_one(seed, value);
  }
}

template <class R>
std::size_t hash_fields(const R& record) {
  std::size_t seed = 0;
  std::apply([&](const auto&... f) { (combine(seed, record.*(f.member)), ...); }, R::fields());
  return seed;
}

}  // namespace

std::string list_id(const WorkerView& v) { return v.id; }
std::string list_id(const FabricEntryView& v) { return v.name; }
std::string list_id(const RunningView& v) { return v.job_id; }
// Job "j1" on worker "w2" at ts 90 gives "j1|w2|90".
std::string list_id(const RunView& v) {
  return v.job_id + "|" + v.worker + "|" + std::to_string(v.ts);
}
std::string list_id(const LatchView& v) { return v.key; }
std::string list_id(const NoteView& v) { return v.key; }

std::size_t hash_value(const FabricEntryView& v) { return hash_fields(v); }
std::size_t hash_value(const RepoLoadView& v) { return hash_fields(v); }
std::size_t hash_value(const WorkerView& v) { return hash_fields(v); }

}  // namespace merovane::menubar
